// The row buttons and the browser sign-in with its watcher.

#include <cstdio>
#include <thread>

#include "agent/check/checker.hpp"
#include "base/durations.hpp"
#include "consts/consts.hpp"

namespace qb::agent {
namespace {

// Upper bound for the whole sign-in command, browser flow included. login() derives its context
// from it.
constexpr auto kLoginLimit = std::chrono::seconds(600);
// Each status check that watchLogin runs while a sign-in is pending gets at most this long.
constexpr auto kCheckLimit = std::chrono::seconds(10);
// These are the fallbacks used when loginPoll or loginGrace is zero or less.
constexpr auto kDefaultPoll = std::chrono::seconds(2);
constexpr auto kDefaultGrace = std::chrono::seconds(15);

using Clock = std::chrono::steady_clock;

// A text in double quotes with quote, backslash and control characters escaped.
std::string quoted(std::string_view s) {
  // Bytes 0x80 and above pass through unchanged. Newline, carriage return and tab get short
  // escapes, and the other control bytes become \xNN: byte 0x01 gives \x01 and DEL gives \x7f.
  std::string q = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
          q += hex;
        } else {
          q += ch;
        }
    }
  }
  return q + "\"";
}

}  // namespace

std::string shortDuration(std::chrono::nanoseconds d) {
  // Adding half a second before truncating rounds the count half away from zero. For example, 64.5
  // s gives 65 s, shown as 1m5s, and 499 ms gives 0s.
  long long s =
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  // duration_cast truncates toward zero, so a negative duration is rounded on its magnitude and
  // then negated: -1.6 s gives -2 s, shown as -2s.
  if (d < std::chrono::nanoseconds(0))
    s = -std::chrono::duration_cast<std::chrono::seconds>(-d + std::chrono::milliseconds(500))
             .count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  // When there are hours, minutes are shown even if they are zero: 3605 s gives 1h0m5s.
  const long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

Checker::~Checker() { stopLogins(); }

void Checker::logLine(std::string_view text) const {
  if (log) log(text);
}

bool Checker::loggingIn(std::string_view engine) const {
  std::lock_guard hold(mu_);
  return logins_.find(engine) != logins_.end();
}

void Checker::stopLogins() {
  // The contexts are copied under mu_ and cancelled only after it is released, so no cancellation
  // runs while the lock is held. The sign-ins are cancelled, not waited for.
  std::vector<Context> running;
  {
    std::lock_guard hold(mu_);
    for (const auto& [engine, run] : logins_) running.push_back(run.ctx);
  }
  for (const Context& c : running) c.cancel();
}

Status Checker::fix(const Context& ctx, std::string_view button, const std::string& mcpURL) {
  // The engine is the part before the first underscore, or the whole button when there is none. A
  // known engine with an unknown suffix, such as claude_foo, passes this check and fails at the
  // end.
  const std::string_view engine = button.substr(0, button.find('_'));
  if (!knownEngine(engine)) return fail("쓰지 않는 엔진 " + quoted(engine));
  if (button == "claude_login")
    return login(ctx, "claude", {"auth", "login"}, "CLAUDE_CONFIG_DIR=" + paths.claude);
  if (button == "codex_login") {
    // Drops the cached Codex model list so the next measurement asks the app server again instead
    // of reusing a list up to 600 s old.
    clearCodexCache();
    return login(ctx, "codex", {"login"}, "CODEX_HOME=" + paths.codex);
  }
  if (button == "codex_probe") {
    const std::string path = sys.find("codex");
    if (path.empty()) return fail("codex 를 못 찾음");
    const std::string version = sys.version(ctx, path, {"CODEX_HOME=" + paths.codex});
    // The verdict shows in the next measurement; the button itself has done its part.
    if (probe) (void)probe->rerun(ctx, path, version, "", mcpURL);
    return {};
  }
  if (button == "claude_install" || button == "codex_install") {
    if (!open) return fail("브라우저를 열 수 없음");
    return open(std::string(button == "claude_install" ? consts::kClaudeSetupPage
                                                       : consts::kCodexSetupPage));
  }
  return fail("모르는 단추 " + quoted(button));
}

Status Checker::login(const Context& ctx, const std::string& engine,
                      const std::vector<std::string>& args, const std::string& variable) {
  const std::string path = sys.find(engine);
  if (path.empty()) return fail(engine + " 를 못 찾음");
  if (auto st = paths.ensureDirs(); !st) return st;

  // Cancelling ctx, a newer sign-in for the same engine, stopLogins and the watcher all end the
  // command through this context.
  const Context signIn = ctx.withTimeout(kLoginLimit);
  std::optional<Context> older;
  std::uint64_t id = 0;
  {
    std::lock_guard hold(mu_);
    // Each sign-in gets a fresh id and replaces any entry for the same engine. The older one is
    // cancelled once the lock has been released.
    id = ++nextLogin_;
    if (auto it = logins_.find(engine); it != logins_.end()) older = it->second.ctx;
    logins_[engine] = LoginRun{id, signIn};
  }
  if (older) older->cancel();
  const auto start = Clock::now();
  // Never the console: the CLI must not wait for keys nobody types.
  auto input = std::make_shared<InputPipe>();
  // Runs on every return. It closes the command's input and removes the registry entry only while
  // the entry still carries this id, so a newer sign-in that replaced it stays registered.
  struct Cleanup {
    Checker* self;
    const std::string& engine;
    std::uint64_t id;
    std::shared_ptr<InputPipe> input;
    ~Cleanup() {
      input->close();
      std::lock_guard hold(self->mu_);
      if (auto it = self->logins_.find(engine); it != self->logins_.end() && it->second.id == id)
        self->logins_.erase(it);
    }
  } cleanup{this, engine, id, input};
  logLine(engine + " 로그인 시작");

  const Context watch = signIn.withCancel();
  bool confirmed = false;
  std::jthread watcher;
  // Without onLoggedIn no watcher runs, and the outcome comes from the command alone.
  if (onLoggedIn) {
    watcher = std::jthread([&] { confirmed = watchLogin(watch, signIn, engine, variable); });
  }
  auto r = runShort(signIn, sys.spawner(), path, args, sys.childEnv(path, {variable}), paths.work,
                    "", input);
  // Stops the watcher once the command has ended. confirmed is read only after the join, so the
  // watcher's write to it has finished.
  watch.cancel();
  if (watcher.joinable()) watcher.join();

  const std::string took = shortDuration(Clock::now() - start);
  // A confirmed sign-in counts as success even though the watcher cancelled the command itself.
  if (confirmed) {
    logLine(engine + " 로그인 됨 · 끝나지 않은 명령을 끔 (" + took + ")");
    return {};
  }
  // r.err is false when the command did not run to an exit, for instance on the 600 s deadline or
  // a cancellation. That error is returned as it is.
  if (!r.err) {
    logLine(engine + " 로그인 멈춤 (" + took + "): " + r.err.error().text());
    return r.err;
  }
  logLine(engine + " 로그인 명령 끝 · 종료 코드 " + std::to_string(r.code) + " (" + took + ")");
  if (r.code == 0) return {};
  return fail(engine + " 로그인 종료 코드 " + std::to_string(r.code));
}

bool Checker::watchLogin(const Context& watch, const Context& signIn, const std::string& engine,
                         const std::string& variable) {
  const std::string path = sys.find(engine);
  if (path.empty()) return false;
  // The status commands get the same folder variable as the sign-in. Codex is judged by its exit
  // code, Claude by claudeSignedIn.
  const std::vector<std::string> args = engine == "codex"
                                            ? std::vector<std::string>{"login", "status"}
                                            : std::vector<std::string>{"auth", "status"};
  const auto poll = base::orDefault(loginPoll, kDefaultPoll);
  // Whether a check told anything yet: a sign-in that was already in place cannot be told
  // apart from one completed now, so only a change from signed out counts.
  bool seenOut = false;
  // A check that fails to run leaves seenOut unchanged and is retried after the poll interval.
  for (;;) {
    auto r = runShort(watch.withTimeout(kCheckLimit), sys.spawner(), path, args,
                      sys.childEnv(path, {variable}), sys.home, "", nullptr);
    if (r.err) {
      const bool in = engine == "codex" ? r.code == 0 : claudeSignedIn(r.out, r.code);
      // If the first conclusive check already shows signed in, the watcher gives up. The command
      // is then left to end by itself or at its deadline.
      if (in && !seenOut) return false;
      if (in) {
        logLine(engine + " 로그인 됨 (명령이 끝나기 전)");
        onLoggedIn(engine);
        // The CLI gets the grace period to finish on its own. If watch ends meanwhile because the
        // command exited, nothing is cancelled and false is returned.
        if (watch.waitFor(base::orDefault(loginGrace, kDefaultGrace))) return false;
        // Ends the CLI, which still waits in its browser flow.
        signIn.cancel();
        return true;
      }
      seenOut = true;
    }
    // The loop ends when the wait reports that watch has ended, for example after login() cancels
    // it.
    if (watch.waitFor(poll)) return false;
  }
}

}  // namespace qb::agent
