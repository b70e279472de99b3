// Paste through the whole pipeline against the stand-in engine, with an in-memory clipboard and
// a desktop where the target is always in front and nobody is typing: the typed path, the
// clipboard path, the person's clipboard put back or left alone, and every refusal.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <mutex>

#include "../support/sandbox.hpp"
#include "desktop/consent.hpp"
#include "desktop/control.hpp"
#include "desktop/grants.hpp"
#include "desktop/service.hpp"

#ifndef QB_FAKES_DIR
#error "QB_FAKES_DIR must name the folder of the fake programs"
#endif

namespace qb::desktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The system clipboard as one text and a change counter. `afterSet` and `beforeRestore` let a
// test be the person copying something at the worst moment.
class FakeClipboard final : public platform::Clipboard {
 public:
  // Records the step before checking for failure. On success it hands back a single saved item
  // holding the current text.
  Result<platform::ClipSaved> save() override {
    std::lock_guard lock(mu_);
    steps_.push_back("save");
    if (saveFails) return fail("clipboard too large to keep");
    return platform::ClipSaved{.file = {}, .items = {{.format = 13, .bytes = content_}}};
  }
  // Records the step even when it fails. It bumps the change counter and returns the new number.
  // `afterSet` runs after the lock is released, so the hook can call copy() without deadlocking on
  // the non-recursive mutex.
  Result<std::int64_t> set(std::string_view text) override {
    std::int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      steps_.push_back("set");
      if (setFails) return fail("could not set the clipboard");
      content_ = std::string(text);
      n = ++seq_;
    }
    if (afterSet) afterSet();
    return n;
  }
  // paste compares this number with the one set() returned, to spot a copy made in between.
  Result<std::int64_t> change() override {
    std::lock_guard lock(mu_);
    steps_.push_back("change");
    return seq_;
  }
  // `beforeRestore` runs before the lock for the same reason as `afterSet`. n == -1 restores
  // unconditionally. Otherwise a counter that moved since n yields "changed" and the person's copy
  // is left alone. For example, set returns 501, a copy makes it 502, and restore(501) answers
  // "changed". restoreFails is checked before that comparison.
  Result<std::string> restore(const platform::ClipSaved& saved, std::int64_t n) override {
    if (beforeRestore) beforeRestore();
    std::lock_guard lock(mu_);
    steps_.push_back("restore " + std::to_string(n == -1 ? -1 : n - base_));
    if (restoreFails) return fail("the clipboard is held by another program");
    if (n != -1 && n != seq_) return std::string("changed");
    content_ = saved.items.at(0).bytes;
    ++seq_;
    return std::string("restored");
  }
  // Only logs. The saved item is not used again after this.
  void discard(const platform::ClipSaved&) override {
    std::lock_guard lock(mu_);
    steps_.push_back("discard");
  }

  // Someone else copies `text`.
  void copy(std::string text) {
    // Not logged in steps_, so the steps show only the calls paste made.
    std::lock_guard lock(mu_);
    content_ = std::move(text);
    ++seq_;
  }
  std::string content() const {
    std::lock_guard lock(mu_);
    return content_;
  }
  // What paste did, in order; a restore shows its change number relative to the first write
  // ("restore 1" is the number our own write produced).
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  // Set by a test before calling paste.
  bool saveFails = false;
  bool setFails = false;
  bool restoreFails = false;
  std::function<void()> afterSet;
  std::function<void()> beforeRestore;

 private:
  // mutable so the const readers content() and steps() can lock.
  mutable std::mutex mu_;
  std::string content_ = "the person's copy";
  // Equal to the starting seq_, so the first set() produces 501, which is logged as "restore 1".
  std::int64_t base_ = 500;
  std::int64_t seq_ = 500;
  std::vector<std::string> steps_;
};

constexpr int kGeditPid = 4101;

class PasteTest : public test::Sandbox {
 protected:
  // Saves consent before start(), so each test begins with the person's consent already on disk.
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(saveConsent(dir(), "allowed", "", false));
  }
  // Destroys the Control before the Service it was built from.
  void TearDown() override {
    control_.reset();
    state_.reset();
    Sandbox::TearDown();
  }

  std::string dir() const { return path("app"); }

  // Both OS settings are passed, so one test can run the macOS and Windows flows.
  // withClipboard=false leaves the pipeline with no clipboard, which paste refuses as unavailable.
  void start(Os os, bool withClipboard = true) {
    state_ = std::make_unique<Service>(Config{.os = os, .dir = dir(), .available = true});
    ControlConfig c;
    c.engines.os = os;
    c.engines.dir = dir();
    c.engines.appEnv = {"PATH=/usr/bin:/bin"};
    // Every engine start runs the program under QB_FAKES_DIR, which reads its answers from
    // script.json through the variable set below.
    c.engines.locate = []() -> Result<std::string> {
      return std::string(QB_FAKES_DIR) + "/agent-desktop";
    };
    c.engines.env = {"AGENT_DESKTOP_FAKE_SCRIPT=" + path("script.json")};
    c.engines.startTimeout = 10s;
    c.perms.os = os;
    c.perms.available = true;
    c.pipeline.os = os;
    c.pipeline.dir = dir();
    c.pipeline.available = true;
    // One-millisecond poll and settle times keep each paste fast.
    c.pipeline.frontPoll = 1ms;
    c.pipeline.pasteSettle = 1ms;
    // gedit is in front and the last key or click was an hour ago, unless a test says otherwise.
    c.pipeline.ops.front = [] {
      return Result<platform::FrontInfo>(platform::FrontInfo{.pid = kGeditPid, .name = "gedit"});
    };
    // Counts every read under idleMu_. From read number typingFromRead_ on, it reports zero idle
    // time, meaning a key just came in. While typingFromRead_ is 0, every read reports an hour.
    c.pipeline.ops.humanIdle = [this]() -> Result<std::chrono::milliseconds> {
      std::lock_guard lock(idleMu_);
      ++idleReads_;
      if (typingFromRead_ > 0 && idleReads_ >= typingFromRead_) return 0ms;
      return std::chrono::milliseconds(1h);
    };
    // The pipeline shares clip_, so whatever clip_ points to when start() runs is the clipboard
    // the test inspects.
    if (withClipboard) c.pipeline.clipboard = clip_;
    control_ = std::make_unique<Control>(std::move(c), *state_);
  }
  // Writes to a temporary file and renames it over the script, so the engine reads either the old
  // script or the whole new one.
  void script(const json::value& s) const {
    const std::string tmp = path("script.json.tmp");
    std::ofstream(tmp) << json::serialize(s);
    std::filesystem::rename(tmp, path("script.json"));
  }
  CallResult paste(const json::object& args) {
    return control_->pipeline().call(Context::background(), "desktop_paste", json::serialize(args));
  }
  // The tools the stand-in engines were asked for, in order, with the engine that got each.
  struct ToolCall {
    std::string tool;
    json::object args;
    bool headed = false;
  };
  // Reads the engine's call log, one JSON object per line, and skips lines without a "tool".
  // headed is true only when the field is exactly JSON true.
  std::vector<ToolCall> toolCalls() const {
    std::vector<ToolCall> out;
    std::ifstream in(dir() + "/engine-state/fake-calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json::object o = json::parse(line).as_object();
      if (!o.contains("tool")) continue;
      out.push_back({std::string(o.at("tool").as_string()), o.at("arguments").as_object(),
                     o.at("headed") == json::value(true)});
    }
    return out;
  }
  std::vector<ToolCall> callsOf(std::string_view tool) const {
    std::vector<ToolCall> out;
    for (ToolCall& c : toolCalls())
      if (c.tool == tool) out.push_back(std::move(c));
    return out;
  }

  // Replaced before each start() in looping tests, so steps and content never carry over from an
  // earlier case.
  std::shared_ptr<FakeClipboard> clip_ = std::make_shared<FakeClipboard>();
  std::unique_ptr<Service> state_;
  std::unique_ptr<Control> control_;
  std::mutex idleMu_;
  int idleReads_ = 0;
  int typingFromRead_ = 0;  // from this read of the idle time on, someone is typing
};

// On Windows every text takes the clipboard route. On macOS a text containing a tab does too.
// chars counts characters, not bytes: "한국어" is 3 even though it is 9 bytes of UTF-8, and "a\tb" is
// 3.
TEST_F(PasteTest, TheClipboardPathPressesThePasteKeysAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    Os os;
    json::object args;
    const char* combo;
    const char* answer;
  };
  const Case cases[] = {
      {"Windows, whatever the text",
       Os::kWindows,
       {{"app", "gedit"}, {"text", "한국어"}},
       "ctrl+v",
       R"({"version":"2.7","ok":true,"command":"paste","data":{"app":"gedit","chars":3,)"
       R"("clipboard":"restored","delivery":"unverified"}})"},
      {"Windows, into one window",
       Os::kWindows,
       {{"app", "gedit"}, {"window_id", "w-4101"}, {"text", "x"}},
       "ctrl+v",
       R"({"version":"2.7","ok":true,"command":"paste","data":{"app":"gedit","chars":1,)"
       R"("clipboard":"restored","delivery":"unverified"}})"},
      {"macOS, a text with a tab",
       Os::kDarwin,
       {{"app", "gedit"}, {"text", "a\tb"}},
       "cmd+v",
       R"({"version":"2.7","ok":true,"command":"paste","data":{"app":"gedit","chars":3,)"
       R"("clipboard":"restored","delivery":"unverified"}})"},
  };
  // The fixture is rebuilt for each case, so the call log and the consent start over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clip_ = std::make_shared<FakeClipboard>();
    start(c.os);
    const CallResult r = paste(c.args);
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.via, "physical");
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(r.content[0].type, "text");
    EXPECT_EQ(r.content[0].text, c.answer);

    EXPECT_TRUE(callsOf("desktop_find").empty()) << "the typed path is not tried";
    const auto presses = callsOf("desktop_press");
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_TRUE(presses[0].headed) << "the keys are real input";
    // The press carries only the app and the key combo, plus window_id when one was given. The
    // text itself never reaches the engine.
    json::object want{{"app", "gedit"}, {"combo", c.combo}};
    if (c.args.contains("window_id")) want["window_id"] = c.args.at("window_id");
    EXPECT_EQ(presses[0].args, want);

    // The saved copy comes before the write. The counter is read after the write. The restore uses
    // the paste's own change number (1), and the saved copy is discarded last.
    EXPECT_EQ(clip_->steps(),
              (std::vector<std::string>{"save", "set", "change", "restore 1", "discard"}));
    EXPECT_EQ(clip_->content(), "the person's copy");
  }
}

// "가나다 abc" counts as 7 characters. The delivery comes from data.disposition.delivery when the
// answer has one, and is "delivered_unverified" otherwise.
TEST_F(PasteTest, OnMacOSAFocusedTextFieldGetsTheTextTyped) {
  struct Case {
    const char* name;
    json::value typeAnswer;  // the stand-in's desktop_type answer (null: its default)
    const char* delivery;
  };
  const Case cases[] = {
      {"no delivery reported", nullptr, "delivered_unverified"},
      {"the delivery the answer's data reports",
       json::parse(R"({"data":{"disposition":{"delivery":"delivered"}}})"), "delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clip_ = std::make_shared<FakeClipboard>();
    start(Os::kDarwin);
    // The snapshot part of a ref varies, so only the ":e2" suffix of the typed ref is checked
    // below.
    script(json::object{{"tools", json::object{{"desktop_type", c.typeAnswer}}}});
    const CallResult r = paste({{"app", "gedit"}, {"text", "가나다 abc"}});
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    EXPECT_EQ(r.via, "background");
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(r.content[0].text,
              std::string(R"({"version":"2.7","ok":true,"command":"paste","data":{"app":"gedit",)"
                          R"("chars":7,"clipboard":"not_used","delivery":")") +
                  c.delivery + R"(","method":"type"}})");

    const auto finds = callsOf("desktop_find");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].args, json::parse(R"({"states":["focused"],"app":"gedit"})"));
    const auto types = callsOf("desktop_type");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_FALSE(types[0].headed);
    EXPECT_EQ(types[0].args.at("text"), "가나다 abc");
    EXPECT_TRUE(std::string(types[0].args.at("ref_id").as_string()).ends_with(":e2"));
    EXPECT_TRUE(callsOf("desktop_press").empty());
    EXPECT_TRUE(clip_->steps().empty()) << "the clipboard is not touched";
  }
}

// With a window_id, find searches that window instead of the app. The "window" match is skipped
// and the search field is accepted as the field to type into.
TEST_F(PasteTest, TheTypedPathLooksInTheGivenWindowAndSkipsFocusedNonFields) {
  start(Os::kDarwin);
  script(json::parse(R"({"tools":{"desktop_find":{"data":{"matches":[
      {"ref_id":"@{snap}:e1","role":"window","name":"Untitled"},
      {"ref_id":"@{snap}:e7","role":"AXSearchField","name":"Find"}]}}}})"));
  const CallResult r = paste({{"app", "gedit"}, {"window_id", "w-4101"}, {"text", "x"}});
  ASSERT_TRUE(r.ok) << r.error << " " << r.message;
  EXPECT_EQ(r.via, "background");
  const auto finds = callsOf("desktop_find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].args, json::parse(R"({"states":["focused"],"window_id":"w-4101"})"));
  const auto types = callsOf("desktop_type");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_TRUE(std::string(types[0].args.at("ref_id").as_string()).ends_with(":e7"));
}

// No match, a non-field, two fields, a field without a ref and a failed find all skip typing and
// go to the clipboard route. Only the last case types, then falls back because nothing was
// delivered.
TEST_F(PasteTest, OnMacOSTheClipboardPathRunsWhenTypingIsNotPossible) {
  struct Case {
    const char* name;
    json::object tools;  // the stand-in's scripted answers
    bool typed;          // desktop_type was tried
  };
  const Case cases[] = {
      {"no focused control", json::parse(R"({"desktop_find":{"data":{"matches":[]}}})").as_object(),
       false},
      {"a focused button",
       json::parse(R"({"desktop_find":{"data":{"matches":[
           {"ref_id":"@{snap}:e3","role":"button","name":"Save"}]}}})")
           .as_object(),
       false},
      {"two focused fields",
       json::parse(R"({"desktop_find":{"data":{"matches":[
           {"ref_id":"@{snap}:e2","role":"text","name":"A"},
           {"ref_id":"@{snap}:e5","role":"combo box","name":"B"}]}}})")
           .as_object(),
       false},
      {"a field without a ref",
       json::parse(R"({"desktop_find":{"data":{"matches":[{"role":"text","name":"A"}]}}})")
           .as_object(),
       false},
      {"find refused", json::parse(R"({"desktop_find":{"error":"ACTION_FAILED"}})").as_object(),
       false},
      {"typing not delivered",
       json::parse(R"({"desktop_type":{"error":{"code":"ACTION_FAILED","message":"no"}}})")
           .as_object(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clip_ = std::make_shared<FakeClipboard>();
    start(Os::kDarwin);
    script(json::object{{"tools", c.tools}});
    const CallResult r = paste({{"app", "gedit"}, {"text", "hello"}});
    ASSERT_TRUE(r.ok) << r.error << " " << r.message;
    EXPECT_EQ(r.via, "physical");
    EXPECT_EQ(callsOf("desktop_type").size(), c.typed ? 1u : 0u);
    const auto presses = callsOf("desktop_press");
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].args.at("combo"), "cmd+v");
    EXPECT_EQ(clip_->content(), "the person's copy");
  }
}

// The engine reported a partial delivery, so its error becomes the answer, with ok true and
// isError true. Pasting as well would put the text in twice.
TEST_F(PasteTest, ATypingFailureThatMayHaveDeliveredIsTheAnswer) {
  start(Os::kDarwin);
  script(json::parse(R"({"tools":{"desktop_type":{"error":{"code":"ACTION_FAILED",
      "message":"half typed"},"disposition":{"delivery":"partial"}}}})"));
  const CallResult r = paste({{"app", "gedit"}, {"text", "hello"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.via, "background");
  EXPECT_TRUE(callsOf("desktop_press").empty()) << "the text is not pasted a second time";
  EXPECT_TRUE(clip_->steps().empty());
}

// The copy bumps the counter between set() and change(), so the numbers differ. The paste stops
// before the press and discards the saved copy without restoring, which keeps the newer copy.
TEST_F(PasteTest, SomeoneCopyingBeforeThePressStopsThePasteAndKeepsTheirCopy) {
  start(Os::kWindows);
  clip_->afterSet = [this] { clip_->copy("copied meanwhile"); };
  const CallResult r = paste({{"app", "gedit"}, {"text", "ours"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "engine_failed");
  EXPECT_EQ(r.message,
            "the clipboard changed while pasting (someone copied something), so nothing was "
            "pasted. Try again");
  EXPECT_TRUE(callsOf("desktop_press").empty());
  EXPECT_EQ(clip_->content(), "copied meanwhile");
  EXPECT_EQ(clip_->steps(), (std::vector<std::string>{"save", "set", "change", "discard"}));
}

// The copy lands between the press and restore(), so restore reports "changed". That word is
// passed on in data.clipboard.
TEST_F(PasteTest, AClipboardThatChangedDuringThePressIsLeftAlone) {
  start(Os::kWindows);
  clip_->beforeRestore = [this] { clip_->copy("copied meanwhile"); };
  const CallResult r = paste({{"app", "gedit"}, {"text", "ours"}});
  ASSERT_TRUE(r.ok) << r.error << " " << r.message;
  const json::value answer = json::parse(r.content.at(0).text);
  EXPECT_EQ(answer.at("data").at("clipboard"), "changed");
  EXPECT_EQ(clip_->content(), "copied meanwhile");
}

// A failed restore is reported as "not_kept", while the paste itself still succeeds.
TEST_F(PasteTest, AClipboardThatCouldNotBePutBackIsNotKept) {
  start(Os::kWindows);
  clip_->restoreFails = true;
  const CallResult r = paste({{"app", "gedit"}, {"text", "ours"}});
  ASSERT_TRUE(r.ok) << r.error << " " << r.message;
  EXPECT_EQ(json::parse(r.content.at(0).text).at("data").at("clipboard"), "not_kept");
}

TEST_F(PasteTest, SomeoneTypingWhilePastingStopsThePressAndPutsTheClipboardBack) {
  // The gate reads the idle time twice (before and after bringing gedit to the front); the
  // third read is the check just before the press. (macOS: on Windows the gate's own focus is
  // real input, and a key right after it counts as the app's own.)
  typingFromRead_ = 3;
  start(Os::kDarwin);
  const CallResult r = paste({{"app", "gedit"}, {"text", "a\tb"}});
  EXPECT_EQ(r.error, "tool_denied");
  EXPECT_EQ(r.message,
            "someone is typing or clicking on this computer right now, so no keys were sent; try "
            "again in a moment (a key or click came in while gedit was being brought to the "
            "front)");
  EXPECT_TRUE(callsOf("desktop_press").empty());
  // Even though no keys were sent, the clipboard is put back with the paste's own number.
  EXPECT_EQ(clip_->steps(),
            (std::vector<std::string>{"save", "set", "change", "restore 1", "discard"}));
  EXPECT_EQ(clip_->content(), "the person's copy");
}

TEST_F(PasteTest, AFailedPressIsTheEnginesFailureAndTheClipboardIsStillPutBack) {
  start(Os::kWindows);
  // The "@headed" key scripts only the real-input press, leaving the other tools at their
  // defaults.
  script(json::parse(R"({"tools":{"desktop_press@headed":{"error":{"code":"ACTION_FAILED",
      "message":"no keys"}}}})"));
  const CallResult r = paste({{"app", "gedit"}, {"text", "ours"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(clip_->content(), "the person's copy");
  EXPECT_EQ(clip_->steps(),
            (std::vector<std::string>{"save", "set", "change", "restore 1", "discard"}));
}

// Bad text, a missing clipboard and a real-input grant that is off are all refused before any
// clipboard step. 1048577 is 1 MiB plus one byte. A failed save stops at "save". A failed set
// restores unconditionally ("restore -1") and then discards.
TEST_F(PasteTest, RefusalsHaveTheirCodesAndTexts) {
  struct Case {
    const char* name;
    Os os;
    json::object args;
    std::function<void()> setUp;
    const char* code;
    const char* message;
    std::vector<std::string> steps;  // the clipboard's
  };
  const json::object hello{{"app", "gedit"}, {"text", "hello"}};
  const json::object tabbed{{"app", "gedit"}, {"text", "a\tb"}};
  const Case cases[] = {
      {"empty text",
       Os::kWindows,
       {{"app", "gedit"}, {"text", ""}},
       nullptr,
       "tool_denied",
       "paste needs text",
       {}},
      {"text that is not a string",
       Os::kDarwin,
       {{"app", "gedit"}, {"text", 5}},
       nullptr,
       "tool_denied",
       "paste needs text",
       {}},
      {"a byte over 1 MiB",
       Os::kWindows,
       {{"app", "gedit"}, {"text", std::string(1048577, 'a')}},
       nullptr,
       "tool_denied",
       "text is over 1MB; paste it in parts",
       {}},
      {"no clipboard in this build",
       Os::kWindows,
       hello,
       [this] { start(Os::kWindows, false); },
       "tool_denied",
       "paste is not available in this build",
       {}},
      {"real input turned off on Windows",
       Os::kWindows,
       hello,
       [this] { ASSERT_TRUE(saveGrant(dir(), "physical", false)); },
       "grant_needed",
       "the person turned this off in the Quorbel app",
       {}},
      {"real input turned off on macOS",
       Os::kDarwin,
       tabbed,
       [this] { ASSERT_TRUE(saveGrant(dir(), "physical", false)); },
       "grant_needed",
       "the person turned this off in the Quorbel app",
       {}},
      {"a clipboard that cannot be kept",
       Os::kWindows,
       hello,
       [this] { clip_->saveFails = true; },
       "engine_failed",
       "could not keep the current clipboard, so nothing was pasted (the clipboard may be very "
       "large); type the text with desktop_type and headed instead",
       {"save"}},
      {"a text that cannot be put on the clipboard",
       Os::kWindows,
       hello,
       [this] { clip_->setFails = true; },
       "engine_failed",
       "could not put the text on the clipboard",
       {"save", "set", "restore -1", "discard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The new clipboard is made before c.setUp, so flags such as saveFails land on the instance
    // the pipeline will use.
    clip_ = std::make_shared<FakeClipboard>();
    if (c.setUp) c.setUp();
    // The no-clipboard case starts the Control itself in c.setUp. The saveGrant cases write the
    // grant before start().
    if (!control_) start(c.os);
    const CallResult r = paste(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(clip_->steps(), c.steps);
    EXPECT_TRUE(callsOf("desktop_press").empty());
  }
}

}  // namespace
}  // namespace qb::desktop
