#include "terminal/outbuf.hpp"

#include <algorithm>
#include <cstring>

#include "terminal/cutjoin.hpp"
#include "terminal/randid.hpp"

namespace qb::terminal {

OutBuf::OutBuf(std::string logDir, LogLimits limits)
    : logDir_(std::move(logDir)), limits_(limits) {}

void OutBuf::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (log_) {
    log_->write(chunk);
  } else if (!logDir_.empty() && !noLog_ && total_ + chunk.size() > kSpillAt) {
    auto log = createLog(logDir_, "r_" + randID(), limits_);
    if (!log) {
      noLog_ = true;
    } else {
      // Everything so far is still in memory (head and ring together hold kSpillAt), so the
      // log starts complete.
      log_ = std::move(*log);
      log_->write(head_);
      log_->write(ringInOrder());
      log_->write(chunk);
    }
  }
  total_ += chunk.size();

  const std::size_t toHead = std::min(chunk.size(), kHeadBytes - head_.size());
  if (toHead > 0) {
    if (head_.capacity() < kHeadBytes) head_.reserve(kHeadBytes);
    head_.append(chunk.substr(0, toHead));
  }
  toRing(chunk.substr(toHead));
}

void OutBuf::toRing(std::string_view rest) {
  if (rest.empty()) return;
  if (!ring_) ring_ = std::make_unique<char[]>(kRingBytes);
  if (rest.size() >= kRingBytes) {
    std::memcpy(ring_.get(), rest.data() + rest.size() - kRingBytes, kRingBytes);
    tpos_ = 0;
    tlen_ = kRingBytes;
    return;
  }
  const std::size_t first = std::min(rest.size(), kRingBytes - tpos_);
  std::memcpy(ring_.get() + tpos_, rest.data(), first);
  std::memcpy(ring_.get(), rest.data() + first, rest.size() - first);
  tpos_ = (tpos_ + rest.size()) % kRingBytes;
  tlen_ = std::min(kRingBytes, tlen_ + rest.size());
}

std::string OutBuf::ringInOrder() const {
  std::string out;
  if (tlen_ == 0) return out;
  out.reserve(tlen_);
  // The oldest byte sits tlen_ bytes behind the write position.
  const std::size_t start = (tpos_ + kRingBytes - tlen_) % kRingBytes;
  const std::size_t first = std::min(tlen_, kRingBytes - start);
  out.append(ring_.get() + start, first);
  out.append(ring_.get(), tlen_ - first);
  return out;
}

OutBuf::Text OutBuf::string() const {
  std::lock_guard lock(mu_);
  std::string tail = ringInOrder();
  if (head_.size() + tail.size() < total_) return {joinCut(head_, tail, total_), true};
  return {head_ + tail, false};
}

std::string OutBuf::logPath() const {
  std::lock_guard lock(mu_);
  return log_ ? log_->path() : std::string();
}

void OutBuf::close() {
  std::shared_ptr<CapLog> log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  if (log) log->close();
}

std::uint64_t OutBuf::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t OutBuf::heldBytes() const {
  std::lock_guard lock(mu_);
  return head_.size() + tlen_;
}

std::size_t OutBuf::reservedBytes() const {
  std::lock_guard lock(mu_);
  return head_.capacity() + (ring_ ? kRingBytes : 0) + (log_ ? log_->scratchBytes() : 0);
}

std::shared_ptr<CapLog> OutBuf::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace qb::terminal
