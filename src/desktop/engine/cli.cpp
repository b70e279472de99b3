/*
 * Runs engine commands as short-lived child processes and reads their JSON answers to open and end
 * engine sessions. runCliFor is the common path: it spawns the child with null stdin, reads stdout
 * under one deadline with a 4 MiB cap, then waits for the exit. openSession and endSession build
 * on it. staleSessions scans the engine home's sessions folder for sessions never ended, so the
 * caller can end them.
 */
#include "desktop/engine/cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <filesystem>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"
#include "desktop/engine/mcp.hpp"

namespace qb::desktop {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The commands print a small JSON object; anything far larger is not an answer.
constexpr std::size_t kMaxOutput = 4u << 20;
// session.json is a few hundred bytes.
constexpr std::size_t kMaxSessionFile = 64u << 10;

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string describeTimeout(std::chrono::milliseconds timeout) {
  return "timed out after " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

Result<std::string> runCliFor(std::chrono::milliseconds timeout, const std::string& path,
                              const std::string& dir, const std::vector<std::string>& env,
                              const std::vector<std::string>& args) {
  base::SpawnSpec spec;
  spec.path = path;
  spec.args = args;
  spec.env = env;
  spec.dir = engineWorkDir(dir);
  spec.stdinMode = base::StdinMode::kNull;
  spec.stderrMode = base::StderrMode::kTail;
  spec.drain = kEngineOutputDrain;
  auto proc = base::Process::spawn(spec);
  if (!proc) return fail(proc.error());

  // One context covers both the read loop and the wait, so the timeout bounds the whole run, not
  // each read.
  const Context ctx = Context::background().withTimeout(timeout);
  std::string out;
  std::array<char, 16384> buf{};
  bool tooLong = false;
  for (;;) {
    auto n = proc->read(buf, ctx);
    if (!n) break;  // the deadline: handled below
    if (*n == 0) break;
    // Past the cap, the loop keeps reading to end of output but discards it, and the run fails
    // only after the exit. For example, 4190000 bytes plus a 16384-byte chunk gives 4206384, over
    // 4194304, so that chunk is dropped too.
    if (out.size() + *n > kMaxOutput) tooLong = true;
    if (!tooLong) out.append(buf.data(), *n);
  }
  auto status = proc->wait(ctx);
  if (!status) {
    // After the kill, the wait has no deadline, so the child is reaped before returning.
    proc->kill();
    (void)proc->wait();
    return fail(describeTimeout(timeout));
  }
  // A failing exit is reported ahead of output that was too long.
  if (!status->success()) return fail(status->describe());
  if (tooLong) return fail("output too long");
  return out;
}

bool validSessionId(std::string_view id) {
  // The first character must be a letter or digit, so ids such as ".." or "-x" are refused.
  // "a.b-1" passes; "" and ".hidden" do not.
  if (id.empty() || id.size() > 128 || !idChar(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return idChar(c) || c == '_' || c == '.' || c == '-'; });
}

std::optional<std::string> decodeSessionStart(std::string_view answer) {
  json::error_code ec;
  const json::value v = json::parse(answer, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
  base::JsonFields f;
  const bool ok = f.boolean(o, "ok");
  std::string id(f.str(f.obj(o, "data"), "session_id"));
  // The id must also pass validSessionId, because it is later passed back as a command argument.
  if (!f.ok || !ok || !validSessionId(id)) return std::nullopt;
  return id;
}

bool openSessionFile(std::string_view name, std::string_view text) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) return false;
  base::JsonFields f;
  const std::string_view id = f.str(o, "id");
  const std::string_view endedAt = f.str(o, "ended_at");
  // The id must equal the folder name, so a session.json copied into another folder does not
  // count. Any non-empty ended_at marks the session finished.
  return f.ok && id == name && endedAt.empty();
}

Result<std::string> openSession(const std::string& path, const std::string& dir,
                                const std::vector<std::string>& env) {
  auto out = runCliFor(kSessionCommandTimeout, path, dir, env,
                       {"session", "start", "--cursor", "--no-trace"});
  if (!out) return fail(out.error());
  auto parsed = decodeSessionStart(*out);
  if (!parsed) return fail("unreadable session start answer");
  const std::string id = *parsed;
  (void)runCliFor(kSessionCommandTimeout, path, dir, env,
                  {"cursor-overlay", "enable", "--fill", "#80f1d2", "--rim", "#0f6b3a", "--accent",
                   "#0f6b3a", "--session", id});
  return id;
}

Status endSession(const std::string& path, const std::string& dir,
                  const std::vector<std::string>& env, const std::string& id) {
  auto out = runCliFor(kSessionCommandTimeout, path, dir, env, {"session", "end", "--session", id});
  if (!out) return fail(out.error());
  return {};
}

std::vector<std::string> staleSessions(const std::string& home) {
  std::vector<std::string> ids;
  if (home.empty()) return ids;
  std::error_code ec;
  // Iteration stops at the first error, including a missing sessions folder, and keeps whatever
  // was found so far.
  for (fs::directory_iterator it(fs::path(home) / "sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the engine's own folders: a link could make the app read, and end, anything.
    std::error_code typeEc;
    // Errors from the type queries make them return false, so an entry whose type cannot be read
    // is skipped.
    if (!validSessionId(name) || it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
    auto text = base::readFile((it->path() / "session.json").string(), kMaxSessionFile);
    if (!text) continue;
    if (openSessionFile(name, *text)) ids.push_back(name);
  }
  // Sorted, so the result does not depend on directory order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qb::desktop
