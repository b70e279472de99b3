#include "terminal/caplog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "terminal/cutjoin.hpp"

namespace qb::terminal {
namespace {

constexpr std::size_t kScratch = 64 * 1024;

Status writeAt(int fd, const char* data, std::size_t n, std::uint64_t off,
               const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError("write", path));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Up to `n` bytes at `off`; a failing read yields what was read before it.
std::string readAt(int fd, std::uint64_t n, std::uint64_t off) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

CapLog::CapLog(base::UniqueFd fd, std::string path, LogLimits limits)
    : fd_(std::move(fd)), path_(std::move(path)), limits_(limits) {}

void CapLog::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (err_ || !fd_ || chunk.empty()) return;
  if (auto st = writeAt(fd_.get(), chunk.data(), chunk.size(), size_, path_); !st) {
    err_ = st.error();
    return;
  }
  size_ += chunk.size();
  if (size_ > limits_.cap) trim();
}

// Moves the last `keep` bytes to the front. Costs a copy of `keep` bytes every
// (cap - keep) bytes written, which is what keeps the file bounded without a ring format
// that outside readers (people opening the log) would not understand.
bool CapLog::trim() {
  const std::uint64_t keep = std::min(limits_.keep, size_);
  const std::uint64_t from = size_ - keep;
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
  for (std::uint64_t done = 0; done < keep;) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScratch, keep - done));
    std::size_t got = 0;
    while (got < piece) {
      const ssize_t r = ::pread(fd_.get(), scratch_.get() + got, piece - got,
                                static_cast<off_t>(from + done + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err_ = r == 0 ? Error("trim " + path_ + ": file shorter than expected")
                      : base::errnoError("trim", path_);
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    if (auto st = writeAt(fd_.get(), scratch_.get(), piece, done, path_); !st) {
      err_ = st.error();
      return false;
    }
    done += piece;
  }
  if (::ftruncate(fd_.get(), static_cast<off_t>(keep)) != 0) {
    err_ = base::errnoError("truncate", path_);
    return false;
  }
  dropped_ += from;
  size_ = keep;
  return true;
}

CapLog::Read CapLog::readSince(std::uint64_t position, bool raw) {
  std::lock_guard lock(mu_);
  return readLocked(position, raw);
}

CapLog::Read CapLog::readLocked(std::uint64_t position, bool raw) {
  const std::uint64_t end = dropped_ + size_;
  const std::uint64_t from = std::max(position, dropped_);
  if (from >= end) return {"", std::max(position, end), from > position};

  base::UniqueFd reopened;
  int fd = fd_.get();
  if (!fd_) {
    if (auto again = base::openRegular(path_, O_RDONLY)) reopened = std::move(*again);
    fd = reopened.get();
  }
  if (fd < 0) return {"", position, false};

  if (end - from > kReadHead + kReadTail) {
    std::string head = readAt(fd, kReadHead, from - dropped_);
    const std::uint64_t tailStart = end - kReadTail;
    std::string tail = readAt(fd, kReadTail, tailStart - dropped_);
    if (!raw) tail.resize(base::completeLen(tail));
    const std::uint64_t tailEnd = tailStart + tail.size();
    // Only a head that starts where the trim happened to cut can begin inside a character;
    // a caller's own position always sits on a boundary we handed out.
    std::string_view shownHead = head;
    if (from > position) shownHead = skipContinuation(shownHead);
    return {joinCut(shownHead, tail, tailEnd - position), tailEnd, true};
  }

  std::string bytes = readAt(fd, end - from, from - dropped_);
  if (!raw) bytes.resize(base::completeLen(bytes));
  const std::uint64_t next = from + bytes.size();
  if (from == position) return {std::move(bytes), next, false};
  const std::string_view shown = skipContinuation(bytes);
  const std::uint64_t omitted = (from - position) + (bytes.size() - shown.size());
  return {omittedMarker(omitted) + std::string(shown), next, true};
}

void CapLog::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

std::uint64_t CapLog::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::uint64_t CapLog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::optional<Error> CapLog::writeError() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::size_t CapLog::scratchBytes() const {
  std::lock_guard lock(mu_);
  return scratch_ ? kScratch : 0;
}

Result<std::shared_ptr<CapLog>> createLog(const std::string& folder, const std::string& name,
                                          LogLimits limits) {
  if (auto st = base::makeDirs(folder, 0700); !st) return fail(st.error());
  std::string path = folder + "/" + name + ".log";
  auto opened = base::openRegular(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!opened) return fail(opened.error());
  base::UniqueFd fd = std::move(*opened);
  // The umask cannot widen 0600, but a file that already existed keeps its old mode.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::errnoError("chmod", path));
  if (limits.keep > limits.cap) limits.keep = limits.cap;
  return std::make_shared<CapLog>(std::move(fd), std::move(path), limits);
}

}  // namespace qb::terminal
