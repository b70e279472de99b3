// The real engine program on a real desktop, driven over MCP by the app's own engine client:
// what a model does through the app (snapshot, act by ref, read the result back) must work end
// to end, and every failure must come back as its own code while the engine stays up.
//
// WORLD_NO_A11Y=1 runs the suite on a desktop without an accessibility bus: only the cases
// written for that desktop run there, and they are skipped on a full one.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/engine/mcp.hpp"
#include "support/sandbox.hpp"
#include "support/tree_world.hpp"
#include "x11_support.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Only the exact value "1" counts, so an unset, empty or any other value means the desktop has an
// accessibility bus.
bool withoutA11yBus() {
  const char* v = std::getenv("WORLD_NO_A11Y");
  return v != nullptr && std::string_view(v) == "1";
}

// One tool call's answer as the app reads it.
struct Called {
  // The parsed envelope; it stays default-constructed when call() failed early, after it has
  // already added a test failure.
  desktop::Envelope env;
  std::vector<desktop::Content> content;

  // Gives the error code when there is one, "ok" for a successful envelope, and "?" for a not-ok
  // envelope without an error, which is what an early return from call() leaves.
  std::string code() const { return env.error ? env.error->code : (env.ok ? "ok" : "?"); }
  // as_object throws when data is not an object, so code that may see a failed answer checks
  // is_object first, as node() does.
  const json::object& data() const { return env.data.as_object(); }
  // The first image item's bytes, decoded; empty when there is none.
  std::string png() const {
    // Scans the items in order and stops at the first PNG image; a base64 decode that fails also
    // gives an empty string, the same as no image.
    for (const auto& c : content)
      if (c.type == "image" && c.mimeType == "image/png")
        return base::decodeBase64(c.data).value_or("");
    return {};
  }
};

// Each test owns one engine and the apps it started; TearDown stops the engine before the apps are
// released.
class EngineWorld : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // On a full desktop every test runs; without the bus only tests whose names start with
    // "WithoutA11yBus" run, and the rest are skipped here.
    if (!withoutA11yBus()) return;
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (!name.starts_with("WithoutA11yBus")) GTEST_SKIP() << "needs an accessibility bus";
  }

  void TearDown() override {
    // The engine is stopped before apps_ is cleared, so it goes before the apps it drives.
    if (engine_) engine_->stop();
    engine_.reset();
    apps_.clear();
    Sandbox::TearDown();
  }

  // The engine as the app starts it, on the desktop the test runs in or on `display`.
  void startEngine(const std::string& display = {}) {
    desktop::EngineStart s;
    s.path = QB_AGENT_DESKTOP_EXE;
    s.dir = path("engine");
    s.env = test::desktopEnv();
    // Any DISPLAY taken from desktopEnv is removed before the given one is added, so the engine
    // sees a single DISPLAY entry.
    if (!display.empty())
      std::erase_if(s.env, [](const auto& e) { return e.starts_with("DISPLAY="); });
    if (!display.empty()) s.env.push_back("DISPLAY=" + display);
    // The engine keeps its state inside the sandbox, away from the real home.
    s.env.push_back("AGENT_DESKTOP_HOME=" + path("engine-state"));
    auto eng = desktop::startEngine(s);
    // A failed assertion here returns from startEngine only and leaves engine_ empty.
    ASSERT_TRUE(eng) << eng.error().text();
    engine_ = *eng;
  }

  // A transport failure, or an answer without a readable envelope, adds a non-fatal failure and
  // returns an empty Called so the test goes on.
  Called call(std::string_view tool, const json::object& args) {
    Called out;
    auto got = engine_->callTool(tool, args, 30s);
    if (!got) {
      ADD_FAILURE() << tool << ": " << got.error().text();
      return out;
    }
    auto env = desktop::readEnvelope(got->content);
    if (!env) {
      ADD_FAILURE() << tool << ": no envelope in the answer";
      return out;
    }
    // The envelope's ok and the MCP result's isError must always say the same thing.
    EXPECT_EQ(env->ok, !got->isError) << tool;
    EXPECT_EQ(env->command, tool);
    out.env = std::move(*env);
    // The content is kept so that png() can find the image items of the answer.
    out.content = std::move(got->content);
    return out;
  }

  // Expects success and puts the args, error code and message into the failure text, but still
  // returns the answer so the test can continue.
  Called ok(std::string_view tool, const json::object& args) {
    Called c = call(tool, args);
    EXPECT_TRUE(c.env.ok) << tool << " " << json::serialize(args) << ": " << c.code() << " "
                          << (c.env.error ? c.env.error->message : "");
    return c;
  }

  // After a failure the same engine still answers.
  void expectAlive() {
    // A plain protocol ping rather than a tool call, so it shows that the engine still reads
    // requests and not only that its tools work.
    auto pong = engine_->request("ping", json::object{}, 5s);
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_FALSE(pong->error);
    EXPECT_FALSE(engine_->isDead());
  }

  base::Process& startApp(const std::string& program, std::vector<std::string> args,
                          std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = test::desktopEnv();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Each app gets the desktop environment plus extraEnv and runs in the sandbox directory; the
    // unique_ptr keeps the returned reference valid while more apps are pushed.
    apps_.push_back(std::make_unique<base::Process>(
        test::start(program, std::move(args), path(), std::move(env))));
    return *apps_.back();
  }

  base::Process& startTestApp() {
    return startApp(QB_GTK_TESTAPP, {}, {"GTK_TESTAPP_STATE=" + path("testapp-state.json")});
  }

  // Waits until `app` shows a window on the accessibility bus.
  void waitForWindow(const std::string& app) {
    // Polls for up to 30s with a count-only desktop_find for a window role, with 10s for each try;
    // a failed call, an error result or a missing envelope all count as not yet.
    ASSERT_TRUE(test::within(
        30s,
        [&] {
          auto got = engine_->callTool(
              "desktop_find", json::object{{"app", app}, {"role", "window"}, {"count", true}}, 10s);
          if (!got || got->isError) return false;
          auto env = desktop::readEnvelope(got->content);
          return env && env->data.is_object() && env->data.at("count").to_number<int>() > 0;
        }))
        << app << " shows no window";
  }

  // The first node of a snapshot answer with `role` and `name`; fails the test when none.
  static json::object node(const Called& snapshot, std::string_view role, std::string_view name) {
    // A failed snapshot has no object to search; the call has already failed the test, so no
    // second expectation is added.
    if (!snapshot.env.data.is_object()) return {};
    auto n = test::nodeWith(snapshot.data().at("tree"), role, name);
    EXPECT_TRUE(n) << "no " << role << " \"" << name << "\" in "
                   << json::serialize(snapshot.env.data);
    // Returns an empty object on a miss, so the caller's later at() reports the problem instead of
    // this lookup.
    return n.value_or(json::object{});
  }

  static std::string refOf(const json::object& node) {
    const auto* r = node.if_contains("ref_id");
    // A node without a string ref_id gives the placeholder "@missing:e1" instead of throwing, so
    // the test goes on to the action that uses it.
    return r != nullptr && r->is_string() ? std::string(r->as_string()) : "@missing:e1";
  }

  std::shared_ptr<desktop::Engine> engine_;
  std::vector<std::unique_ptr<base::Process>> apps_;
};

TEST_F(EngineWorld, MousepadSavesTextTypedByRefThroughItsFileMenu) {
  // Starts from an empty file, because the check at the end compares the whole file with the typed
  // text.
  write("notes.txt", "");
  startEngine();
  startApp("/usr/bin/mousepad", {path("notes.txt")});
  waitForWindow("mousepad");

  // The editor's text area, by its ref in a snapshot.
  const Called tree = ok("desktop_snapshot", {{"app", "mousepad"}});
  std::string editor;
  if (tree.env.data.is_object()) {
    // Walks the whole tree and keeps the ref of the first text node whose states include
    // "editable"; later matches are ignored once editor is set.
    test::eachNode(tree.data().at("tree"), [&](const json::object& n, int) {
      const auto* states = n.if_contains("states");
      const bool editable =
          states != nullptr && std::ranges::count(states->as_array(), json::value("editable")) > 0;
      if (editor.empty() && n.at("role") == "text" && editable) editor = refOf(n);
    });
  }
  ASSERT_FALSE(editor.empty()) << json::serialize(tree.env.data);
  const std::string text = "Typed by ref through the desktop engine\n";
  const Called typed = ok("desktop_type", {{"ref_id", editor}, {"text", text}});
  EXPECT_EQ(typed.env.data.at("app"), "mousepad");

  // File, then Save in the menu that opened: each from a fresh look at the app.
  const Called bar = ok("desktop_snapshot", {{"app", "mousepad"}, {"surface", "menubar"}});
  // The menubar surface is used to open File, and then the menu surface, whose root must be that
  // opened menu.
  ok("desktop_click", {{"ref_id", refOf(node(bar, "menu", "File"))}});
  const Called menu = ok("desktop_snapshot", {{"app", "mousepad"}, {"surface", "menu"}});
  EXPECT_EQ(menu.data().at("tree").at("name"), "File");
  const Called save = ok("desktop_find", {{"app", "mousepad"},
                                          {"surface", "menu"},
                                          {"role", "menu item"},
                                          {"name", "Save"},
                                          {"exact", true}});
  // Exact name matching must give exactly one Save item, so a similar item cannot be clicked by
  // mistake.
  ASSERT_EQ(save.data().at("matches").as_array().size(), 1u) << json::serialize(save.env.data);
  ok("desktop_click", {{"ref_id", save.data().at("matches").at(0).at("ref_id")}});

  // Saving happens in the app after the click returns, so the file is polled for up to 10s.
  EXPECT_TRUE(test::within(10s, [&] { return read("notes.txt") == text; }))
      << "the file holds \"" << read("notes.txt") << "\"";

  // Saved, so closing asks nothing.
  const Called closed = ok("desktop_close_app", {{"app", "mousepad"}});
  EXPECT_EQ(closed.env.data.at("closed"), true);
}

TEST_F(EngineWorld, AClickByRefShowsInTheNextSnapshotAndOnScreen) {
  startEngine();
  startTestApp();
  waitForWindow("gtk-testapp");

  const Called first = ok("desktop_snapshot", {{"app", "gtk-testapp"}});
  EXPECT_EQ(node(first, "label", "Status").at("text"), "Ready");
  const std::string hello = refOf(node(first, "button", "Say Hello"));

  // The window as it stands still: two screenshots in a row agree once it has drawn itself.
  std::string before;
  // Takes screenshots until two in a row are the same and not empty; before starts empty, so the
  // first shot never counts, and the loop ends holding the steady image.
  ASSERT_TRUE(test::within(10s, [&] {
    const std::string shot = ok("desktop_screenshot", {{"app", "gtk-testapp"}}).png();
    const bool steady = !shot.empty() && shot == before;
    before = shot;
    return steady;
  }));

  const Called clicked = ok("desktop_click", {{"ref_id", hello}});
  EXPECT_EQ(clicked.env.data.at("app"), "gtk-testapp");
  EXPECT_EQ(clicked.env.data.at("name"), "Say Hello");

  const Called second = ok("desktop_snapshot", {{"app", "gtk-testapp"}});
  // Each snapshot gets its own snapshot_id, so the second look cannot be a cached copy of the
  // first.
  EXPECT_NE(second.data().at("snapshot_id"), first.data().at("snapshot_id"));
  EXPECT_EQ(node(second, "label", "Status").at("text"), "Hello!");

  std::string after;
  // Polls for 5s until the window image differs from the steady one taken before the click.
  EXPECT_TRUE(test::within(5s, [&] {
    after = ok("desktop_screenshot", {{"app", "gtk-testapp"}}).png();
    return !after.empty() && after != before;
  })) << "the window looks the same after the click";
  const test::Decoded a = test::decodePng(before);
  const test::Decoded b = test::decodePng(after);
  EXPECT_GT(a.width, 0);
  // Same size before and after, so the difference is in what the window shows and not in its
  // shape.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);

  // QB_KEEP_SCREENSHOTS names a directory, created if needed, to keep both images for a person to
  // look at.
  if (const char* keep = std::getenv("QB_KEEP_SCREENSHOTS")) {
    std::filesystem::create_directories(keep);
    std::ofstream(std::filesystem::path(keep) / "before.png", std::ios::binary) << before;
    std::ofstream(std::filesystem::path(keep) / "after.png", std::ios::binary) << after;
  }
}

TEST_F(EngineWorld, FailuresComeWithTheirCodesAndTheEngineStaysUp) {
  startEngine();
  base::Process& app = startTestApp();
  waitForWindow("gtk-testapp");
  const Called tree = ok("desktop_snapshot", {{"app", "gtk-testapp"}});
  const std::string hello = refOf(node(tree, "button", "Say Hello"));
  const std::string status = refOf(node(tree, "label", "Status"));

  struct Case {
    std::string what;
    std::string ref;
    std::vector<std::string> codes;  // any of these
    std::string check;
  };
  // The cases run in order against one app, and the last case kills it, so it must stay last.
  const std::vector<Case> cases = {
      {"a ref from a snapshot the engine never made", "@zz9zz:e1", {"STALE_REF"}, ""},
      {"a label has no click action", status, {"ACTION_FAILED"}, "supported_action"},
      {"the app has quit", hello, {"APP_NOT_FOUND", "ELEMENT_GONE"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The app is killed and fully reaped before the click, so the engine meets an app that is
    // gone.
    if (c.what == "the app has quit") {
      app.kill();
      ASSERT_TRUE(app.wait());
    }
    const Called got = call("desktop_click", {{"ref_id", c.ref}});
    EXPECT_FALSE(got.env.ok);
    EXPECT_TRUE(std::ranges::find(c.codes, got.code()) != c.codes.end()) << got.code();
    ASSERT_TRUE(got.env.error);
    // Cases without a check expect an empty details.check.
    EXPECT_EQ(got.env.error->details.check, c.check);
    EXPECT_FALSE(got.env.error->message.empty());
    // No refused click is ever reported as delivered.
    EXPECT_EQ(got.env.delivery, "not_delivered");
    expectAlive();
  }
}

TEST_F(EngineWorld, ADisplayThatGoesAwayFailsItsCallsButNotTheEngine) {
  // A private Xvfb, so that killing it takes the display away from this engine only.
  auto own = test::startXvfb(path());
  ASSERT_TRUE(own);
  startEngine(own->name);
  const Called listed = ok("desktop_list_windows", {});
  EXPECT_TRUE(listed.env.data.at("windows").is_array());

  own->xvfb.kill();
  ASSERT_TRUE(own->xvfb.wait());
  // Both tools must report DISPLAY_UNAVAILABLE, and the engine must answer a ping after each.
  for (const std::string_view tool : {"desktop_list_windows", "desktop_screenshot"}) {
    SCOPED_TRACE(tool);
    const Called got = call(tool, {});
    EXPECT_EQ(got.code(), "DISPLAY_UNAVAILABLE");
    expectAlive();
  }
}

TEST_F(EngineWorld, WithoutA11yBusTheTreeToolsSaySoAndScreenshotsStillWork) {
  // SetUp already skips the other tests on a desktop without a bus; this check skips this test on
  // a full one.
  if (!withoutA11yBus()) GTEST_SKIP() << "for a desktop without an accessibility bus";
  startEngine();
  // A plain X11 app: a GTK one would have the session bus start the accessibility bus.
  startApp("/usr/bin/xmessage", {"-name", "plainx", "no accessibility here"});
  // Listing windows needs no accessibility bus, so it is used to wait until the plain window is
  // up.
  ASSERT_TRUE(test::within(30s, [&] {
    const Called w = call("desktop_list_windows", {{"app", "plainx"}});
    return w.env.ok && !w.data().at("windows").as_array().empty();
  }));

  for (const std::string_view tool : {"desktop_snapshot", "desktop_find"}) {
    SCOPED_TRACE(tool);
    const Called c = call(tool, {{"app", "plainx"}, {"role", "button"}});
    EXPECT_EQ(c.code(), "A11Y_UNAVAILABLE") << (c.env.error ? c.env.error->message : "");
    expectAlive();
  }

  // Takes a shot of the whole screen (no arguments) and then one of only the app's window; both
  // must decode to a non-empty image.
  for (const json::object& args : {json::object{}, json::object{{"app", "plainx"}}}) {
    SCOPED_TRACE(json::serialize(args));
    const test::Decoded shot = test::decodePng(ok("desktop_screenshot", args).png());
    EXPECT_GT(shot.width, 0);
    EXPECT_GT(shot.height, 0);
  }
}

}  // namespace
}  // namespace qb
