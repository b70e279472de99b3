// The run driver against the fake engines: every way a run ends gives exactly one final
// event, stops win over later failures, the guard kills at once, the Claude resume and memo
// fallbacks, the Codex steps before the run and its `no rollout found` retry, pictures, and
// the run token kept out of events and the log.

#include <dirent.h>

#include <thread>

#include "agent/run/runner_fixture.hpp"

namespace qb::agent::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Serializes an object into one compact JSON line, the form in which every scripted engine line
// below is written.
std::string j(const json::object& o) { return json::serialize(o); }

// The start line of a Claude session, whose only tool carries the mcp__quorbel__ prefix that the
// run vector allows; the run emits no event for it, as the slow-sink count of deltas plus one
// shows.
const std::string kInit = j({{"type", "system"},
                             {"subtype", "init"},
                             {"tools", json::array{"mcp__quorbel__x"}},
                             {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}});
// One streamed text piece; the run passes each one on as a text event, so delta("hi ") comes back
// with the text "hi ".
std::string delta(std::string_view text) {
  return j(
      {{"type", "stream_event"},
       {"event", json::object{{"type", "content_block_delta"},
                              {"delta", json::object{{"type", "text_delta"}, {"text", text}}}}}});
}
// The success end marker; its usage counts 1, 2, 3, 4 must come back in the final event as
// Usage{1, 2, 3, 4}, which pins the order input, cache creation, cache read, output.
const std::string kResultOK = j({{"type", "result"},
                                 {"subtype", "success"},
                                 {"is_error", false},
                                 {"result", "hi"},
                                 {"usage", json::object{{"input_tokens", 1},
                                                        {"cache_creation_input_tokens", 2},
                                                        {"cache_read_input_tokens", 3},
                                                        {"output_tokens", 4}}}});
// An end marker flagged as an error; the run classifies its result text, and the cases below
// expect both "Not logged in …" and "Invalid API key …" to become cli_logged_out.
std::string resultError(std::string_view text) {
  return j({{"type", "result"}, {"is_error", true}, {"result", text}});
}
// Opens a tool_use block for Bash, a tool outside the allowed mcp__quorbel__ set, so the guard
// case expects guard_failed.
const std::string kBash =
    j({{"type", "stream_event"},
       {"event",
        json::object{{"type", "content_block_start"},
                     {"content_block", json::object{{"type", "tool_use"}, {"name", "Bash"}}}}}});

// An assistant message calling the tool `name`.
std::string toolUse(std::string_view name) {
  // The tool name is put into the message as given, so splitToken can place an escaped token where
  // the guard reads the name.
  return j({{"type", "assistant"},
            {"message", json::object{{"content", json::array{json::object{{"type", "tool_use"},
                                                                          {"name", name}}}}}}});
}
// The run token as an engine that colours part of it prints it.
std::string splitToken() {
  // The token is cut after its seventh character by a colour reset, so it is no longer whole in
  // the raw text; the expected results show it must still become <token> once the escape is
  // removed.
  const std::string_view t = kToken;
  return std::string(t.substr(0, 7)) + "\x1b[0m" + std::string(t.substr(7));
}

// One scripted line; a delay of zero leaves delayMs out, and any other value makes the fake wait
// that many milliseconds before printing the line.
json::object line(std::string_view l, int delayMs = 0) {
  json::object o{{"line", l}};
  if (delayMs) o["delayMs"] = delayMs;
  return o;
}
// A claude case for any run (every run vector begins with -p).
json::object claudeCase(json::array out, json::object more = {}) {
  // The -p prefix matches every Claude vector, so this case answers whatever run is started;
  // entries in more (exit, stderr, stall, ignoreTerm) are copied in and replace any key with the
  // same name.
  json::object c{{"argsPrefix", json::array{"-p"}}, {"out", std::move(out)}};
  for (auto& [k, v] : more) c[k] = v;
  return c;
}

// The 19 arguments every Claude run starts with; prompt is the system prompt file, which a memo
// run swaps for its own file, and tests append --session-id, --model or --resume after it.
Strings claudeVector(const Paths& p, const std::string& prompt) {
  return {"-p",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--restricted",
          "--tools",
          "",
          "--strict-mcp-config",
          "--mcp-config",
          p.mcp,
          "--allowedTools",
          "mcp__quorbel__*",
          "--permission-mode",
          "dontAsk",
          "--permission-prompts",
          "none",
          "--append-system-prompt-file",
          prompt};
}

// Accepts only a lowercase version-4 UUID: 36 characters, dashes exactly at 8, 13, 18 and 23, hex
// digits elsewhere, '4' at index 14, and 8, 9, a or b at index 19, as in
// xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx.
bool isUUID(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    // isxdigit also lets A–F through, so this second check is what rejects uppercase.
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 19 is the variant digit.
  return std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST_F(RunnerTest, ClaudeRunEndsDoneWithUsageAndExactVector) {
  scenario(
      {{"cases", json::array{claudeCase({line(kInit), line(delta("hi ")),
                                         line(delta(std::string(kToken))), line(kResultOK)})}}});
  Spec s = spec();
  s.model = "claude-sonnet-4-5";
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  EXPECT_TRUE(fin.finished);
  EXPECT_EQ(fin.usage, (Usage{1, 2, 3, 4}));

  const auto calls = sink_.calls();
  ASSERT_GE(calls.size(), 4u);
  // The sink's first call reports the generated conversation id and carries no event.
  ASSERT_FALSE(calls[0].event);  // the new conversation id comes first
  EXPECT_TRUE(isUUID(calls[0].session)) << calls[0].session;
  EXPECT_EQ(calls[1].event->text, "hi ");
  EXPECT_EQ(calls[2].event->text, "<token>");  // an engine echoing the token does not pass it on

  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // The new id sent to the sink must be the same one passed to the CLI with --session-id, followed
  // by the requested model.
  Strings want = claudeVector(runner_.paths, runner_.paths.prompt);
  want.insert(want.end(), {"--session-id", calls[0].session, "--model", "claude-sonnet-4-5"});
  EXPECT_EQ(argv(recs[0]), want);
  // The prompt reaches the CLI on standard input, not in the argument vector.
  EXPECT_EQ(recs[0].at("stdin").as_string(), "hello");
  EXPECT_EQ(recs[0].at("cwd").as_string(), runner_.paths.work);
  const auto& env = recs[0].at("env").as_object();
  // The CLI runs against the app's own config folder and gets the run token through its
  // environment.
  EXPECT_EQ(env.at("CLAUDE_CONFIG_DIR").as_string(), runner_.paths.claude);
  EXPECT_EQ(env.at("QUORBEL_RUN_TOKEN").as_string(), kToken);
}

// Each way a run can end, with the event it must end with.
struct EndCase {
  std::string name;
  json::object claude;  // the case played
  // Changes the runner's limits or system hooks before the case; nullptr keeps the defaults the
  // loop sets.
  std::function<void(Runner&)> tune;
  // The expected final event's type and code; an empty code means none.
  std::string type, code;
  bool finished = false;
  std::string detail;
  // Left empty when no log line is checked.
  std::string logPart;  // a log line must hold this
};

TEST_F(RunnerTest, EveryEndingGivesOneFinalEvent) {
  const std::vector<EndCase> cases = {
      {"no end marker",
       claudeCase({line(kInit), line(delta("a"))},
                  {{"exit", 3}, {"stderr", std::string("boom\nkey ") + std::string(kToken)}}),
       nullptr, "error", "internal", false, "", "CLI 끝남: boom / key <token>"},
      {"token split by an escape on standard error",
       claudeCase({line(delta("a"))},
                  {{"exit", 3}, {"stderr", "key " + splitToken() + " refused"}}),
       nullptr, "error", "internal", false, "", "CLI 끝남: key <token> refused"},
      {"token split by an escape in a guard violation",
       claudeCase({line(toolUse(splitToken()))}, {{"stall", true}, {"ignoreTerm", true}}),
       [](Runner& r) { r.killAfter = 10s; }, "error", "guard_failed", false, "",
       "지킴이: 도구 <token>"},
      {"clean exit without end marker", claudeCase({line(delta("a"))}), nullptr, "error",
       "internal", false, "", ""},
      {"a tool call on a line too long to read",
       claudeCase(
           {line(kInit),
            json::object{
                {"text",
                 R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"p":")"}},
            json::object{{"bytes", 9 << 20}}, line(R"("}}]}})"), line(kResultOK)},
           {{"stall", true}, {"ignoreTerm", true}}),
       [](Runner& r) { r.killAfter = 10s; }, "error", "guard_failed", false, "",
       "지킴이: 읽지 못한 줄 (너무 긺): assistant"},
      {"a tool result too long to read",
       claudeCase(
           {line(kInit),
            json::object{
                {"text",
                 R"({"type":"user","message":{"content":[{"type":"tool_result","content":")"}},
            json::object{{"bytes", 9 << 20}}, line(R"("}]}})"), line(kResultOK)}),
       nullptr, "done", "", true},
      {"silence", claudeCase({line(delta("a"))}, {{"stall", true}}),
       [](Runner& r) { r.maxStall = 300ms; }, "error", "timeout"},
      {"turn limit while talking",
       claudeCase({line(delta("a"), 100), line(delta("b"), 100), line(delta("c"), 100),
                   line(delta("d"), 100), line(delta("e"), 100), line(delta("f"), 100),
                   line(delta("g"), 100), line(delta("h"), 100)}),
       [](Runner& r) {
         // Lines arrive every 100 ms, so the 250 ms silence limit is never reached, but the eight
         // lines take about 800 ms and pass the 350 ms turn limit first.
         r.maxStall = 250ms;
         r.maxTurn = 350ms;
       },
       "error", "timeout"},
      {"never exits after end marker",
       claudeCase({line(kResultOK)}, {{"stall", true}, {"ignoreTerm", true}}), nullptr, "done", "",
       true},
      {"first failure wins",
       claudeCase({line(resultError("Not logged in · Please run /login \x1b[31mnow\x1b[0m")),
                   line(resultError("usage limit reached"))}),
       nullptr, "error", "cli_logged_out", false, "Not logged in · Please run /login now"},
      {"token in a detail",
       claudeCase({line(resultError("Invalid API key " + std::string(kToken)))}), nullptr, "error",
       "cli_logged_out", false, "Invalid API key <token>"},
      {"guard",
       claudeCase({line(kInit), line(kBash), line(kResultOK)},
                  {{"stall", true}, {"ignoreTerm", true}}),
       [](Runner& r) { r.killAfter = 10s; }, "error", "guard_failed", false, "",
       "지킴이: 도구 Bash"},
      {"cannot start", claudeCase({}),
       [](Runner& r) {
         // A spawn that always fails must end as cli_missing and log the spawn error.
         r.sys.spawn = [](const Cmd&) -> Result<std::unique_ptr<Proc>> { return fail("no exec"); };
       },
       "error", "cli_missing", false, "", "CLI 띄우기: no exec"},
      {"no executable", claudeCase({}),
       [](Runner& r) {
         // A platform without real files, so finding the executable fails before anything is
         // spawned.
         auto none = std::make_shared<qb::test::FakePlatform>();
         none->realFilesUnder.clear();
         r.sys.platform = none;
       },
       "error", "cli_missing"},
  };
  // Cases replace sys.spawn or sys.platform, so each case starts again from this copy.
  const auto base = runner_.sys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.reset();
    runner_.sys = base;
    // Limits are reset for every case. killAfter is short so that cases which ignore the interrupt
    // end quickly; guard cases raise it to 10 s and must still end within 5 s.
    runner_.maxStall = 10s;
    runner_.maxTurn = 20s;
    runner_.killAfter = 200ms;
    if (c.tune) c.tune(runner_);
    scenario({{"cases", json::array{c.claude}}});
    const auto t0 = Clock::now();
    const Event fin = run(spec());
    EXPECT_EQ(fin.type, c.type);
    EXPECT_EQ(fin.code, c.code);
    EXPECT_EQ(fin.finished, c.finished);
    EXPECT_EQ(fin.detail, c.detail);
    if (!c.logPart.empty()) {
      EXPECT_TRUE(logged(c.logPart)) << c.logPart;
    }
    // A guard kill must not wait out the 10 s killAfter grace period.
    if (c.code == "guard_failed") {
      EXPECT_LT(Clock::now() - t0, 5s) << "the guard kills at once";
    }
    // Every ending, including a spawn failure, must leave no run marked busy.
    EXPECT_FALSE(runner_.busy());
  }
}

TEST_F(RunnerTest, StopMidRunWinsOverALaterFailure) {
  // The engine ignores the interrupt and reports a failure after the stop.
  runner_.killAfter = 3s;
  scenario(
      {{"cases", json::array{claudeCase({line(delta("a")), line(resultError("Not logged in"), 400)},
                                        {{"ignoreTerm", true}})}}});
  std::jthread stopper([&] {
    // Waiting for the first delta puts the stop in the middle of the run.
    ASSERT_TRUE(sink_.waitFor(kTextDelta));
    EXPECT_TRUE(runner_.busy());
    runner_.stop("other");  // another run's id reaches nothing
    // This id matches the run the fixture starts.
    runner_.stop("r1");
  });
  const Event fin = run(spec());
  // A stopped run ends done with finished false, not with the failure.
  EXPECT_EQ(fin.type, kDone);
  EXPECT_FALSE(fin.finished);
}

// A sink that takes its time over every event, as one that uploads on the run's thread does.
class SlowSink final : public Sink {
 public:
  // Sleeps before passing on each event; session ids pass through at once.
  SlowSink(Sink& inner, std::chrono::milliseconds perEvent) : inner_(inner), perEvent_(perEvent) {}
  void event(const std::string& runID, const agent::Event& e) override {
    std::this_thread::sleep_for(perEvent_);
    inner_.event(runID, e);
  }
  void session(const std::string& runID, const std::string& id) override {
    inner_.session(runID, id);
  }

 private:
  // Only referenced, so the wrapped sink must outlive this one.
  Sink& inner_;
  std::chrono::milliseconds perEvent_;
};

// The run's limits are the engine's: an engine that said everything in time ends `done`,
// however long the sink then takes over it.
TEST_F(RunnerTest, ASlowSinkStillGetsTheWholeFinishedRun) {
  using std::chrono::milliseconds;
  // First case: 16 deltas at 200 ms each take the sink about 3.2 s, past the 1.5 s turn limit.
  // Second case: a single event takes 900 ms, past the 400 ms silence limit.
  const struct {
    const char* name;
    milliseconds maxStall, maxTurn, perEvent;
    int deltas;
  } cases[] = {
      {"the sink outlasts the turn limit", milliseconds(20000), milliseconds(1500),
       milliseconds(200), 16},
      {"one event outlasts the silence limit", milliseconds(400), milliseconds(20000),
       milliseconds(900), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::value> lines = {line(kInit)};
    for (int k = 0; k < c.deltas; ++k) lines.push_back(line(delta("d")));
    lines.push_back(line(kResultOK));
    scenario({{"cases", json::array{claudeCase(json::array(lines.begin(), lines.end()))}}});
    runner_.maxStall = c.maxStall;
    runner_.maxTurn = c.maxTurn;
    sink_.reset();
    SlowSink slow(sink_, c.perEvent);
    // Called directly with the slow sink, not through the fixture helper, so the results are read
    // back from the inner sink.
    runner_.run(Context::background(), spec(), slow);
    const auto finals = sink_.finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, kDone) << finals[0].code;
    EXPECT_TRUE(finals[0].finished);
    // The deltas plus the final event; the init and result lines add no events of their own.
    EXPECT_EQ(sink_.events().size(), static_cast<std::size_t>(c.deltas) + 1);
  }
}

// The engine stalls and ignores the interrupt, so only the kill after killAfter can end it, and
// the run still ends as a stop.
TEST_F(RunnerTest, InterruptIgnoredThenKilled) {
  scenario({{"cases", json::array{claudeCase({line(delta("a"))},
                                             {{"stall", true}, {"ignoreTerm", true}})}}});
  std::jthread stopper([&] {
    ASSERT_TRUE(sink_.waitFor(kTextDelta));
    runner_.stop("r1");
  });
  const Event fin = run(spec());
  EXPECT_EQ(fin.type, kDone);
  EXPECT_FALSE(fin.finished);
}

TEST_F(RunnerTest, CancelledTokenOrStopAllEndWithDoneAndStartNothing) {
  scenario({{"cases", json::array{claudeCase({line(kResultOK)})}}});
  // A context cancelled before the run starts must give done without spawning anything.
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(run(spec(), cancelled).type, kDone);

  sink_.reset();
  // After stopAll, a new run ends at once: its only sink call is the final event, no memo prompt
  // file is created (temps stays 0), and no process is recorded.
  runner_.stopAll();
  Spec s = spec();
  s.memo = "memo text";
  int temps = 0;
  // Counts prompt-file creations while still creating real files.
  runner_.tempFile = [&](const std::string& d, std::string_view p) {
    ++temps;
    return createTemp(d, p);
  };
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  EXPECT_FALSE(fin.finished);
  EXPECT_EQ(sink_.calls().size(), 1u);
  EXPECT_EQ(temps, 0);
  EXPECT_TRUE(records().empty());
}

TEST_F(RunnerTest, UnknownEngineAndUnwritableFolders) {
  // An engine name the runner does not know ends as internal.
  EXPECT_EQ(run(spec("gemini")).code, kInternal);
  sink_.reset();
  write("blocker", "x");
  // A plain file stands where the app folder must go, so creating the folders fails; this is
  // logged and the run ends as internal.
  runner_.paths = newPaths(path("blocker"));  // a file where the folder should be
  EXPECT_EQ(run(spec()).code, kInternal);
  EXPECT_TRUE(logged("앱 폴더: "));
}

TEST_F(RunnerTest, UnknownConversationIsRetriedAsANewOne) {
  // The exact vector of a resume of old-id; the CLI answers it with the not-found error, and the
  // next case answers the retry.
  Strings resumeArgs = claudeVector(runner_.paths, runner_.paths.prompt);
  resumeArgs.insert(resumeArgs.end(), {"--resume", "old-id"});
  scenario({{"cases",
             json::array{json::object{{"args", json::array(resumeArgs.begin(), resumeArgs.end())},
                                      {"stderr", "No conversation found with session ID: old-id\n"},
                                      {"exit", 1}},
                         claudeCase({line(kResultOK)})}}});
  Spec s = spec();
  s.sessionRef = "old-id";
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  EXPECT_TRUE(fin.finished);
  const auto sessions = sink_.sessions();
  // Only the fresh conversation is reported, never old-id.
  ASSERT_EQ(sessions.size(), 1u);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const Strings second = argv(recs[1]);
  // The retry ends with --session-id and the newly reported id, so it starts a new conversation
  // instead of resuming again.
  EXPECT_EQ(Strings(second.end() - 2, second.end()), (Strings{"--session-id", sessions[0]}));
}

class MemoRun : public RunnerTest {
 protected:
  std::string fixedPrompt() {
    // The prompt file's folder with the fixed name run-fixed.md.
    return runner_.paths.prompt.substr(0, runner_.paths.prompt.rfind('/')) + "/run-fixed.md";
  }
  void SetUp() override {
    RunnerTest::SetUp();
    // Renames each random temp prompt to run-fixed.md so a memo run's argument vector is known in
    // advance; a failed rename fails the creation.
    runner_.tempFile = [this](const std::string& dir, std::string_view) -> Result<TempFile> {
      auto f = createTemp(dir, "run-fixed*.md");
      if (!f) return f;
      if (::rename(f->path.c_str(), fixedPrompt().c_str()) != 0) return fail("rename");
      f->path = fixedPrompt();
      return f;
    };
  }
  // Lists run-*.md files left beside the prompt, to check that memo prompt files are removed.
  Strings runPrompts() {
    Strings out;
    const std::string dir = runner_.paths.prompt.substr(0, runner_.paths.prompt.rfind('/'));
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.starts_with("run-") && n.ends_with(".md")) out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
};

TEST_F(MemoRun, RejectedFlagFallsBackWithoutTheMemo) {
  ASSERT_TRUE(runner_.paths.ensureDirs());
  // The memo attempt is the plain vector with run-fixed.md as the prompt file.
  Strings first = claudeVector(runner_.paths, fixedPrompt());
  // The session id is random: match the first attempt by the snapshot flag alone is not
  // possible with a prefix, so the CLI rejecting it is played for every vector that is not
  // the plain one.
  scenario(
      {{"cases",
        json::array{json::object{{"argsPrefix", json::array(first.begin(), first.end())},
                                 {"stderr", "error: unknown option '--system-prompt-snapshot'\n"},
                                 {"exit", 1}},
                    claudeCase({line(kResultOK)})}}});
  Spec s = spec();
  s.memo = "secret memo";
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  // The rejected flag is logged by its class, never with the memo.
  EXPECT_TRUE(logged("run_prompt_flag_unknown"));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const Strings a = argv(recs[0]), b = argv(recs[1]);
  // The first attempt ended with --system-prompt-snapshot off.
  EXPECT_EQ(Strings(a.end() - 2, a.end()), (Strings{"--system-prompt-snapshot", "off"}));
  // The fallback uses the app's own prompt file and drops the snapshot flag, so the memo is not
  // sent.
  EXPECT_EQ(Strings(b.begin(), b.begin() + 19), claudeVector(runner_.paths, runner_.paths.prompt));
  EXPECT_EQ(std::find(b.begin(), b.end(), "--system-prompt-snapshot"), b.end());
  // The memo prompt file of the failed attempt is removed.
  EXPECT_TRUE(runPrompts().empty());
  for (const auto& l : logLines()) EXPECT_EQ(l.find("secret memo"), std::string::npos) << l;
}

TEST_F(MemoRun, StandardErrorIsLoggedOnlyByClass) {
  scenario({{"cases",
             json::array{claudeCase({line(delta("a"))},
                                    {{"exit", 2}, {"stderr", "the memo said: secret memo"}})}}});
  Spec s = spec();
  s.memo = "secret memo";
  EXPECT_EQ(run(s).code, kInternal);
  // Because the run has a memo, standard error is logged only as its class (other here), since it
  // may quote the memo.
  EXPECT_TRUE(
      logged("CLI 끝남: exit status 2 (내 메모가 있는 실행이라 표준 오류는 종류만: other)"));
  for (const auto& l : logLines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_TRUE(runPrompts().empty());
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // Index 18 is the last of the 19 fixed arguments, the prompt file, which here is the memo file.
  EXPECT_EQ(argv(recs[0])[18], fixedPrompt());
}

TEST_F(MemoRun, StopAllLeavesEveryPromptFileToTheSweep) {
  scenario({{"cases", json::array{claudeCase({line(delta("a"))}, {{"stall", true}})}}});
  Spec s = spec();
  s.memo = "memo";
  std::jthread stopper([&] {
    ASSERT_TRUE(sink_.waitFor(kTextDelta));
    runner_.stopAll();
    // stopAll leaves the memo file in place while the run is still ending; the sweep removes it.
    EXPECT_EQ(runPrompts(), Strings{"run-fixed.md"});
    EXPECT_TRUE(runner_.paths.sweepRunPrompts());
  });
  EXPECT_EQ(run(s).type, kDone);
  stopper.join();
  EXPECT_TRUE(runPrompts().empty());
  // The run's own removal must treat the file the sweep already took as removed.
  EXPECT_FALSE(logged("run_prompt_remove_failed"));  // a swept file counts as removed
}

TEST_F(RunnerTest, ClaudePicturesGoInline) {
  scenario({{"cases", json::array{claudeCase({line(kResultOK)})}}});
  Spec s = spec();
  // The last field marks the picture as kept.
  s.images = {Image{"img-1", "a.png", "image/png", 10, 2, 3, "image/png", "\x89PNG", true}};
  EXPECT_EQ(run(s).type, kDone);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const Strings a = argv(recs[0]);
  // With pictures, Claude reads a stream-json message on standard input instead of plain text.
  EXPECT_EQ(Strings(a.end() - 2, a.end()), (Strings{"--input-format", "stream-json"}));
  EXPECT_EQ(recs[0].at("stdin").as_string(), claudeInput("hello", s.images));
}

// ---- Codex ----

class FakeProbe final : public ProbeGate {
 public:
  // The stored version a record claims; nullopt means no record.
  std::optional<std::string> stored;
  // Returned from ensure; its second member is a failure code the run reports as its own.
  ProbeVerdict verdict{true, ""};
  bool block = false;  // Ensure waits until its token ends
  std::atomic<int> ensures{0};
  // Cancelled on the first ensure call so another thread can wait until probing has begun.
  Context entered = Context::background().withCancel();  // done once Ensure was called
  std::optional<std::string> storedVersion() override { return stored; }
  ProbeVerdict ensure(const Context& ctx, const std::string&, const std::string& version,
                      const std::string& token, const std::string&) override {
    ++ensures;
    entered.cancel();
    // The tests expect the probe to get the CLI's version and the run token.
    EXPECT_EQ(version, "0.50.0");
    EXPECT_EQ(token, kToken);
    // Blocks until the run's context ends, which is how the stop-while-probing test catches the
    // run mid-probe.
    if (block) ctx.wait();
    return verdict;
  }
};

// The thread id th-1 is what the run reports as the session; turn.completed is the end marker.
const std::string kCodexOK[] = {
    j({{"type", "thread.started"}, {"thread_id", "th-1"}}),
    j({{"type", "item.completed"},
       {"item", json::object{{"id", "i1"}, {"type", "agent_message"}, {"text", "hi"}}}}),
    j({{"type", "turn.completed"}})};

// Unlike claudeCase it has no default output; the caller gives the prefix and any output or exit.
json::object codexCase(Strings prefix, json::object more = {}) {
  json::object c{{"argsPrefix", json::array(prefix.begin(), prefix.end())}};
  for (auto& [k, v] : more) c[k] = v;
  return c;
}
json::array codexOut() {
  json::array a;
  for (const auto& l : kCodexOK) a.push_back(line(l));
  return a;
}

class CodexRun : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    probe_ = std::make_shared<FakeProbe>();
    runner_.probe = probe_;
  }
  std::shared_ptr<FakeProbe> probe_;
};

TEST_F(CodexRun, NewConversationWithPictures) {
  // loggedIn sets the fake's answer to the login check.
  scenario({{"loggedIn", true},
            {"cases", json::array{codexCase({"exec", "--json"}, {{"out", codexOut()}})}}});
  Spec s = spec("codex");
  s.images = {Image{"img-1", "a.png", "image/png", 10, 2, 3, "image/png", "PNGDATA", false},
              Image{"img-2", "b.jpg", "image/jpeg", 20, 4, 5, "image/heic", "JPGDATA", true}};
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  EXPECT_TRUE(fin.finished);
  EXPECT_EQ(sink_.sessions(), Strings{"th-1"});
  EXPECT_EQ(probe_->ensures, 1);
  const auto recs = records();
  const json::object* exec = nullptr;
  Strings seen;
  for (const auto& r : recs) {
    seen.push_back(argv(r)[0]);
    if (argv(r)[0] == "exec") exec = &r;
  }
  // Order of the steps: the version check, the mcp setup, the login check, then the run.
  EXPECT_EQ(seen, (Strings{"--version", "mcp", "login", "exec"}));
  ASSERT_TRUE(exec);
  Strings images;
  for (const auto& a : argv(*exec))
    if (a.starts_with("--image=")) images.push_back(a.substr(8));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(images[0].ends_with("/img-1.png"));
  EXPECT_TRUE(images[1].ends_with("/img-2.jpg"));
  EXPECT_NE(images[0].find("/quorbel-img-"), std::string::npos);
  // The picture folder is deleted once the run ends.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(images[0]).parent_path()))
      << "image folder left";
  EXPECT_EQ(exec->at("stdin").as_string(), codexPrompt("hello", s.images));
  EXPECT_EQ(exec->at("env").as_object().at("QUORBEL_RUN_TOKEN").as_string(), kToken);
  // The final "-" makes Codex read the prompt from standard input.
  EXPECT_EQ(argv(*exec).back(), "-");
}

TEST_F(CodexRun, MissingRolloutIsRetriedOnceAsANewConversation) {
  scenario(
      {{"loggedIn", true},
       {"cases", json::array{codexCase({"exec", "resume"},
                                       {{"stderr", "Error: no rollout found for thread id old\n"},
                                        {"exit", 1}}),
                             codexCase({"exec", "--json"}, {{"out", codexOut()}})}}});
  Spec s = spec("codex");
  s.sessionRef = "old";
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kDone);
  int execs = 0;
  for (const auto& r : records()) execs += argv(r)[0] == "exec";
  // One failed resume and one new exec: the retry happens only once.
  EXPECT_EQ(execs, 2);
  EXPECT_EQ(sink_.sessions(), Strings{"th-1"});
}

TEST_F(CodexRun, StepsBeforeTheRun) {
  struct Case {
    std::string name;
    bool loggedIn;
    std::optional<std::string> stored;
    ProbeVerdict verdict;
    json::object exec;  // more members of the exec case
    std::string code, detail;
    int ensures;
  };
  const std::vector<Case> cases = {
      {"signed out", false, std::nullopt, {true, ""}, {}, "cli_logged_out", "", 0},
      {"a stored record stands for the sign-in check",
       false,
       "0.50.0",
       {true, ""},
       {{"out", codexOut()}},
       "",
       "",
       1},
      {"record of another version", false, "0.49.0", {true, ""}, {}, "cli_logged_out", "", 0},
      {"probe failed", true, std::nullopt, {false, ""}, {}, "probe_failed", "", 1},
      {"probe failed with its own code",
       true,
       std::nullopt,
       {false, "cli_rate_limited"},
       {},
       "cli_rate_limited",
       "",
       1},
      {"classified standard error",
       true,
       std::nullopt,
       {true, ""},
       {{"exit", 1},
        {"stderr",
         "starting\nERROR: unexpected status 401 Unauthorized: key " + std::string(kToken) + "\n"}},
       "cli_logged_out",
       "ERROR: unexpected status 401 Unauthorized: key <token>",
       1},
      {"unclassified standard error",
       true,
       std::nullopt,
       {true, ""},
       {{"exit", 1}, {"stderr", "panic"}},
       "internal",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.reset();
    probe_->stored = c.stored;
    probe_->verdict = c.verdict;
    probe_->ensures = 0;
    scenario(
        {{"loggedIn", c.loggedIn}, {"cases", json::array{codexCase({"exec", "--json"}, c.exec)}}});
    const Event fin = run(spec("codex"));
    // An empty expected code means the run must end done.
    EXPECT_EQ(fin.type, c.code.empty() ? "done" : "error");
    EXPECT_EQ(fin.code, c.code);
    EXPECT_EQ(fin.detail, c.detail);
    EXPECT_EQ(probe_->ensures, c.ensures);
  }
}

TEST_F(CodexRun, StopWhileProbingEndsDone) {
  scenario(
      {{"loggedIn", true}, {"cases", json::array{codexCase({"exec"}, {{"out", codexOut()}})}}});
  probe_->block = true;
  std::jthread stopper([&] {
    // The stop is sent only once the probe is running, and the probe blocks until then.
    ASSERT_TRUE(probe_->entered.waitFor(10s));
    runner_.stop("r1");
  });
  const Event fin = run(spec("codex"));
  EXPECT_EQ(fin.type, kDone);
  EXPECT_FALSE(fin.finished);
  // A run stopped during the probe never reaches exec.
  for (const auto& r : records()) EXPECT_NE(argv(r)[0], "exec");
}

TEST_F(CodexRun, NoVersionOrNoSetup) {
  // A failing --version means the CLI counts as missing; a failing mcp setup is internal and
  // logged.
  scenario({{"loggedIn", true}, {"cases", json::array{codexCase({"--version"}, {{"exit", 1}})}}});
  EXPECT_EQ(run(spec("codex")).code, kCliMissing);
  sink_.reset();
  scenario({{"loggedIn", true}, {"cases", json::array{codexCase({"mcp"}, {{"exit", 1}})}}});
  EXPECT_EQ(run(spec("codex")).code, kInternal);
  EXPECT_TRUE(logged("codex mcp add: "));
}

}  // namespace
}  // namespace qb::agent::test
