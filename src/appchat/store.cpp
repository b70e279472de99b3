/*
 * Keeps each chat as one file named by its id inside a single folder. Every call that builds a
 * path first checks the id against the chat id pattern, so no path character can reach the file
 * name. Reading goes through decodeChat and then checks the id inside the file against the name.
 * Writing encodes with encodeChat and replaces the file through a temporary. ids() only lists
 * names; callers load the chats one by one.
 */
#include "appchat/store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "appchat/patterns.hpp"
#include "base/files.hpp"

namespace qb::appchat {
namespace {

constexpr std::string_view kExt = ".json";

// An empty Status is success; any id the pattern rejects gives kBadChatID before a path is built.
Status checkID(const std::string& id) {
  if (!isChatID(id)) return fail(kBadChatID);
  return {};
}

}  // namespace

Result<Chat> Store::load(const std::string& id) const {
  if (auto st = checkID(id); !st) return fail(st.error());
  // Files larger than kMaxChatFile are refused by the read itself, so a huge file never reaches
  // the JSON parser.
  auto text = base::readFile(path(id), kMaxChatFile);
  if (!text) return fail(text.error());
  auto c = decodeChat(*text);
  if (!c) return fail(c.error());
  // A valid chat copied under another file name is treated as broken rather than loaded under the
  // wrong id.
  if (c->id != id) return fail(kBrokenChat);
  // For example, have 7 with 5 items becomes 5 and a negative have becomes 0, so pending() and the
  // upload's starting index stay within the items.
  c->have = std::clamp<std::int64_t>(c->have, 0, static_cast<std::int64_t>(c->items.size()));
  return c;
}

Status Store::save(const Chat& c) const {
  if (auto st = checkID(c.id); !st) return st;
  if (auto st = base::makeDirs(dir_, 0700); !st) return st;
  // Written in full and flushed under `<id>.json.tmp`, then renamed over the file; on any
  // failure the temporary is removed and the old file stays as it was.
  const std::string target = path(c.id);
  return base::writeAtomic(target, encodeChat(c), 0600, target + ".tmp");
}

Status Store::remove(const std::string& id) const {
  if (auto st = checkID(id); !st) return st;
  // ENOENT is ignored, so removing the same chat twice succeeds both times.
  if (::unlink(path(id).c_str()) != 0 && errno != ENOENT)
    return fail(base::errnoError("unlink", path(id)));
  return {};
}

bool Store::exists(const std::string& id) const {
  struct stat info {};
  // The id check runs first and short-circuits. lstat does not follow links, so a dangling symlink
  // still counts as existing.
  return isChatID(id) && ::lstat(path(id).c_str(), &info) == 0;
}

std::vector<std::string> Store::ids() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kExt)) continue;
    // A name of just ".json" gives an empty id, which the pattern rejects. Temporaries end in
    // ".json.tmp" and were already skipped.
    std::string id(name.substr(0, name.size() - kExt.size()));
    if (!isChatID(id)) continue;
    struct stat info {};
    // stat follows links, so a link to a folder or a dangling link is left out.
    if (::stat(path(id).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    out.push_back(std::move(id));
  }
  ::closedir(d);
  // readdir gives no set order; sorting makes the list the same on every call.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::appchat
