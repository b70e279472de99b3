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

using ms = std::chrono::milliseconds;

constexpr ms kDialLimit{20'000};
constexpr ms kReadLimit{75'000};
constexpr ms kWriteLimit{15'000};
constexpr ms kMinBackoff{1'000};
constexpr ms kMaxBackoff{60'000};
constexpr ms kPingEvery{25'000};

// A session's end for the log: the first 200 bytes, on a character boundary, on one line.
std::string log_text(const std::string& text) {
  std::string out(base::cut_bytes(text, 200));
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
  Status send(std::string frame, ms limit) {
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

bool Client::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn != nullptr;
}

Error Client::Run(const Context& ctx) {
  const ms min = base::orDefault(MinBackoff, kMinBackoff);
  const ms max = base::orDefault(MaxBackoff, kMaxBackoff);
  base::Timers& timers = Timers ? *Timers : base::timers();
  int failures = 0;
  for (;;) {
    Impl::Ended end = impl_->session(*this, ctx);
    if (end.err.is(kRevoked) || end.err.is(kReplaced)) return end.err;
    if (ctx.done()) return *ctx.err();
    if (Log) Log("연결 끊김: " + log_text(end.err.text()));
    const Context pause = ctx.with_timeout(Backoff(end.ready ? 0 : failures, min, max), timers);
    pause.wait();
    if (ctx.done()) return *ctx.err();
    failures = end.ready ? 1 : failures + 1;
  }
}

Client::Impl::Ended Client::Impl::session(Client& c, const Context& ctx) {
  auto made = NewConn({.url = c.URL,
                       .ca_file = c.CAFile,
                       .max_message = kMaxMessage,
                       .timers = c.Timers ? c.Timers : &base::timers()});
  if (!made) return {false, made.error()};
  std::shared_ptr<Conn> link = std::move(*made);
  Subscription stop = ctx.on_done([link] { link->close_now(); });
  if (auto st = link->dial(base::orDefault(c.DialTimeout, kDialLimit)); !st) {
    link->close_now();
    return {false, st.error()};
  }

  bool ready = false;
  auto end = [&](Error err) -> Ended {
    link->close_now();
    {
      std::lock_guard lock(mu);
      conn.reset();
    }
    if (ready && c.OnDown) c.OnDown();
    return {ready, std::move(err)};
  };

  // hello is queued before the connection is made current, so no sender can get ahead of it.
  auto hello_done = std::make_shared<std::promise<Status>>();
  auto hello = hello_done->get_future();
  const out::Hello hi{.token = c.Token, .version = c.Version, .os = c.OS, .name = c.Name, .machine = c.Machine};
  link->write_async(*encode(hi), kWriteLimit,
                    [hello_done](Status st) { hello_done->set_value(std::move(st)); });
  {
    std::lock_guard lock(mu);
    conn = link;
  }
  if (Status st = hello.get(); !st) return end(st.error());

  link->start_pings(base::orDefault(c.PingEvery, kPingEvery), *encode(out::Ping{}), kWriteLimit);
  const ms read_limit = base::orDefault(c.ReadTimeout, kReadLimit);
  for (;;) {
    Result<std::string> text = link->read(read_limit);
    if (!text) {
      if (link->close_code() == 4403) return end(Error::of(kRevoked));
      if (link->close_code() == 4409) return end(Error::of(kReplaced));
      return end(text.error());
    }
    Result<ServerMsg> msg = DecodeServerMsg(*text);
    if (!msg) {
      // Skipped, not fatal; but a message that silently vanishes is a lost request nobody
      // can trace. The line names the failure only: the text may carry a run token.
      if (c.Log) c.Log("받은 메시지를 넘김: " + msg.error().text());
      continue;
    }
    if (kindOf(*msg).empty() || std::holds_alternative<in::Pong>(*msg)) continue;
    if (std::holds_alternative<in::Revoked>(*msg)) return end(Error::of(kRevoked));
    if (std::holds_alternative<in::Ready>(*msg)) ready = true;
    if (c.OnMessage) c.OnMessage(*msg);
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

std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds min, std::chrono::milliseconds max) {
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
