#pragma once
// Keeps only the last bytes written to it: the end of a child's standard error is what says
// why it failed, and a chatty child must not grow memory without bound.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qb::base {

class TailBuffer {
 public:
  explicit TailBuffer(std::size_t max = 4096) : max_(max) {}

  // Appends; never fails and always takes the whole chunk.
  void write(std::string_view chunk);
  // The kept bytes (at most max), oldest first.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

}  // namespace qb::base
