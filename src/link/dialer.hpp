#pragma once
// The way out for every connection of the link: name lookup, TCP connect and, for TLS, the
// handshake with server name indication and the peer's certificate checked for the host. The
// WebSocket connection and the HTTP client share it and differ only in what they do once
// dialled and in how they word a failure. Internal to link.
//
// Time limits are the stream's own (Beast's tcp_stream expiry): the caller's deadline is set on
// the stream before connecting and stays there, so the phases after the dial on that stream
// (the WebSocket handshake, an HTTP exchange) share the one limit until the caller lifts it.
// Name lookup has no stream yet and is held to the same deadline on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "link/target.hpp"

namespace qb::link {

// The deadline passed before the phase was over; also what a caller's own phase on the stream
// reports as `boost::beast::error::timeout`.
inline constexpr Sentinel kDialTimedOut{"연결 시간 초과"};

// How a client words a failed dial. The phase texts are followed by the system's message.
struct DialTexts {
  std::string_view stopped;     // stop() came first (the whole text)
  std::string_view resolve;     // name lookup failed
  std::string_view connect;     // no TCP connection
  std::string_view serverName;  // the host name could not be set for SNI (the whole text)
  std::string_view handshake;   // TLS handshake or certificate check failed
};

using DialStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// Asio's own TLS stream: Beast's wrapper declares its WebSocket teardown twice in Boost 1.81,
// which clang rejects as ambiguous.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using DialDeadline = std::chrono::steady_clock::time_point;

// One dial at a time; every call on the dialer's strand.
class Dialer {
 public:
  Dialer(const DialStrand& strand, const DialTexts& texts);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Resolves `target` and connects `stream`, both before `deadline`, which stays the stream's
  // expiry afterwards. The socket is not inherited by programs this process starts.
  boost::asio::awaitable<Status> dial(const Target& target, boost::beast::tcp_stream& stream,
                                      DialDeadline deadline);
  // The same, then the TLS handshake for `target.host`.
  boost::asio::awaitable<Status> dial(const Target& target, TlsStream& stream,
                                      DialDeadline deadline);

  // A lookup under way ends at once and no later phase starts. Closing a connected socket is
  // left to the caller, which owns the stream.
  void stop();

 private:
  struct Lookup;
  std::shared_ptr<Lookup> lookup_;
  DialTexts texts_;
  bool stopped_ = false;
};

}  // namespace qb::link
