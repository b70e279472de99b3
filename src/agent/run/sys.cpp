/*
 * Decides where engine executables are looked for, what environment a started engine gets, and
 * runs short commands such as a version probe with a bounded read. searchDirs builds the folder
 * list from PATH plus per-user and fixed install folders, with nvm's Node versions newest first;
 * find and childEnv both build on it, so a change there moves both the lookup and the child's
 * PATH. Environment and file access go through the optional platform object, which reads as empty
 * when absent. runShort spawns through the given SpawnFn, reads at most kShortMax bytes of
 * standard output, and reports start, cancellation and wait failures in ShortResult.
 */
#include "agent/run/sys.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "platform/look_path.hpp"

namespace qb::agent {
namespace {

// The vendors' credential and provider switches: passed on although their names would be
// stripped.
constexpr std::array<std::string_view, 18> kKept = {
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_SKIP_BEDROCK_AUTH",
    "CLAUDE_CODE_SKIP_VERTEX_AUTH",
    "CLAUDE_CODE_SKIP_FOUNDRY_AUTH",
    "CLAUDE_CODE_SKIP_MANTLE_AUTH",
    "CLAUDE_CODE_SKIP_ANTHROPIC_AWS_AUTH",
    "CLAUDE_CODE_SKIP_AWS_CRED_CACHE",
    "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN",
    "CODEX_CA_CERTIFICATE",
};

// ASCII upper-casing through unsigned char, so bytes above 0x7F never reach toupper as negative
// values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The engines' own settings (their folders, the nested-session marker, our run token, PATH)
// are set by the app, never inherited from the user's shell.
bool stripped(std::string_view name) {
  // Compared upper-cased, so a name in any case, such as "Path" or "codex_home", is still caught;
  // kKept is checked first, so its entries escape the prefix rule below.
  const std::string n = upper(name);
  if (std::find(kKept.begin(), kKept.end(), n) != kKept.end()) return false;
  return n.starts_with("CLAUDE_") || n.starts_with("CODEX_") || n == "CLAUDECODE" ||
         n == "QUORBEL_RUN_TOKEN" || n == "PATH";
}

bool windows(Os os) { return os == Os::kWindows; }

bool isSep(Os os, char c) { return platform::isPathSeparator(os, c); }

// The folder part of a path; "." when it has none.
std::string dirOf(Os os, std::string_view path) {
  // Walks back to just past the last separator: for "/usr/bin/tool", i stops at 9, end moves back
  // over the '/' to 8, and "/usr/bin" is returned.
  std::size_t i = path.size();
  while (i > 0 && !isSep(os, path[i - 1])) --i;
  if (i == 0) return ".";
  std::size_t end = i - 1;
  while (end > 0 && isSep(os, path[end - 1])) --end;    // "a//b" → "a"
  if (end == 0) return std::string(path.substr(0, 1));  // "/claude" → "/"
  // The separator is kept because "C:" alone names the drive's current folder rather than its
  // root.
  if (windows(os) && end == 2 && path[1] == ':')
    return std::string(path.substr(0, 3));  // "C:\x" → "C:\"
  return std::string(path.substr(0, end));
}

// nvm keeps one folder per Node version ("v20.11.1"); the newest comes first.
std::vector<long long> versionKey(std::string_view name) {
  // Splits on dots into numbers; a piece that is empty or not all digits counts as 0, so
  // "v20.11.1" gives {20,11,1} and "v18.x" gives {18,0}.
  if (name.starts_with('v')) name.remove_prefix(1);
  std::vector<long long> key;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(name.find('.', start), name.size());
    const std::string_view piece = name.substr(start, end - start);
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) v = 0;
    key.push_back(v);
    if (end == name.size()) break;
    start = end + 1;
  }
  return key;
}

// Larger keys sort first, compared piece by piece; when one key is a prefix of the other the
// longer comes first, so {20,11,1} precedes {20,11}. Equal keys give false both ways, as
// stable_sort needs.
bool numericDesc(const std::vector<long long>& a, const std::vector<long long>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

std::vector<std::string> nvmBins(const std::string& home) {
  const std::string root = home + "/.nvm/versions/node";
  std::vector<std::string> names;
  // A missing or unreadable folder gives no entries; only versions with a bin subfolder that stat
  // succeeds on are kept.
  if (DIR* d = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::stat((root + "/" + name + "/bin").c_str(), &st) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  // Sorting by name first and then stable-sorting by key puts equal keys, such as "v1.0" and
  // "v1.00" or unparsable names, in name order, so the result does not depend on readdir's order.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::vector<long long>, std::string>> keyed;
  for (auto& n : names) keyed.emplace_back(versionKey(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return numericDesc(a.first, b.first); });
  std::vector<std::string> out;
  for (const auto& [key, name] : keyed) out.push_back(root + "/" + name + "/bin");
  return out;
}

}  // namespace

// Without a platform object every lookup is empty, so searchDirs then holds only fixed and
// home-based folders.
std::string Sys::getenv(std::string_view name) const {
  return platform ? platform->getenv(name) : std::string();
}

std::vector<std::string> Sys::environ() const {
  return platform ? platform->environ() : std::vector<std::string>{};
}

std::optional<FileInfo> Sys::stat(const std::string& path) const {
  return platform ? platform->stat(path) : std::nullopt;
}

std::vector<std::string> Sys::searchDirs() const {
  const auto env = [this](std::string_view name) { return getenv(name); };
  // PATH comes first, so a folder on the user's PATH is searched before any installer folder.
  std::vector<std::string> dirs = platform::splitPathList(os, env("PATH"));
  // A folder below an unknown base would be relative to wherever the app runs; skip it.
  const auto add = [&](const std::string& base, std::string_view rest) {
    if (!base.empty()) dirs.push_back(platform::joinPath(os, base, rest));
  };
  // The Windows branch returns early: it adds no fixed system folders and no nvm versions.
  if (windows(os)) {
    const std::string appData = env("APPDATA"), local = env("LOCALAPPDATA");
    add(home, ".local\\bin");
    add(appData, "npm");
    add(local, "pnpm");
    add(local, "Microsoft\\WinGet\\Links");
    add(home, ".bun\\bin");
    add(home, ".volta\\bin");
    return dirs;
  }
  add(home, ".local/bin");
  add(home, ".claude/local");
  // These fixed folders are added even when home is empty.
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  for (std::string_view rest : {".npm-global/bin", ".bun/bin", ".volta/bin", ".asdf/shims",
                                ".local/share/mise/shims", "Library/pnpm", ".local/share/pnpm"}) {
    add(home, rest);
  }
  // nvm's bin folders come last, newest version first.
  if (!home.empty()) {
    for (auto& bin : nvmBins(home)) dirs.push_back(std::move(bin));
  }
  return dirs;
}

std::string Sys::find(std::string_view name) const {
  std::vector<std::string> candidates;
  // On Windows only the three extensions are tried, in this order, and never the bare name;
  // elsewhere only the bare name is tried.
  if (windows(os)) {
    for (std::string_view ext : {".exe", ".cmd", ".bat"})
      candidates.push_back(std::string(name) + std::string(ext));
  } else {
    candidates.emplace_back(name);
  }
  return platform::lookPath(os, searchDirs(), candidates, [this](const std::string& path) {
    const auto info = stat(path);
    // A candidate counts when it exists, is not a folder and, except on Windows, has any execute
    // bit for owner, group or other.
    return info && !info->dir && (windows(os) || (info->mode & 0111) != 0);
  });
}

std::vector<std::string> Sys::childEnv(std::string_view exe,
                                       const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  // Entries without '=' or with an empty name are dropped; the app's own PATH is always stripped
  // and rebuilt below.
  for (auto& entry : environ()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (stripped(std::string_view(entry).substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  // The executable's folder goes first, so programs beside it are found before any other; a folder
  // already added, for example one also on PATH, is kept only at its first place.
  std::vector<std::string> dirs{dirOf(os, exe)};
  for (auto& d : searchDirs()) dirs.push_back(std::move(d));
  std::unordered_set<std::string> seen;
  std::string path;
  for (const auto& d : dirs) {
    if (!seen.insert(d).second) continue;
    if (!path.empty()) path += platform::pathListSeparator(os);
    path += d;
  }
  out.push_back("PATH=" + path);
  // extra is appended last and not filtered, so its entries are exempt from stripping.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string Sys::version(const Context& ctx, const std::string& path,
                         const std::vector<std::string>& extra) const {
  const Context limited = ctx.withTimeout(std::chrono::seconds(30));
  // Runs in the home folder with no standard input, under the same environment an engine run would
  // get.
  auto r =
      runShort(limited, spawner(), path, {"--version"}, childEnv(path, extra), home, "", nullptr);
  if (!r.err || r.code != 0) return {};
  return parseVersion(r.out);
}

SpawnFn Sys::spawner() const {
  if (spawn) return spawn;
  return [](const Cmd& c) { return agent::spawn(c); };
}

ShortResult runShort(const Context& ctx, const SpawnFn& spawn, const std::string& path,
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& dir, const std::string& stdinText,
                     std::shared_ptr<InputStream> input) {
  ShortResult r;
  auto started = spawn(Cmd{path, args, env, dir, stdinText, std::move(input)});
  if (!started) {
    r.code = -1;
    r.err = fail(started.error());
    return r;
  }
  Proc& proc = **started;
  {
    // The deadline or a cancellation ends the whole process group; the reads below then see
    // the end of the output.
    Subscription watch = ctx.onDone([&proc] { (void)proc.kill(); });
    // Reads in 64 KiB chunks, each capped so the total never exceeds kShortMax (1 MiB); a read
    // error or the end of output ends the loop.
    std::string buf(64 * 1024, '\0');
    while (r.out.size() < kShortMax) {
      const std::size_t want = std::min(buf.size(), kShortMax - r.out.size());
      // Reads use the background context so they are not cut short themselves; only the kill from
      // the subscription above ends them.
      auto n = proc.read(std::span<char>(buf.data(), want), Context::background());
      if (!n || *n == 0) break;
      r.out.append(buf.data(), *n);
    }
    // What lies beyond the limit is not read; the child gets EPIPE instead of blocking.
    if (r.out.size() >= kShortMax) proc.closeStdout();
    auto st = proc.wait(Context::background());
    // Dropped once the process is reaped, so ctx ending afterwards no longer reaches proc.
    watch.reset();
    r.tail = proc.stderrTail();
    // ctx is checked first: a killed process also ends with a status, which must be reported as
    // the cancellation or deadline rather than as an exit code.
    if (auto cerr = ctx.err()) {
      r.code = -1;
      r.err = fail(*cerr);
    } else if (!st) {
      r.code = -1;
      r.err = fail(st.error());
    } else {
      // Success maps to 0; any other status keeps the process's own code.
      r.code = st->success() ? 0 : st->code;
    }
  }
  return r;
}

std::string parseVersion(std::string_view out) {
  std::size_t i = 0;
  // Fields are runs of printable ASCII: a version is stored and compared as text, so a stray
  // byte of another encoding after it must not become part of it.
  const auto space = [](char c) { return c < '!' || c > '~'; };
  // For "tool 1.2.3 (build)" the fields are "tool", "1.2.3" and "(build)", and "1.2.3" is
  // returned; "v1.2" is skipped because it starts with a letter, and "10" because it has no dot.
  while (i < out.size()) {
    while (i < out.size() && space(out[i])) ++i;
    std::size_t j = i;
    while (j < out.size() && !space(out[j])) ++j;
    const std::string_view field = out.substr(i, j - i);
    if (field.size() > 2 && field[0] >= '0' && field[0] <= '9' && field.find('.') != field.npos) {
      return std::string(field);
    }
    i = j;
  }
  return {};
}

}  // namespace qb::agent
