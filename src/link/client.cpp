// The link's reconnect loop, one session at a time, and the send operations. The session runs
// on the caller of Run; the socket itself lives on a strand of the runtime (conn.cpp), so a
// slow OnMessage delays reading but never blocks the runtime's threads or the writers.

#include "link/client.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <future>
#include <mutex>
#include <utility>
#include <variant>

#include "base/durations.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "link/conn.hpp"
#include "link/messages.hpp"

namespace qb::link {
namespace {

using Ms = std::chrono::milliseconds;

constexpr Ms kDialLimit{20'000};
constexpr Ms kReadLimit{75'000};
constexpr Ms kWriteLimit{15'000};
constexpr Ms kMinBackoff{1'000};
constexpr Ms kMaxBackoff{60'000};
constexpr Ms kPingEvery{25'000};

// A session's end for the log: the first 200 bytes, on a character boundary, on one line.
std::string logText(const std::string& text) {
  std::string out(base::cutBytes(text, 200));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

struct Client::Impl {
  mutable std::mutex mu;
  std::shared_ptr<Conn> conn;  // guarded by mu; never written to under it

  struct Ended {
    bool ready = false;
    Error err;
  };

  Ended session(Client& c, const Context& ctx);
  Status send(std::string frame, Ms limit) {
    std::shared_ptr<Conn> current;
    {
      std::lock_guard lock(mu);
      current = conn;
    }
    if (!current) return fail(kNotConnected);
    return current->write(std::move(frame), limit);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

bool Client::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn != nullptr;
}

Error Client::run(const Context& ctx) {
  const Ms min = base::orDefault(minBackoff, kMinBackoff);
  const Ms max = base::orDefault(maxBackoff, kMaxBackoff);
  base::Timers& waits = timers ? *timers : base::timers();
  int failures = 0;
  for (;;) {
    Impl::Ended end = impl_->session(*this, ctx);
    if (end.err.is(kRevoked) || end.err.is(kReplaced)) return end.err;
    if (ctx.done()) return *ctx.err();
    if (log) log("연결 끊김: " + logText(end.err.text()));
    const Context pause = ctx.withTimeout(backoff(end.ready ? 0 : failures, min, max), waits);
    pause.wait();
    if (ctx.done()) return *ctx.err();
    failures = end.ready ? 1 : failures + 1;
  }
}

Client::Impl::Ended Client::Impl::session(Client& c, const Context& ctx) {
  auto made = newConn({.url = c.url,
                       .caFile = c.caFile,
                       .maxMessage = kMaxMessage,
                       .timers = c.timers ? c.timers : &base::timers()});
  if (!made) return {false, made.error()};
  std::shared_ptr<Conn> link = std::move(*made);
  Subscription stop = ctx.onDone([link] { link->closeNow(); });
  if (auto st = link->dial(base::orDefault(c.dialTimeout, kDialLimit)); !st) {
    link->closeNow();
    return {false, st.error()};
  }

  bool ready = false;
  auto end = [&](Error err) -> Ended {
    link->closeNow();
    {
      std::lock_guard lock(mu);
      conn.reset();
    }
    if (ready && c.onDown) c.onDown();
    return {ready, std::move(err)};
  };

  // hello is queued before the connection is made current, so no sender can get ahead of it.
  auto helloDone = std::make_shared<std::promise<Status>>();
  auto hello = helloDone->get_future();
  const out::Hello hi{
      .token = c.token, .version = c.version, .os = c.os, .name = c.name, .machine = c.machine};
  link->writeAsync(*encode(hi), kWriteLimit,
                   [helloDone](Status st) { helloDone->set_value(std::move(st)); });
  {
    std::lock_guard lock(mu);
    conn = link;
  }
  if (Status st = hello.get(); !st) return end(st.error());

  link->startPings(base::orDefault(c.pingEvery, kPingEvery), *encode(out::Ping{}), kWriteLimit);
  const Ms readLimit = base::orDefault(c.readTimeout, kReadLimit);
  for (;;) {
    Result<std::string> text = link->read(readLimit);
    if (!text) {
      if (link->closeCode() == 4403) return end(Error::of(kRevoked));
      if (link->closeCode() == 4409) return end(Error::of(kReplaced));
      return end(text.error());
    }
    Result<ServerMsg> msg = decodeServerMsg(*text);
    if (!msg) {
      // Skipped, not fatal; but a message that silently vanishes is a lost request nobody
      // can trace. The line names the failure only: the text may carry a run token.
      if (c.log) c.log("받은 메시지를 넘김: " + msg.error().text());
      continue;
    }
    if (kindOf(*msg).empty() || std::holds_alternative<in::Pong>(*msg)) continue;
    if (std::holds_alternative<in::Revoked>(*msg)) return end(Error::of(kRevoked));
    if (std::holds_alternative<in::Ready>(*msg)) ready = true;
    if (c.onMessage) c.onMessage(*msg);
  }
}

Status Client::send(const OutMsg& msg) {
  Result<std::string> frame = encode(msg);
  if (!frame) return std::unexpected(frame.error());
  return impl_->send(std::move(*frame), writeLimit(msg));
}

std::string wsURL(std::string_view api) {
  auto parsed = boost::urls::parse_uri_reference(api);
  if (!parsed) return std::string(api);
  boost::urls::url u = *parsed;
  u.set_scheme(u.scheme_id() == boost::urls::scheme::http ? "ws" : "wss");
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/app");
  return std::string(u.buffer());
}

std::chrono::milliseconds backoff(int n, std::chrono::milliseconds min,
                                  std::chrono::milliseconds max) {
  std::chrono::milliseconds d = min;
  while (n > 0 && d < max) {
    d *= 2;
    --n;
  }
  d = std::min(d, max);
  const double factor = 0.8 + 0.4 * base::randomFraction();
  return std::chrono::milliseconds(static_cast<std::int64_t>(double(d.count()) * factor));
}

}  // namespace qb::link
