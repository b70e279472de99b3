// The shared dial against local sockets: a listener that never speaks, a port nobody listens
// on, and a dial stopped before it began. TLS against a real peer is covered by the link's
// connection tests.

#include "link/dialer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "link/tls.hpp"

namespace qb::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// Each step has a distinct prefix, so a case can tell which step failed by how the error text
// starts. For example, a refused connect gives "connect: " followed by the system message.
constexpr DialTexts kTexts{
    .stopped = "stopped",
    .resolve = "resolve: ",
    .connect = "connect: ",
    .serverName = "server name",
    .handshake = "handshake: ",
};

// A bound TCP socket on 127.0.0.1; listening, the kernel completes connections that nobody
// ever accepts or answers.
struct LocalPort {
  base::UniqueFd fd;
  std::string port;
};

// Binding to port 0 on loopback (sin_port is zeroed by the value-initialisation) lets the kernel
// choose a port, which getsockname then reads back. The checks are EXPECT, so a failed bind still
// returns a LocalPort.
LocalPort localPort(bool listening) {
  LocalPort p{base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(p.fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.port = std::to_string(ntohs(a.sin_port));
  if (listening) {
    EXPECT_EQ(::listen(p.fd.get(), 8), 0);
  }
  return p;
}

struct Outcome {
  Status status;
  // Set only after a successful plain dial; true stays in place for TLS and failed dials.
  bool inheritable = true;  // of the connected socket
};

// Runs on the strand. With stopFirst the dialer is stopped before dial() is ever called. The
// deadline is absolute, taken from now plus limit.
asio::awaitable<Outcome> dialOnce(DialStrand strand, std::shared_ptr<asio::ssl::context> tls,
                                  Target target, bool stopFirst, std::chrono::milliseconds limit) {
  Dialer dialer(strand, kTexts);
  if (stopFirst) dialer.stop();
  const DialDeadline deadline = std::chrono::steady_clock::now() + limit;
  Outcome out;
  if (target.tls) {
    TlsStream stream(strand, *tls);
    out.status = co_await dialer.dial(target, stream, deadline);
    co_return out;
  }
  beast::tcp_stream stream(strand);
  out.status = co_await dialer.dial(target, stream, deadline);
  if (out.status)
    out.inheritable = (::fcntl(stream.socket().native_handle(), F_GETFD) & FD_CLOEXEC) == 0;
  co_return out;
}

// Blocking wrapper: it spawns the dial on a strand of base::io() and waits on the future. The
// handler uses done by reference, and result.get() does not return until the handler has set the
// value. An escaped exception becomes a failure with the text "exception".
Outcome dial(const Target& target, bool stopFirst, std::chrono::milliseconds limit) {
  // Made on the calling thread, as the clients make theirs.
  auto tls = clientTLS("");
  // If the TLS context cannot be made, its error is returned and no dial starts.
  if (!tls) return Outcome{fail(tls.error())};
  auto strand = asio::make_strand(base::io());
  std::promise<Outcome> done;
  auto result = done.get_future();
  asio::co_spawn(strand, dialOnce(strand, *tls, target, stopFirst, limit),
                 [&done](std::exception_ptr e, Outcome o) {
                   done.set_value(e ? Outcome{fail("exception")} : std::move(o));
                 });
  return result.get();
}

TEST(Dialer, EachWayADialEnds) {
  LocalPort silent = localPort(true);
  // Bound and then closed, this port has no listener, so a connect to it is refused.
  LocalPort closed = localPort(false);
  closed.fd.reset();
  enum class Want { kOk, kText };
  const struct {
    const char* name;
    bool tls;
    // Refers to the LocalPort strings, which outlive the loop.
    const std::string& port;
    bool stopFirst;
    std::chrono::milliseconds limit;
    Want want;
    std::string text;  // the error text, or its start for a system message
  } cases[] = {
      {"connects", false, silent.port, false, 10s, Want::kOk, ""},
      {"refused", false, closed.port, false, 10s, Want::kText, "connect: "},
      {"stopped before it began", false, silent.port, true, 10s, Want::kText, "stopped"},
      {"stopped TLS dial", true, silent.port, true, 10s, Want::kText, "stopped"},
  };
  for (const auto& c : cases) {
    const Target target{c.tls, "127.0.0.1", c.port, "127.0.0.1:" + c.port, "/"};
    Outcome got = dial(target, c.stopFirst, c.limit);
    switch (c.want) {
      case Want::kOk:
        ASSERT_TRUE(got.status) << c.name << ": " << got.status.error().text();
        // The dialer is expected to hand back a close-on-exec socket.
        EXPECT_FALSE(got.inheritable) << c.name;
        break;
      case Want::kText:
        ASSERT_FALSE(got.status) << c.name;
        EXPECT_TRUE(got.status.error().text().starts_with(c.text))
            << c.name << ": " << got.status.error().text();
        // Each failure must carry its own text rather than be reported as a timeout. The 10 s
        // limit is far longer than any of these cases take.
        EXPECT_FALSE(got.status.error().is(kDialTimedOut)) << c.name;
        break;
    }
  }
}

}  // namespace
}  // namespace qb::link
