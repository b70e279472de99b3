#include "link/dialer.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

namespace qb::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error phaseFailed(std::string_view text, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error::of(kDialTimedOut);
  return Error(std::string(text) + ec.message());
}

}  // namespace

// The resolver and its time limit. The limit's handler keeps them alive, since it may be
// queued still when the dialer's owner is gone.
struct Dialer::Lookup {
  explicit Lookup(const DialStrand& strand) : resolver(strand), timer(strand) {}
  Tcp::resolver resolver;
  asio::steady_timer timer;
  bool timedOut = false;
};

Dialer::Dialer(const DialStrand& strand, const DialTexts& texts)
    : lookup_(std::make_shared<Lookup>(strand)), texts_(texts) {}

Dialer::~Dialer() = default;

void Dialer::stop() {
  stopped_ = true;
  lookup_->resolver.cancel();
}

asio::awaitable<Status> Dialer::dial(const Target& target, beast::tcp_stream& stream,
                                     DialDeadline deadline) {
  if (stopped_) co_return fail(std::string(texts_.stopped));
  auto lookup = lookup_;
  lookup->timedOut = false;
  lookup->timer.expires_at(deadline);
  lookup->timer.async_wait([lookup](const boost::system::error_code& ec) {
    if (ec) return;
    lookup->timedOut = true;
    lookup->resolver.cancel();
  });
  auto [rec, endpoints] = co_await lookup->resolver.async_resolve(target.host, target.port, kTuple);
  lookup->timer.cancel();
  if (lookup->timedOut) co_return fail(kDialTimedOut);
  if (rec) co_return fail(phaseFailed(texts_.resolve, rec));

  if (stopped_) co_return fail(std::string(texts_.stopped));
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) co_return fail(phaseFailed(texts_.connect, cec));
  // Children never get this socket (they start with only their standard descriptors); the
  // flag keeps it so for anything else that execs.
  ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
  co_return Status{};
}

asio::awaitable<Status> Dialer::dial(const Target& target, TlsStream& stream,
                                     DialDeadline deadline) {
  if (auto st = co_await dial(target, beast::get_lowest_layer(stream), deadline); !st) co_return st;
  // Server name indication is for names only; an address is checked against the
  // certificate's IP entries.
  if (!isAddress(target.host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    co_return fail(std::string(texts_.serverName));
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return fail(phaseFailed(texts_.handshake, hec));
  co_return Status{};
}

}  // namespace qb::link
