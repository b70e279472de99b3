#pragma once
// A log file that never grows past a cap: once it holds more than `cap` bytes, everything but
// the last `keep` bytes is cut from its front. Positions are absolute (byte n of everything
// ever written), so a reader that keeps its position across trims learns how much it missed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "terminal/writer.hpp"

namespace qb::terminal {

struct LogLimits {
  std::uint64_t cap = 5 * 1024 * 1024;   // trim when the file holds more than this
  std::uint64_t keep = 4 * 1024 * 1024;  // bytes left after a trim
};

// Reads of more than this are shortened to head, marker and tail.
inline constexpr std::uint64_t kReadHead = 8192;
inline constexpr std::uint64_t kReadTail = 16384;

class CapLog final : public Writer {
 public:
  struct Read {
    std::string text;
    std::uint64_t next = 0;  // the position to ask from next time
    bool truncated = false;
  };

  // Writes never fail towards the writer: the first error sticks and later chunks are dropped.
  void write(std::string_view chunk) override;
  // New output since `position`. Unless `raw`, a UTF-8 character whose last bytes have not
  // arrived yet is held back for the next read.
  Read readSince(std::uint64_t position, bool raw);
  // Closes the file once; later reads open it again by path.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t size() const;
  std::uint64_t dropped() const;
  // The first write or trim error, if any.
  std::optional<Error> writeError() const;
  // Bytes of memory the log holds beyond the object itself (its scratch buffer).
  std::size_t scratchBytes() const;

  CapLog(base::UniqueFd fd, std::string path, LogLimits limits);

 private:
  bool trim();  // with mu_ held
  Read readLocked(std::uint64_t position, bool raw);

  mutable std::mutex mu_;
  base::UniqueFd fd_;
  std::string path_;
  LogLimits limits_;
  std::uint64_t size_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<Error> err_;
  std::unique_ptr<char[]> scratch_;  // 64 KiB, made on the first trim
};

// Makes `folder` (0700) and opens `<folder>/<name>.log` read-write, created or emptied, 0600.
Result<std::shared_ptr<CapLog>> createLog(const std::string& folder, const std::string& name,
                                          LogLimits limits = {});

}  // namespace qb::terminal
