#pragma once
// One WebSocket connection of the link, over TCP or TLS. Everything that touches the socket
// runs on the connection's own strand of the runtime's io_context: writes go through one queue
// with one write in flight, so frames from concurrent senders never interleave. The public
// calls block the calling thread (never a strand) until their own operation is over.
//
// Every operation has a time limit; a limit that passes in the middle of a read or write closes
// the connection at once, since a half-read or half-written frame leaves it unusable.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/timers.hpp"

namespace qb::link {

struct DialSpec {
  std::string url;     // ws:// or wss://
  std::string caFile;  // extra trusted certificates (PEM); may be empty
  std::size_t maxMessage = 0;
  // The clock of the read limits and pings; the process's timers when null.
  base::Timers* timers = nullptr;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Connects, does TLS for wss and the opening handshake, all within `limit`. close_now() from
  // another thread ends it early.
  virtual Status dial(std::chrono::milliseconds limit) = 0;
  // Queues `frame` as one text message and waits until it is written, failed, or `limit` has
  // passed (still queued: dropped; in flight: the connection is closed).
  virtual Status write(std::string frame, std::chrono::milliseconds limit) = 0;
  // As write, without waiting: `done` runs on the connection's strand.
  virtual void writeAsync(std::string frame, std::chrono::milliseconds limit,
                          std::function<void(Status)> done) = 0;
  // The next message, waiting at most `limit`.
  virtual Result<std::string> read(std::chrono::milliseconds limit) = 0;
  // Status of the service's close frame after read failed with it; 0 otherwise.
  virtual int closeCode() const = 0;
  // Sends `frame` every `every` (each with `limit`); the first failure closes the connection.
  virtual void startPings(std::chrono::milliseconds every, std::string frame,
                          std::chrono::milliseconds limit) = 0;
  // Closes at once, without a closing handshake; pending operations fail. Any thread; idempotent.
  virtual void closeNow() = 0;
};

// A connection for `spec`, not yet dialled. Fails only for a URL that is not ws/wss or a TLS
// set-up that cannot be made (for example an unreadable CA file).
Result<std::shared_ptr<Conn>> newConn(const DialSpec& spec);

}  // namespace qb::link
