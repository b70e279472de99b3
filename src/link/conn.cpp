#include "link/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/inbox.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "link/dialer.hpp"
#include "link/target.hpp"
#include "link/tls.hpp"

namespace qb::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;
using Ms = std::chrono::milliseconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr DialTexts kDialTexts{
    .stopped = "연결 실패: 연결이 닫힘",
    .resolve = "연결 실패: 주소 찾기: ",
    .connect = "연결 실패: 접속: ",
    .serverName = "연결 실패: TLS 서버 이름을 설정할 수 없음",
    .handshake = "연결 실패: TLS: ",
};

// One blocking wait for a result that arrives on a strand.
template <class T>
class Slot {
 public:
  void set(T v) { (void)box_.tryPush(std::move(v)); }
  T take() { return std::move(*box_.pop(Context::background())); }

 private:
  base::Inbox<T> box_{1};
};

// Marks a time limit on a strand: `fired` when it passed before the operation ended.
struct Limit {
  bool over = false;
  bool fired = false;
};

std::string describe(const beast::error_code& ec) { return ec.message(); }

template <class Ws>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

  struct Item {
    Item(std::string f, std::function<void(Status)> d, const Strand& s)
        : frame(std::move(f)), done(std::move(d)), timer(s) {}
    std::string frame;
    std::function<void(Status)> done;
    asio::steady_timer timer;
    bool started = false;
    bool finished = false;
    bool timedOut = false;
  };
  using ItemPtr = std::shared_ptr<Item>;

 public:
  ConnImpl(Target t, std::shared_ptr<ssl::context> tls, std::size_t maxMessage,
           base::Timers& timers)
      : strand_(asio::make_strand(base::io())),
        tls_(std::move(tls)),
        ws_(makeWs()),
        dialer_(strand_, kDialTexts),
        timers_(timers),
        target_(std::move(t)) {
    if (maxMessage) ws_.read_message_max(maxMessage);
    ws_.auto_fragment(false);
    ws_.text(true);
    // No extra headers: the token travels in hello, nothing else is asked of the service.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // Runs inside the stream's own reads, on the strand, while a read holds this object alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) onCloseFrame();
    });
  }

  Status dial(Ms limit) override {
    auto slot = std::make_shared<Slot<Status>>();
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, doDial(self, limit), [slot](std::exception_ptr e, Status st) {
      slot->set(e ? Status(fail("연결 실패")) : std::move(st));
    });
    return slot->take();
  }

  Status write(std::string frame, Ms limit) override {
    auto slot = std::make_shared<Slot<Status>>();
    writeAsync(std::move(frame), limit, [slot](Status st) { slot->set(std::move(st)); });
    return slot->take();
  }

  void writeAsync(std::string frame, Ms limit, std::function<void(Status)> done) override {
    auto item = std::make_shared<Item>(asTextFrame(std::move(frame)), std::move(done), strand_);
    asio::post(strand_,
               [self = this->shared_from_this(), item, limit] { self->push(item, limit); });
  }

  Result<std::string> read(Ms limit) override {
    auto slot = std::make_shared<Slot<Result<std::string>>>();
    asio::co_spawn(strand_, doRead(this->shared_from_this(), limit),
                   [slot](std::exception_ptr e, Result<std::string> r) {
                     slot->set(e ? Result<std::string>(fail("읽기 실패")) : std::move(r));
                   });
    return slot->take();
  }

  int closeCode() const override { return closeCode_.load(); }

  void startPings(Ms every, std::string frame, Ms limit) override {
    asio::post(strand_,
               [self = this->shared_from_this(), every, frame = std::move(frame), limit]() mutable {
                 self->pingEvery_ = every;
                 self->pingLimit_ = limit;
                 self->pingFrame_ = std::move(frame);
                 self->armPing();
               });
  }

  void closeNow() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->shut(); });
  }

 private:
  Ws makeWs() {
    if constexpr (kTls)
      return Ws(strand_, *tls_);
    else
      return Ws(strand_);
  }

  // A text frame that is not UTF-8 makes the peer fail the whole connection (1007), and the
  // same frame would do it again after every reconnect. Host names, folders and command output
  // may hold any bytes, so bad ones become U+FFFD here, where every frame passes. In JSON such
  // bytes can only sit inside strings, so the frame stays the same JSON.
  static std::string asTextFrame(std::string frame) {
    if (base::validUtf8(frame)) return frame;
    return base::toValidUtf8Standard(frame);
  }

  // On the strand from here on.

  // The service's close frame decides how the session ends (4403 revoked, 4409 replaced), so
  // it counts the moment it arrives. The connection is then closed at once rather than after
  // the closing handshake: a peer that keeps its socket open after the frame would otherwise
  // hold the read, and every writer, until their time limits.
  void onCloseFrame() {
    const auto& why = ws_.reason();
    closeReason_.assign(why.reason.data(), why.reason.size());
    closeCode_.store(why.code);
    gotClose_ = true;
    asio::post(strand_, [self = this->shared_from_this()] { self->shut(); });
  }

  // `why` explains the end to the reader when the close came from this side.
  void shut(std::string why = {}) {
    if (closed_) return;
    closed_ = true;
    why_ = std::move(why);
    dialer_.stop();
    pingTimer_.stop();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto& item : queued) finish(item, fail("쓰기 실패: 연결이 닫힘"));
  }

  // Starts a limit that closes the connection when it passes first.
  std::shared_ptr<Limit> startLimit(asio::steady_timer& timer, Ms limit) {
    auto l = std::make_shared<Limit>();
    timer.expires_after(limit);
    timer.async_wait([self = this->shared_from_this(), l](beast::error_code ec) {
      if (ec || l->over) return;
      l->fired = true;
      self->shut("시간 초과");
    });
    return l;
  }

  static asio::awaitable<Status> doDial(std::shared_ptr<ConnImpl> self, Ms limit) {
    Status st = co_await self->dialSteps(std::chrono::steady_clock::now() + limit);
    if (!st && st.error().is(kDialTimedOut)) {
      self->shut("시간 초과");
      co_return fail("연결 시간 초과");
    }
    if (!st && self->closed_) co_return fail("연결 실패: 연결이 닫힘");
    co_return st;
  }

  // Everything up to the end of the opening handshake shares the one deadline; reads and
  // writes afterwards keep their own limits.
  asio::awaitable<Status> dialSteps(DialDeadline deadline) {
    if (closed_) co_return fail("연결 실패: 연결이 닫힘");
    if (auto st = co_await dialer_.dial(target_, ws_.next_layer(), deadline); !st) co_return st;
    auto [wec] = co_await ws_.async_handshake(target_.hostHeader, target_.path, kTuple);
    if (wec == beast::error::timeout) co_return fail(kDialTimedOut);
    if (wec) co_return fail("연결 실패: 핸드셰이크: " + describe(wec));
    beast::get_lowest_layer(ws_).expires_never();
    co_return Status{};
  }

  static asio::awaitable<Result<std::string>> doRead(std::shared_ptr<ConnImpl> self, Ms limit) {
    if (self->closed_) co_return fail("읽기 실패: 연결이 닫힘");
    auto l = std::make_shared<Limit>();
    base::TimerHandle timer = self->timers_.after(limit, self->onStrand([l](ConnImpl& conn) {
      if (l->over) return;
      l->fired = true;
      conn.shut("시간 초과");
    }));
    std::string text;
    auto buf = asio::dynamic_buffer(text);
    auto [ec, n] = co_await self->ws_.async_read(buf, kTuple);
    l->over = true;
    timer.stop();
    if (l->fired) co_return fail("읽기 시간 초과");
    if (self->gotClose_) {
      std::string out = "서버가 연결을 닫음 (" + std::to_string(self->closeCode_.load());
      if (!self->closeReason_.empty()) out += ": " + self->closeReason_;
      co_return fail(out + ")");
    }
    if (ec && !self->why_.empty()) co_return fail("읽기 실패: " + self->why_);
    if (ec) co_return fail("읽기 실패: " + describe(ec));
    text.resize(n);
    co_return text;
  }

  void push(const ItemPtr& item, Ms limit) {
    if (closed_) {
      finish(item, fail("쓰기 실패: 연결이 닫힘"));
      return;
    }
    item->timer.expires_after(limit);
    item->timer.async_wait([self = this->shared_from_this(), item](beast::error_code ec) {
      if (ec || item->finished) return;
      item->timedOut = true;
      if (item->started) {
        self->shut("쓰기 시간 초과");  // the write in flight fails and reports the time-out
        return;
      }
      std::erase(self->queue_, item);
      self->finish(item, fail("쓰기 시간 초과"));
    });
    queue_.push_back(item);
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, writer(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<ConnImpl> self) {
    while (!self->queue_.empty() && !self->closed_) {
      ItemPtr item = self->queue_.front();
      self->queue_.pop_front();
      item->started = true;
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item->frame), kTuple);
      if (!ec) {
        self->finish(item, Status{});
        continue;
      }
      std::string why =
          item->timedOut ? std::string("쓰기 시간 초과") : "쓰기 실패: " + describe(ec);
      self->finish(item, fail(why));
      self->shut(why);
    }
    self->writing_ = false;
  }

  void finish(const ItemPtr& item, Status st) {
    if (item->finished) return;
    item->finished = true;
    item->timer.cancel();
    auto done = std::move(item->done);
    item->frame = std::string();
    if (done) done(std::move(st));
  }

  void armPing() {
    if (closed_) return;
    pingTimer_ = timers_.after(pingEvery_, onStrand([](ConnImpl& conn) {
                                 if (conn.closed_) return;
                                 conn.writeAsync(conn.pingFrame_, conn.pingLimit_,
                                                 [self = conn.shared_from_this()](Status st) {
                                                   if (st)
                                                     self->armPing();
                                                   else
                                                     self->shut("핑 실패: " + st.error().text());
                                                 });
                               }));
  }

  // A timer's function that runs `fn` on the strand. It holds the connection weakly: a limit
  // that was stopped but is still queued in its timer service must not keep the socket's
  // object alive.
  template <class Fn>
  std::function<void()> onStrand(Fn fn) {
    return [weak = this->weak_from_this(), strand = strand_, fn = std::move(fn)] {
      asio::post(strand, [weak, fn] {
        if (auto self = weak.lock()) fn(*self);
      });
    };
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;
  Ws ws_;
  Dialer dialer_;
  base::Timers& timers_;
  base::TimerHandle pingTimer_;  // strand-only
  Target target_;
  std::atomic<int> closeCode_{0};
  // Strand-only state.
  bool closed_ = false;
  std::string why_;
  bool gotClose_ = false;
  std::string closeReason_;
  bool writing_ = false;
  std::deque<ItemPtr> queue_;
  Ms pingEvery_{0}, pingLimit_{0};
  std::string pingFrame_;
};

}  // namespace

Result<std::shared_ptr<Conn>> newConn(const DialSpec& spec) {
  auto target = parseTarget(spec.url, "wss", "ws");
  if (!target) return std::unexpected(target.error().prefixed("연결 실패: "));
  base::Timers& timers = spec.timers ? *spec.timers : base::timers();
  if (!target->tls)
    return std::make_shared<ConnImpl<PlainWs>>(std::move(*target), nullptr, spec.maxMessage,
                                               timers);
  auto ctx = clientTLS(spec.caFile);
  if (!ctx) return std::unexpected(ctx.error().prefixed("연결 실패: "));
  return std::make_shared<ConnImpl<TlsWs>>(std::move(*target), std::move(*ctx), spec.maxMessage,
                                           timers);
}

}  // namespace qb::link
