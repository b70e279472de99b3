#pragma once
// The link: the app's one long-lived WebSocket connection to the service. It dials, says
// hello, pings, reads messages into one callback, reconnects with jittered back-off, and
// sends every outgoing message kind through one port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "link/messages.hpp"

namespace qb::link {

inline constexpr Sentinel kRevoked{"연결이 끊김(토큰 무효)"};
inline constexpr Sentinel kReplaced{"다른 앱이 대신 연결됨"};

// `ws`/`wss` URL of the link for an API base URL; an unparsable one is returned unchanged.
std::string wsURL(std::string_view api);

// The reconnect wait after `n` failures: doubles from `min` up to `max`, times [0.8, 1.2).
std::chrono::milliseconds backoff(int n, std::chrono::milliseconds min,
                                  std::chrono::milliseconds max);

// The connection seen from the app: it runs sessions and carries the sends.
class Link : public Outbound {
 public:
  // Runs sessions until `ctx` is done or the service revokes or replaces this app. Returns the
  // revoked error, the replaced error, or the context's error.
  virtual Error run(const Context& ctx) = 0;
};

class Client final : public Link {
 public:
  std::string url;
  std::string token;
  std::string version;
  std::string os;
  std::string name;
  std::string machine;
  std::function<void(const ServerMsg&)> onMessage;
  std::function<void()> onDown;
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds minBackoff{0};  // 0 means 1 s
  std::chrono::milliseconds maxBackoff{0};  // 0 means 60 s
  std::chrono::milliseconds pingEvery{0};   // 0 means 25 s
  // Limits that tests shorten; 0 means the defaults (20 s dial and handshake, 75 s per read).
  std::chrono::milliseconds dialTimeout{0};
  std::chrono::milliseconds readTimeout{0};
  // Extra trusted CA certificates (PEM file) besides the system's; for tests with a test CA.
  std::string caFile;
  // The clock of the back-off waits, pings and read limits; absent: base::timers().
  base::Timers* timers = nullptr;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error run(const Context& ctx) override;
  bool connected() const;

  // Encodes the message, then writes it with the write limit of its kind.
  Status send(const OutMsg& msg) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::link
