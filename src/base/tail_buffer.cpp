#include "base/tail_buffer.hpp"

namespace qb::base {

void TailBuffer::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (chunk.size() >= max_) {
    buf_.assign(chunk.substr(chunk.size() - max_));
    return;
  }
  buf_.append(chunk);
  // Trim only once the buffer holds twice the limit, so small writes cost no front erase each.
  if (buf_.size() > 2 * max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::text() const {
  std::lock_guard lock(mu_);
  if (buf_.size() <= max_) return buf_;
  return buf_.substr(buf_.size() - max_);
}

}  // namespace qb::base
