/*
 * Sends HTTP(S) requests that block the caller while the work runs on the shared io_context.
 * Impl::send loops over a redirect chain under one deadline. Each hop calls once, which builds an
 * Exchange, spawns its coroutine on the Exchange's strand, and waits on a future for the result.
 * Meanwhile a context subscription posts abort onto that strand. An Exchange dials, writes the
 * request, and reads the head and up to a cap of body bytes into a caller sink. collect wraps this
 * so the body is gathered into a string.
 */
#include "link/http_client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"
#include "link/dialer.hpp"
#include "link/target.hpp"
#include "link/tls.hpp"

namespace qb::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr DialTexts kDialTexts{
    .stopped = "중단됨",
    .resolve = "이름 찾기 실패: ",
    .connect = "연결 실패: ",
    .serverName = "TLS 이름 설정 실패",
    .handshake = "TLS 연결 실패: ",
};

// One request in flight. Everything runs on one strand. The request's deadline is the stream's
// expiry from the dial to the last byte read; abort() closes whatever is open so the pending
// operation ends at once with an error. Either way the cause is recorded.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // kNone until the first abort or timeout; that first cause is kept for the caller.
  enum class Why { kNone, kTimeout, kCancel };

  // A TLS context selects the TLS stream; without one the plain TCP stream is used. Exactly one of
  // the two optionals is ever engaged.
  explicit Exchange(std::shared_ptr<ssl::context> tls)
      : strand_(asio::make_strand(base::io())),
        dialer_(strand_, kDialTexts),
        tlsCtx_(std::move(tls)) {
    if (tlsCtx_) {
      tls_.emplace(strand_, *tlsCtx_);
    } else {
      plain_.emplace(strand_);
    }
  }

  Strand& strand() { return strand_; }
  Why why() const { return why_; }

  // Only the first cause counts; later calls do nothing. Closing the bottom socket makes whatever
  // read, write or connect is pending complete with an error.
  void abort(Why why) {
    if (why_ != Why::kNone) return;
    why_ = why;
    dialer_.stop();
    beast::error_code ec;
    lowest().socket().close(ec);
  }

  asio::awaitable<Result<HttpStreamed>> run(Target t, http::verb verb, std::string contentType,
                                            std::string body, HttpHeaders headers,
                                            std::size_t maxBody, const HttpSink& sink,
                                            DialDeadline deadline) {
    // Holding a shared pointer keeps the Exchange alive for the whole coroutine, even if no other
    // owner remains.
    auto self = shared_from_this();
    Status dialled;
    if (tls_) {
      dialled = co_await dialer_.dial(t, *tls_, deadline);
    } else {
      dialled = co_await dialer_.dial(t, *plain_, deadline);
    }
    if (!dialled) {
      // A dial that hit its deadline is recorded as a timeout, so once reports kHttpTimeout
      // instead of the dial's own text.
      if (dialled.error().is(kDialTimedOut)) timedOut();
      co_return fail(dialled.error());
    }

    // HTTP/1.1 with Connection: close: each Exchange serves one request on its own connection.
    http::request<http::string_body> req{verb, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, "quorbel-app");
    req.set(http::field::connection, "close");
    // Caller headers are set after the defaults, so one with the same name replaces the Host,
    // User-Agent or Connection value.
    for (const auto& [name, value] : headers) req.set(name, value);
    if (verb == http::verb::post) {
      req.set(http::field::content_type, contentType);
      req.body() = std::move(body);
    }
    // Sets Content-Length from the body (0 for GET), so the server never waits for more request
    // bytes.
    req.prepare_payload();

    if (tls_) co_return co_await exchange(*tls_, req, maxBody, sink);
    co_return co_await exchange(*plain_, req, maxBody, sink);
  }

 private:
  // The TCP stream under either variant; abort closes it to interrupt TLS and plain operations
  // alike.
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  // The deadline ran out; a cancel that came first stays the cause.
  void timedOut() {
    if (why_ == Why::kNone) why_ = Why::kTimeout;
  }

  template <class Stream>
  asio::awaitable<Result<HttpStreamed>> exchange(Stream& stream,
                                                 http::request<http::string_body>& req,
                                                 std::size_t maxBody, const HttpSink& sink) {
    beast::error_code ec;
    auto step = [&](std::string_view what) {
      // A stream expiry is turned into the timeout cause before the error text is built.
      if (ec == beast::error::timeout) timedOut();
      return fail(std::string(what) + ": " + ec.message());
    };

    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("요청 보내기 실패");

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // Beast's own limit is lifted so an oversized body is not an error; the `left` count below
    // enforces maxBody instead.
    parser.body_limit(boost::none);  // the cap is ours: what lies beyond it is never read
    co_await http::async_read_header(stream, buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("응답 읽기 실패");

    HttpStreamed out;
    out.head.status = static_cast<int>(parser.get().result_int());
    if (auto loc = parser.get().find(http::field::location); loc != parser.get().end())
      out.head.location = std::string(loc->value());
    if (auto n = parser.content_length()) out.head.contentLength = *n;
    // A head sink that returns false ends the exchange successfully with `stopped` set and no body
    // read; send relies on this to intercept redirects.
    if (sink.head && !sink.head(out.head)) {
      out.stopped = true;
      co_return out;
    }

    // Body bytes are read straight into this stack buffer, at most 16 KiB per read.
    char chunk[16 * 1024];
    std::size_t left = maxBody;
    while (!parser.is_done() && left > 0) {
      const std::size_t want = std::min(sizeof chunk, left);
      parser.get().body().data = chunk;
      parser.get().body().size = want;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer only means the chunk filled up before the body ended, so the loop goes on with
      // a fresh chunk.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return step("응답 읽기 실패");
      // The parser lowers body().size as it fills the chunk. For example, want 16384 and 1000 left
      // afterwards means 15384 bytes arrived.
      const std::size_t got = want - parser.get().body().size;
      left -= got;
      if (got > 0 && sink.body && !sink.body(std::string_view(chunk, got))) {
        out.stopped = true;
        co_return out;
      }
    }
    // If the cap ran out before the parser finished, the rest of the body is left unread and
    // reported as truncated. With maxBody 0 that is any answer that has a body.
    out.truncated = !parser.is_done();
    co_return out;
  }

  Strand strand_;
  Dialer dialer_;
  std::shared_ptr<ssl::context> tlsCtx_;
  std::optional<TlsStream> tls_;
  std::optional<beast::tcp_stream> plain_;
  Why why_ = Why::kNone;
};

// The five statuses the redirect rule can follow; 300 and 304 are returned as answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::string> resolveReference(std::string_view base, std::string_view reference) {
  auto from = boost::urls::parse_uri(base);
  if (!from) return fail(from.error().message());
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return fail(ref.error().message());
  boost::urls::url to;
  if (auto r = boost::urls::resolve(*from, *ref, to); !r) return fail(r.error().message());
  // Boost.URL keeps ".." segments that reach above the root; the RFC drops them.
  std::string out(to.buffer());
  // The path's offset in the buffer lets only the path be rewritten, keeping scheme, authority,
  // query and fragment as Boost produced them.
  const auto path = to.encoded_path();
  const auto at = static_cast<std::size_t>(path.data() - to.buffer().data());
  std::string clean(path);
  while (clean.starts_with("/../")) clean.erase(0, 3);
  if (clean == "/..") clean = "/";
  out.replace(at, path.size(), clean);
  return out;
}

struct HttpClient::Impl {
  HttpOptions opts;
  std::once_flag tlsOnce;
  std::shared_ptr<ssl::context> tls;
  std::string tlsErr;

  // Built on first use, so a command that never calls out reads no certificate store.
  Result<std::shared_ptr<ssl::context>> tlsContext() {
    // The context is built at most once. A failure is stored and every later call returns the same
    // error without retrying.
    std::call_once(tlsOnce, [this] {
      auto c = clientTLS(opts.caFile);
      if (c) {
        tls = std::move(*c);
      } else {
        tlsErr = "TLS 준비 실패: " + c.error().text();
      }
    });
    if (!tls) return fail(tlsErr);
    return tls;
  }

  // One request of a chain, on a connection of its own, ending by `deadline`.
  Result<HttpStreamed> once(const Context& ctx, const std::string& what, Target target,
                            http::verb verb, std::string_view contentType, std::string_view body,
                            const HttpHeaders& headers, std::size_t maxBody, const HttpSink& sink,
                            DialDeadline deadline) {
    std::shared_ptr<ssl::context> tlsCtx;
    if (target.tls) {
      auto c = tlsContext();
      if (!c) return fail(c.error().wrap(what));
      tlsCtx = *c;
    }

    // Starts as an error so the Result can be assigned inside the try; the Exchange constructor
    // can throw while making the strand or streams.
    Result<std::shared_ptr<Exchange>> made = fail("내부 오류");
    try {
      made = std::make_shared<Exchange>(tlsCtx);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap(what));
    }
    auto x = *made;
    // Shared with the completion handler, which may still be inside set_value when get returns.
    auto done = std::make_shared<std::promise<Result<HttpStreamed>>>();
    auto answer = done->get_future();
    try {
      asio::co_spawn(x->strand(),
                     x->run(std::move(target), verb, std::string(contentType), std::string(body),
                            headers, maxBody, sink, deadline),
                     [x, done](std::exception_ptr ep, Result<HttpStreamed> r) {
                       if (ep) r = fail("내부 오류");
                       done->set_value(std::move(r));
                     });
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap(what));
    }
    Subscription stop =
        ctx.onDone([x] { asio::post(x->strand(), [x] { x->abort(Exchange::Why::kCancel); }); });
    Result<HttpStreamed> r = answer.get();
    // Unsubscribes once the answer is in, so a later cancel of the context cannot reach this
    // finished Exchange.
    stop.reset();

    // The cause of an abort outranks the error the aborted operation reported.
    switch (x->why()) {
      case Exchange::Why::kTimeout:
        return fail(Error::of(kHttpTimeout).wrap(what));
      case Exchange::Why::kCancel:
        // A cancel with no context error falls through to whatever result the operation gave.
        if (auto e = ctx.err()) return fail(e->wrap(what));
        break;
      case Exchange::Why::kNone:
        break;
    }
    if (!r) return fail(r.error().wrap(what));
    return r;
  }

  // The request and, under the redirect rule, the redirects it leads to, all within the one
  // time limit.
  Result<HttpStreamed> send(const Context& ctx, http::verb verb, std::string_view url,
                            std::string_view contentType, std::string_view body,
                            const HttpHeaders& headers, std::size_t maxBody, const HttpSink& sink) {
    const std::string what = std::string(http::to_string(verb)) + " " + std::string(url);
    // One deadline for the whole chain, passed to every hop, so redirects share the time limit.
    const DialDeadline deadline = std::chrono::steady_clock::now() + opts.timeout;
    std::string current(url);
    std::string sendType(contentType);
    std::string sendBody(body);
    for (int made = 1;; ++made) {
      auto target = parseTarget(current, "https", "http");
      if (!target) return fail(target.error().wrap(what));
      // The context and the deadline are checked before each hop, so a chain stops between hops
      // too.
      if (auto e = ctx.err()) return fail(e->wrap(what));
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(Error::of(kHttpTimeout).wrap(what));

      // Set on the runtime's thread; read here only after the answer came back.
      bool follow = false;
      // Wraps the caller's sink so a followed redirect's head never reaches it; any other head is
      // passed on, and accepted when the caller has no head sink.
      const HttpSink hop{
          .head =
              [&](const HttpHead& h) {
                if (opts.redirect && isRedirect(h.status) && !h.location.empty()) {
                  follow = true;
                  return false;
                }
                return !sink.head || sink.head(h);
              },
          .body = sink.body,
      };
      auto r = once(ctx, what, std::move(*target), verb, sendType, sendBody, headers, maxBody, hop,
                    deadline);
      // Errors, non-redirect answers and redirects not followed all return as they are.
      if (!r || !follow) return r;

      auto next = resolveReference(current, r->head.location);
      if (!next) return fail(next.error().prefixed("넘겨 줄 주소를 해석할 수 없음: ").wrap(what));
      // `made` counts requests already sent, starting at 1 for the first, so the rule can cap the
      // chain's length.
      if (auto allowed = opts.redirect(made, *next); !allowed)
        return fail(allowed.error().wrap(what));
      const int status = r->head.status;
      // For example, a POST answered with 302 continues as a GET with no type or body. 307 and 308
      // keep the method and body, and so does a 301 or 302 after a non-POST request.
      if (status == 303 || (verb == http::verb::post && (status == 301 || status == 302))) {
        verb = http::verb::get;
        sendType.clear();
        sendBody.clear();
      }
      current = std::move(*next);
    }
  }

  Result<HttpResponse> collect(const Context& ctx, http::verb verb, std::string_view url,
                               std::string_view contentType, std::string_view body,
                               const HttpHeaders& headers, std::size_t maxBody) {
    HttpResponse res;
    // Appends every chunk and never stops early; only the body cap limits it, and truncation is
    // copied into the response below.
    const HttpSink sink{.head = nullptr, .body = [&res](std::string_view chunk) {
                          res.body.append(chunk);
                          return true;
                        }};
    auto r = send(ctx, verb, url, contentType, body, headers, maxBody, sink);
    if (!r) return fail(r.error());
    res.status = r->head.status;
    res.location = std::move(r->head.location);
    res.truncated = r->truncated;
    return res;
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::post(const Context& ctx, std::string_view url,
                                      std::string_view contentType, std::string_view body,
                                      std::size_t maxBody) {
  // POST sends no extra header fields.
  return impl_->collect(ctx, http::verb::post, url, contentType, body, {}, maxBody);
}

Result<HttpResponse> HttpClient::get(const Context& ctx, std::string_view url, std::size_t maxBody,
                                     const HttpHeaders& headers) {
  // GET sends no content type or body.
  return impl_->collect(ctx, http::verb::get, url, {}, {}, headers, maxBody);
}

Result<HttpStreamed> HttpClient::stream(const Context& ctx, std::string_view url,
                                        const HttpHeaders& headers, std::size_t maxBody,
                                        const HttpSink& sink) {
  // The caller's sink is used as is, so its head sink sees only the final answer of the chain.
  return impl_->send(ctx, http::verb::get, url, {}, {}, headers, maxBody, sink);
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->opts.timeout; }

}  // namespace qb::link
