#pragma once
// The chat folder: one file per chat, `<id>.json`, owner-only. Writes go to `<id>.json.tmp`
// and are renamed over the file, so a chat file is always either the old chat or the new
// one, whatever moment the process dies at.

#include <string>
#include <vector>

#include "appchat/records.hpp"
#include "base/error.hpp"

namespace qb::appchat {

// A chat id that does not fit the chat id pattern (and so cannot name a file).
inline constexpr Sentinel kBadChatID{"bad chat id"};

// Largest chat file read. A chat holds at most 4,194,304 UTF-16 units of text; even written
// fully escaped that stays well below this.
inline constexpr std::size_t kMaxChatFile = 64u << 20;

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& id) const { return dir_ + "/" + id + ".json"; }

  // kBadChatID, a read error, or kBrokenChat (not a chat, or its id is not the file's).
  // `have` comes back clamped to the items.
  Result<Chat> load(const std::string& id) const;
  // Creates the folder (0700) when missing; the file gets 0600.
  Status save(const Chat& c) const;
  // A missing file is success.
  Status remove(const std::string& id) const;
  // Whether a file of that chat exists (readable or not).
  bool exists(const std::string& id) const;
  // The ids of every `<id>.json` file with a valid id that is not a folder, in order; an
  // unreadable folder gives none. Chats are then loaded one at a time, so a folder of large
  // chats is never held in memory at once.
  std::vector<std::string> ids() const;

 private:
  std::string dir_;
};

}  // namespace qb::appchat
