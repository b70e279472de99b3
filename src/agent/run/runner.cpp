/*
 * Drives a run from request to final event. `run` registers an ActiveRun under the run id, has
 * `runEngine` pick Claude or Codex, and sends the event that comes back as the last sink call.
 * Both engine paths build a Cmd and hand it to `pump`. They may retry when the engine's standard
 * error names a known, recoverable problem. `stop` and `stopAll` cancel the ActiveRun contexts
 * that the pumps and the Codex steps listen to. `stopAll` also sets `closed_`, which `run` and
 * `memoPrompt` check under the same mutex.
 */
#include "agent/run/runner.hpp"

#include <array>

#include "agent/run/codex_flags.hpp"
#include "agent/run/oserror.hpp"
#include "agent/run/pump.hpp"
#include "base/durations.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace qb::agent {

struct Runner::ActiveRun {
  // Raised once (a context cancels once); the pump and the Codex steps listen to it.
  Context stop = Context::background().withCancel();
  // Callable through a const reference, since ActiveRun is handed to the engine paths as const.
  void requestStop() const { stop.cancel(); }
};

namespace {

using namespace std::chrono_literals;

// A `done` event with its other fields left at their defaults; used when a stop or a closed driver
// ends the run.
Event stoppedEvent() {
  Event e;
  e.type = std::string(kDone);
  return e;
}

Event errorEvent(std::string_view code) { return failDetail(code, "", ""); }

// The pump's catch-all failure; the engine paths read the stderr tail only in this case to decide
// on a retry or a finer code.
bool isInternal(const Event& e) { return e.type == kError && e.code == kInternal; }
bool holds(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// A version-4 UUID in lower-case hexadecimal, 8-4-4-4-12.
std::string newUUID() {
  std::array<unsigned char, 16> b{};
  base::randomBytes(b);
  // Sets the high nibble of byte 6 to 4, which marks the version.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to binary 10, the standard variant.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out = base::hexLower(b);
  // The 32 hex digits get dashes from the highest position down, so earlier offsets stay valid:
  // 20, 16, 12, then 8 yields groups of 8-4-4-4-12 and 36 characters.
  for (const std::size_t dash : {std::size_t{20}, std::size_t{16}, std::size_t{12}, std::size_t{8}})
    out.insert(dash, 1, '-');
  return out;
}

}  // namespace

void Runner::logLine(const Spec& spec, std::string text) const {
  // `log` may be empty, and then nothing is written.
  if (log) log(engineText(text, spec.runToken));
}

void Runner::run(const Context& ctx, const Spec& spec, agent::Sink& sink) {
  // Shared so that `stop` can still cancel it after taking a copy, even if this run erases its
  // entry meanwhile.
  auto run = std::make_shared<ActiveRun>();
  decltype(runs_)::iterator self;
  {
    std::unique_lock lock(mu_);
    // A closed driver still owes the sink one final event, so the run ends with a stopped `done`
    // without registering.
    if (closed_) {
      lock.unlock();
      sink.event(spec.runId, stoppedEvent());
      return;
    }
    // A multimap keeps duplicate run ids apart; erasing by this iterator removes only this run,
    // while `stop` reaches every run with the id.
    self = runs_.emplace(spec.runId, run);
  }
  // Runs without the lock, so stop, stopAll and busy can use the map during the run.
  const agent::Event final = runEngine(ctx, spec, sink, *run);
  sink.event(spec.runId, final);
  std::lock_guard lock(mu_);
  // Erased only after the final event is sent, so `busy` stays true until the sink has it.
  runs_.erase(self);
}

void Runner::stop(const std::string& runID) {
  std::vector<std::shared_ptr<ActiveRun>> hit;
  {
    std::lock_guard lock(mu_);
    for (auto [it, end] = runs_.equal_range(runID); it != end; ++it) hit.push_back(it->second);
  }
  // Raised after the lock: listeners run inside requestStop.
  for (const auto& r : hit) r->requestStop();
}

void Runner::stopAll() {
  std::vector<std::shared_ptr<ActiveRun>> hit;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // closed_ is set in the same critical section as the snapshot. A concurrent `run` therefore
    // either sees closed_ or is in `hit`, and none is missed.
    for (const auto& [id, r] : runs_) hit.push_back(r);
  }
  for (const auto& r : hit) r->requestStop();
}

bool Runner::busy() const {
  std::lock_guard lock(mu_);
  return !runs_.empty();
}

Result<std::string> Runner::memoPrompt(std::string_view memo) {
  // Held while writing, so StopAll followed by a sweep cannot miss a file being written.
  std::lock_guard lock(mu_);
  if (closed_) return fail(kRunnerClosed);
  return writeRunPrompt(memo, tempFile, paths);
}

agent::Event Runner::runEngine(const Context& ctx, const Spec& spec, agent::Sink& sink,
                               const ActiveRun& run) {
  // Any engine name other than these two ends as an internal error before anything starts.
  if (spec.engine != "claude" && spec.engine != "codex") return errorEvent(kInternal);
  if (auto st = paths.ensure(spec.mcpUrl); !st) {
    logLine(spec, "앱 폴더: " + st.error().text());
    return errorEvent(kInternal);
  }
  return spec.engine == "claude" ? runClaude(ctx, spec, sink, run) : runCodex(ctx, spec, sink, run);
}

namespace {

// The parts of a pump job that come from the driver's settings.
PumpJob baseJob(const Runner& r, const Context& ctx, const Context& stop, const Spec& spec,
                agent::Sink& sink, std::function<void(std::string)> log) {
  PumpJob job;
  job.ctx = &ctx;
  job.stop = &stop;
  job.sink = &sink;
  job.runID = spec.runId;
  job.token = spec.runToken;
  job.spawn = r.sys.spawner();
  // A zero setting picks the default, as the header's field comments give: 360 s of silence, 1,800
  // s per run, 8 s from interrupt to kill.
  job.maxStall = base::orDefault(r.maxStall, 360s);
  job.maxTurn = base::orDefault(r.maxTurn, 1800s);
  job.killAfter = base::orDefault(r.killAfter, 8s);
  job.timers = r.timers ? r.timers : &base::timers();
  job.log = std::move(log);
  return job;
}

// Removes the per-run prompt file on every way out of a Claude run.
class RunPromptFile {
 public:
  explicit RunPromptFile(std::function<void(std::string)> log) : log_(std::move(log)) {}
  RunPromptFile(const RunPromptFile&) = delete;
  RunPromptFile& operator=(const RunPromptFile&) = delete;
  ~RunPromptFile() { remove(); }
  void set(std::string path) { path_ = std::move(path); }
  void remove() {
    // Clearing path_ below makes this a no-op after an explicit remove, including the destructor's
    // call.
    if (path_.empty()) return;
    if (auto st = removeRunPrompt(path_); !st)
      log_("run_prompt_remove_failed: " + errnoText(st.error()));
    path_.clear();
  }

 private:
  std::function<void(std::string)> log_;
  std::string path_;
};

}  // namespace

agent::Event Runner::runClaude(const Context& ctx, const Spec& spec, agent::Sink& sink,
                               const ActiveRun& run) {
  const auto logFn = [this, &spec](std::string t) { logLine(spec, std::move(t)); };
  const std::string path = sys.find("claude");
  if (path.empty()) return errorEvent(kCliMissing);
  const auto env = sys.childEnv(
      path, {"CLAUDE_CONFIG_DIR=" + paths.claude, "QUORBEL_RUN_TOKEN=" + spec.runToken});

  // The shared prompt file; a memo replaces it with a per-run file.
  std::string promptFile = paths.prompt;
  std::vector<std::string> extra;
  RunPromptFile runPrompt(logFn);
  if (!spec.memo.empty()) {
    auto written = memoPrompt(spec.memo);
    // The driver closed during the write: end as stopped without starting the engine.
    if (!written && written.error().is(kRunnerClosed)) return stoppedEvent();
    if (!written) {
      // Any other write failure is only logged, and the run goes on with the shared prompt.
      logLine(spec, "run_prompt_write_failed: " + errnoText(written.error()));
    } else {
      runPrompt.set(*written);
      promptFile = *written;
      extra = {"--system-prompt-snapshot", "off"};
    }
  }

  bool resuming = !spec.sessionRef.empty();
  for (;;) {
    std::vector<std::string> args = {"-p",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--include-partial-messages",
                                     "--restricted",
                                     "--tools",
                                     "",
                                     "--strict-mcp-config",
                                     "--mcp-config",
                                     paths.mcp,
                                     "--allowedTools",
                                     "mcp__quorbel__*",
                                     "--permission-mode",
                                     "dontAsk",
                                     "--permission-prompts",
                                     "none",
                                     "--append-system-prompt-file",
                                     promptFile};
    if (resuming) {
      args.insert(args.end(), {"--resume", spec.sessionRef});
    } else {
      // A new id is sent to the sink before the engine starts, so the session is known even when
      // the run then fails.
      const std::string id = newUUID();
      sink.session(spec.runId, id);
      args.insert(args.end(), {"--session-id", id});
    }
    if (!spec.model.empty()) args.insert(args.end(), {"--model", spec.model});
    args.insert(args.end(), extra.begin(), extra.end());
    // With images, standard input carries the stream-json message built by claudeInput instead of
    // the plain text.
    if (!spec.images.empty()) args.insert(args.end(), {"--input-format", "stream-json"});

    ClaudeParser parser(spec.lang);
    PumpJob job = baseJob(*this, ctx, run.stop, spec, sink, logFn);
    job.parser = &parser;
    job.memoRun = !spec.memo.empty();
    job.cmd = Cmd{path,
                  std::move(args),
                  env,
                  paths.work,
                  spec.images.empty() ? spec.text : claudeInput(spec.text, spec.images),
                  nullptr};
    PumpResult r = pump(job);

    // Each retry turns off its own condition (extra cleared, resuming false). For example, a
    // rejected flag, then a missing conversation, then a fresh session makes at most three pumps.
    if (!extra.empty() && isInternal(r.final) && holds(r.tail, "unknown option") &&
        holds(r.tail, "--system-prompt-snapshot")) {
      // This CLI cannot take the memo's prompt file; run with the plain system prompt.
      logLine(spec, "run_prompt_flag_unknown");
      runPrompt.remove();
      promptFile = paths.prompt;
      extra.clear();
      continue;
    }
    if (resuming && isInternal(r.final) && holds(r.tail, "No conversation found")) {
      resuming = false;
      continue;
    }
    return r.final;
  }
}

agent::Event Runner::runCodex(const Context& ctx, const Spec& spec, agent::Sink& sink,
                              const ActiveRun& run) {
  const auto logFn = [this, &spec](std::string t) { logLine(spec, std::move(t)); };
  const std::string path = sys.find("codex");
  if (path.empty()) return errorEvent(kCliMissing);

  // Every step below ends early when the run is stopped: the stop cancels this token.
  const Context runCtx = ctx.withCancel();
  // A stop cancels runCtx, so version, setup, sign-in, probe and the pump all end early.
  Subscription watch = run.stop.onDone([runCtx] { runCtx.cancel(); });
  struct CancelOnExit {
    const Context& c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{runCtx};
  const auto stopped = [&] { return runCtx.done(); };

  const std::string home = "CODEX_HOME=" + paths.codex;
  const std::string version = sys.version(runCtx, path, {home});
  // Checked before the empty version, so a stop during the check is not reported as a missing CLI.
  if (stopped()) return stoppedEvent();
  if (version.empty()) return errorEvent(kCliMissing);

  if (auto st = sys.codexSetup(runCtx, paths, path, spec.mcpUrl); !st) {
    if (stopped()) return stoppedEvent();
    logLine(spec, "codex mcp add: " + st.error().text());
    return errorEvent(kInternal);
  }

  // A stored probe record for exactly this version stands for the sign-in check.
  const auto stored = probe ? probe->storedVersion() : std::nullopt;
  // Sign-in is checked only when no stored probe version matches this one.
  if (!stored || *stored != version) {
    auto r = runShort(runCtx.withTimeout(30s), sys.spawner(), path, {"login", "status"},
                      sys.childEnv(path, {home}), paths.work, "", nullptr);
    // A failed status command or a nonzero exit means logged out, unless the run was stopped
    // meanwhile.
    if (!r.err || r.code != 0) return stopped() ? stoppedEvent() : errorEvent(kCliLoggedOut);
  }

  // Checked after sign-in, so a logged-out CLI reports that even when no probe gate is configured.
  if (!probe) return errorEvent(kProbeFailed);
  const ProbeVerdict verdict = probe->ensure(runCtx, path, version, spec.runToken, spec.mcpUrl);
  if (stopped()) return stoppedEvent();
  if (!verdict.ok) return errorEvent(verdict.code.empty() ? kProbeFailed : verdict.code);

  const auto env = sys.childEnv(path, {home, "QUORBEL_RUN_TOKEN=" + spec.runToken});
  ImageFiles images;  // removed on every way out
  if (!spec.images.empty()) {
    auto written = writeImages(spec.images);
    if (!written) {
      logLine(spec, "사진 임시 파일: " + written.error().text());
      return errorEvent(kInternal);
    }
    images = std::move(*written);
  }

  std::string conversation = spec.sessionRef;
  // `first` limits the fresh-conversation retry to the first pass.
  for (bool first = true;; first = false) {
    CodexParser parser(spec.lang);
    PumpJob job = baseJob(*this, runCtx, run.stop, spec, sink, logFn);
    job.parser = &parser;
    job.cmd = Cmd{path,
                  codexArgs(conversation, spec.model, images.args(), paths.work, systemPrompt()),
                  env,
                  paths.work,
                  codexPrompt(spec.text, spec.images),
                  nullptr};
    PumpResult r = pump(job);

    if (first && !conversation.empty() && isInternal(r.final) &&
        holds(r.tail, "no rollout found")) {
      conversation.clear();  // the conversation is gone; start a new one once
      continue;
    }
    if (isInternal(r.final)) {
      // A recognised class replaces the internal error, with the tail's last line as detail and
      // the pump's usage kept.
      if (const auto cls = classifyCodex(r.tail); cls != kInternal) {
        Event e = failDetail(cls, lastLine(r.tail), spec.runToken);
        e.usage = r.final.usage;
        return e;
      }
    }
    return r.final;
  }
}

}  // namespace qb::agent
