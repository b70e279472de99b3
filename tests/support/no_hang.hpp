#pragma once
// Runs an operation that must not block and reports whether it returned in time. When it did
// not, a FIFO it may be stuck on is given a partner (opened read-write, drained, closed) until
// the operation comes back, so a regression fails the test instead of hanging the suite.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qb::test {

template <class Op>
bool returnsWithin(Op&& op, std::chrono::milliseconds limit, const std::string& fifo = {}) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    op();
    done.set_value();
  });
  const bool inTime = finished.wait_for(limit) == std::future_status::ready;
  while (!inTime && !fifo.empty() &&
         finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  worker.join();
  return inTime;
}

}  // namespace qb::test
