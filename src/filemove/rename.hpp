#pragma once
// A replacing rename. On Windows another process (a virus scanner, the indexer) may hold the
// target for a moment, so the move is retried briefly there.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::filemove {

Status rename(const std::string& from, const std::string& to);

// The rule behind Rename, chosen by `os`. `tryRename` returns 0 on success, else an error code;
// `sourceMissing` tells whether that code means the source does not exist.
struct RenameOps {
  std::function<int(const std::string&, const std::string&)> tryRename;
  std::function<bool(int)> sourceMissing;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::string(int)> describe;
};
Status renameWith(Os os, const RenameOps& ops, const std::string& from, const std::string& to);

}  // namespace qb::filemove
