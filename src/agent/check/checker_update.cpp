// Engine self-updates, sign-outs and the hand-typed sign-in command.

#include "agent/check/checker.hpp"
#include "agent/run/runner.hpp"
#include "base/strings.hpp"

namespace qb::agent {
namespace {

// An update runs at most 300 s unless updateLimit is set, each sign-out runs at most 40 s, and an
// update's kept text is at most 2,048 bytes.
constexpr auto kDefaultUpdateLimit = std::chrono::seconds(300);
constexpr auto kLogoutLimit = std::chrono::seconds(40);
constexpr std::size_t kTailMax = 2048;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Skips leading continuation bytes, so a text cut inside a multi-byte character starts at the next
// whole one.
std::string_view fromCharStart(std::string_view s) {
  while (!s.empty() && continuation(s.front())) s.remove_prefix(1);
  return s;
}

std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

void logout(const Sys& sys, const Context& ctx, const std::string& engine,
            std::vector<std::string> args, const std::string& variable) {
  const std::string path = sys.find(engine);
  // A missing CLI leaves nothing to run. The sign-out's outcome is ignored either way.
  if (path.empty()) return;
  (void)runShort(ctx.withTimeout(kLogoutLimit), sys.spawner(), path, args,
                 sys.childEnv(path, {variable}), sys.home, "", nullptr);
}

}  // namespace

std::string updateTail(std::string_view out, std::string_view tail) {
  const std::string_view o = base::trimAsciiSpace(out);
  // The standard-error tail may begin mid-character, so it is realigned to a character start
  // before trimming.
  const std::string_view t = base::trimAsciiSpace(fromCharStart(tail));
  std::string joined(o);
  // The line feed is added only when both parts are non-empty.
  if (!o.empty() && !t.empty()) joined += '\n';
  joined += t;
  std::string_view kept = joined;
  // Keeps the last 2,048 bytes, then drops any partial character at the cut. With 3,000 joined
  // bytes, bytes 952 onward are kept, minus any continuation bytes at the start.
  if (kept.size() > kTailMax) kept = fromCharStart(kept.substr(kept.size() - kTailMax));
  return std::string(kept);
}

std::pair<std::string, Status> Checker::update(const Context& ctx, std::string_view engine) {
  // An unknown engine reports kUpdateFailed, not kUpdateNoCli.
  if (engine != "claude" && engine != "codex") return {"", fail(kUpdateFailed)};
  const std::string path = sys.find(engine);
  if (path.empty()) return {"", fail(kUpdateNoCli)};
  const auto limit = updateLimit >= std::chrono::nanoseconds(1) ? updateLimit : kDefaultUpdateLimit;
  auto r = runShort(ctx.withTimeout(limit), sys.spawner(), path, {"update"}, sys.childEnv(path, {}),
                    paths.work, "", nullptr);
  // Installers colour their output; the log gets it plain.
  std::string text = updateTail(engineText(r.out, {}), engineText(r.tail, {}));
  // Success needs both a completed run and exit code 0. A nonzero exit falls through to
  // kUpdateFailed.
  if (r.err && r.code == 0) return {std::move(text), {}};
  if (!r.err && r.err.error().is(kDeadlineExceeded))
    return {std::move(text), fail(kUpdateTimedOut)};
  // A cancellation of ctx is returned unchanged rather than being turned into kUpdateFailed.
  if (!r.err && r.err.error().is(kCancelled)) return {std::move(text), r.err};
  return {std::move(text), fail(kUpdateFailed)};
}

std::string loginCommand(Os os, std::string_view engine, const Paths& paths) {
  const bool codex = engine == "codex";
  const std::string_view variable = codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
  const std::string& folder = codex ? paths.codex : paths.claude;
  const std::string_view command = codex ? "codex login" : "claude auth login";
  // PowerShell single-quoted text doubles an embedded quote, so folder a'b becomes 'a''b'. $env:
  // sets the variable for the rest of the session, not only for this command.
  if (os == Os::kWindows) {
    return "$env:" + std::string(variable) + "='" + replaceAll(folder, '\'', "''") + "'; " +
           std::string(command);
  }
  // Inside POSIX single quotes nothing can be escaped, so each quote closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'. The prefix assignment applies to this one
  // command only.
  return std::string(variable) + "='" + replaceAll(folder, '\'', "'\\''") + "' " +
         std::string(command);
}

void logoutClaude(const Sys& sys, const Context& ctx, const Paths& paths) {
  logout(sys, ctx, "claude", {"auth", "logout"}, "CLAUDE_CONFIG_DIR=" + paths.claude);
}

void logoutCodex(const Sys& sys, const Context& ctx, const Paths& paths) {
  logout(sys, ctx, "codex", {"logout"}, "CODEX_HOME=" + paths.codex);
}

void logoutBoth(const Sys& sys, const Context& ctx, const Paths& paths) {
  // Runs Claude first, then Codex, each under its own 40 s deadline.
  logoutClaude(sys, ctx, paths);
  logoutCodex(sys, ctx, paths);
}

}  // namespace qb::agent
