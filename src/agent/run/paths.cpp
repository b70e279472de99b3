/*
 * Lays out the engines' folders and keeps their files current. Both writeIfChanged and
 * writeRunPrompt create files through createTemp, which opens a new, randomly named file
 * exclusively. replaceFile writes, syncs and renames such a file over its target, so readers see
 * either the old or the new content. Per-run prompt files are removed through removeRunPrompt,
 * either one at a time or by sweepRunPrompts over the whole prompt folder.
 */
#include "agent/run/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "agent/run/oserror.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "filemove/rename.hpp"

namespace qb::agent {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, std::string_view bytes) {
  if (auto wrote = base::writeAll(fd, bytes); !wrote) return fail(osError("write", wrote.error()));
  return {};
}

Status closeFd(base::UniqueFd& fd) {
  // release hands the descriptor over so that UniqueFd does not close it a second time; EINTR is
  // not reported as a failure.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(osError("close", errno));
  return {};
}

bool holds(const std::string& path, std::string_view bytes) {
  auto have = base::readFile(path, bytes.size());
  return have && *have == bytes;
}

// Writes a fresh temporary file beside `path` and renames it over `path`.
Status replaceFile(const std::string& path, std::string_view bytes) {
  // The temporary file sits in the target's own folder, named ".<name>.<random>", so the rename
  // below stays on one file system.
  auto tmp = createTemp(parentOf(path), "." + baseOf(path) + ".*");
  if (!tmp) return fail(tmp.error());
  Status st = writeAll(tmp->fd.get(), bytes);
  // The data is flushed before the rename, so the content is on disk before the target's name
  // moves to it.
  if (st && ::fsync(tmp->fd.get()) != 0) st = fail(osError("sync", errno));
  // fchmod sets exactly 0600, whatever the umask did to the mode given at creation.
  if (st && ::fchmod(tmp->fd.get(), kFileMode) != 0) st = fail(osError("chmod", errno));
  if (st) {
    st = closeFd(tmp->fd);
  } else {
    tmp->fd.reset();
  }
  if (st) st = filemove::rename(tmp->path, path);
  // On any failure the temporary file is unlinked, so no stray copy is left beside the target.
  if (!st) ::unlink(tmp->path.c_str());
  return st;
}

}  // namespace

Paths layout(std::string_view root) {
  const std::string r(root);
  return Paths{
      r, r + "/claude", r + "/codex", r + "/work", r + "/prompts/claude.md", r + "/mcp.json"};
}

Paths newPaths(std::string_view appDir) { return layout(std::string(appDir) + "/engines"); }

Status Paths::ensureDirs() const {
  for (const std::string& dir : {root, claude, codex, work, parentOf(prompt)}) {
    if (auto st = base::makeDirs(dir, kDirMode); !st) return st;
  }
  return {};
}

Status Paths::ensure(std::string_view mcpURL) const {
  if (auto st = ensureDirs(); !st) return st;
  if (auto st = writeIfChanged(prompt, systemPrompt()); !st) return st;
  return writeIfChanged(mcp, mcpConfig(mcpURL));
}

Status writeIfChanged(const std::string& path, std::string_view bytes) {
  if (holds(path, bytes)) return {};
  auto st = replaceFile(path, bytes);
  // When this writer's own replacement failed but another writer has already put the same bytes
  // there, the call still succeeds.
  if (st || holds(path, bytes)) return {};
  return st;
}

Result<TempFile> createTemp(const std::string& dir, std::string_view pattern) {
  const auto star = pattern.find('*');
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail =
      star == pattern.npos ? std::string_view() : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::string(head) + base::randomHex(8) + std::string(tail);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return TempFile{base::UniqueFd(fd), std::move(path)};
    // Only a name clash is retried, up to 100 times with a new random part each time; any other
    // error ends the call at once.
    if (errno != EEXIST) return fail(osError("create", errno));
  }
  return fail(osError("create", EEXIST));
}

Result<std::string> writeRunPrompt(std::string_view memo, const TempFileFn& tempFile,
                                   const Paths& paths) {
  const std::string dir = parentOf(paths.prompt);
  auto f = tempFile ? tempFile(dir, "run-*.md") : createTemp(dir, "run-*.md");
  if (!f) return fail(f.error());
  std::string_view prompt = systemPrompt();
  while (prompt.ends_with('\n')) prompt.remove_suffix(1);
  std::string text;
  text.reserve(prompt.size() + 2 + memo.size());
  text.append(prompt).append("\n\n").append(memo);
  Status st = writeAll(f->fd.get(), text);
  if (st) {
    st = closeFd(f->fd);
  } else {
    f->fd.reset();
  }
  if (!st) {
    // A half-written file must not carry the memo past this call.
    (void)removeRunPrompt(f->path);
    return fail(st.error());
  }
  return std::move(f->path);
}

Status removeRunPrompt(const std::string& path) {
  int last = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Five attempts with 20 ms pauses between them, so at most about 80 ms of waiting.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    last = errno;
  }
  return fail(osError("remove", last));
}

Status Paths::sweepRunPrompts() const {
  const std::string dir = parentOf(prompt);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    const Error e = osError("list", errno);
    // The message is rebuilt from errnoText so that the folder's path does not appear in it; the
    // sentinel keeps the error number.
    return fail(Error(errnoText(e), *e.kind()));
  }
  std::optional<Error> last;
  for (;;) {
    // errno is reset so that a null from readdir can be told apart: the end of the folder leaves
    // it at 0, while a read error sets it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) last = osError("list", errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (!name.starts_with("run-") || !name.ends_with(".md")) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow symbolic links; a file removed since it was listed is skipped without
    // an error.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) last = osError("stat", errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    // The sweep goes on after a failure and reports only the last error.
    if (auto r = removeRunPrompt(path); !r) last = r.error();
  }
  ::closedir(d);
  if (!last) return {};
  return fail(last->kind() ? Error(errnoText(*last), *last->kind()) : Error(errnoText(*last)));
}

std::string mcpConfig(std::string_view mcpURL) {
  // Serializing a boost::json::string yields the address as a quoted and escaped JSON string.
  const std::string url = boost::json::serialize(boost::json::string(mcpURL));
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"quorbel\": {\n"
         "      \"type\": \"http\",\n"
         "      \"url\": " +
         url +
         ",\n"
         "      \"headers\": {\n"
         "        \"Authorization\": \"Bearer ${QUORBEL_RUN_TOKEN}\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace qb::agent
