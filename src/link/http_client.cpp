#include "link/http_client.hpp"
#include "link/target.hpp"
#include "link/tls.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"

namespace qb::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// One request in flight. Everything runs on one strand; abort() closes whatever is open so the
// pending operation ends at once with an error, and records why.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  enum class Why { none, timeout, cancel };

  Exchange(std::shared_ptr<ssl::context> tls)
      : strand_(asio::make_strand(base::io())), resolver_(strand_), timer_(strand_), tlsCtx_(std::move(tls)) {}

  Strand& strand() { return strand_; }
  Why why() const { return why_; }

  void abort(Why why) {
    if (why_ != Why::none) return;
    why_ = why;
    resolver_.cancel();
    timer_.cancel();
    beast::error_code ec;
    lowest().socket().close(ec);
  }

  void armTimer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->abort(Why::timeout);
    });
  }
  void stopTimer() { timer_.cancel(); }

  asio::awaitable<Result<HttpResponse>> run(Target t, http::verb verb, std::string contentType, std::string body,
                                           std::size_t maxBody) {
    auto self = shared_from_this();
    beast::error_code ec;
    auto step = [&](std::string_view what) { return fail(std::string(what) + ": " + ec.message()); };

    if (why_ != Why::none) co_return fail("중단됨");
    auto endpoints = co_await resolver_.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("이름 찾기 실패");

    if (t.tls) {
      tls_.emplace(strand_, *tlsCtx_);
    } else {
      plain_.emplace(strand_);
    }
    if (why_ != Why::none) co_return fail("중단됨");
    co_await lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("연결 실패");

    http::request<http::string_body> req{verb, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, "quorbel-app");
    req.set(http::field::connection, "close");
    if (verb == http::verb::post) {
      req.set(http::field::content_type, contentType);
      req.body() = std::move(body);
    }
    req.prepare_payload();

    if (t.tls) {
      // SNI carries names only; an address is checked against the certificate's IP entries.
      if (!isAddress(t.host) && !SSL_set_tlsext_host_name(tls_->native_handle(), t.host.c_str()))
        co_return fail("TLS 이름 설정 실패");
      tls_->set_verify_mode(ssl::verify_peer);
      tls_->set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return step("TLS 연결 실패");
      co_return co_await exchange(*tls_, req, maxBody);
    }
    co_return co_await exchange(*plain_, req, maxBody);
  }

 private:
  beast::tcp_stream& lowest() {
    if (tls_) return beast::get_lowest_layer(*tls_);
    if (!plain_) plain_.emplace(strand_);
    return *plain_;
  }

  template <class Stream>
  asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, http::request<http::string_body>& req,
                                                std::size_t maxBody) {
    beast::error_code ec;
    auto step = [&](std::string_view what) { return fail(std::string(what) + ": " + ec.message()); };

    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("요청 보내기 실패");

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the cap is ours: what lies beyond it is never read
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return step("응답 읽기 실패");

    HttpResponse res;
    res.status = static_cast<int>(parser.get().result_int());
    if (auto loc = parser.get().find(http::field::location); loc != parser.get().end())
      res.location = std::string(loc->value());

    char chunk[16 * 1024];
    while (!parser.is_done() && res.body.size() < maxBody) {
      const std::size_t want = std::min(sizeof chunk, maxBody - res.body.size());
      parser.get().body().data = chunk;
      parser.get().body().size = want;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return step("응답 읽기 실패");
      res.body.append(chunk, want - parser.get().body().size);
    }
    res.truncated = !parser.is_done();
    co_return res;
  }

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::shared_ptr<ssl::context> tlsCtx_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::optional<beast::tcp_stream> plain_;
  Why why_ = Why::none;
};

}  // namespace

struct HttpClient::Impl {
  HttpOptions opts;
  std::once_flag tlsOnce;
  std::shared_ptr<ssl::context> tls;
  std::string tlsErr;

  // Built on first use, so a command that never calls out reads no certificate store.
  Result<std::shared_ptr<ssl::context>> tlsContext() {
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

  Result<HttpResponse> send(const Context& ctx, http::verb verb, std::string_view url, std::string_view contentType,
                            std::string_view body, std::size_t maxBody) {
    const std::string what = std::string(http::to_string(verb)) + " " + std::string(url);
    auto target = parseTarget(url, "https", "http");
    if (!target) return fail(target.error().wrap(what));
    if (auto e = ctx.err()) return fail(e->wrap(what));

    std::shared_ptr<ssl::context> tlsCtx;
    if (target->tls) {
      auto c = tlsContext();
      if (!c) return fail(c.error().wrap(what));
      tlsCtx = *c;
    }

    Result<std::shared_ptr<Exchange>> made = fail("내부 오류");
    try {
      made = std::make_shared<Exchange>(tlsCtx);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap(what));
    }
    auto x = *made;
    // Shared with the completion handler, which may still be inside set_value when get returns.
    auto done = std::make_shared<std::promise<Result<HttpResponse>>>();
    auto answer = done->get_future();
    try {
      asio::post(x->strand(), [x, limit = opts.timeout] { x->armTimer(limit); });
      asio::co_spawn(x->strand(),
                     x->run(std::move(*target), verb, std::string(contentType), std::string(body), maxBody),
                     [x, done](std::exception_ptr ep, Result<HttpResponse> r) {
                       x->stopTimer();
                       if (ep) r = fail("내부 오류");
                       done->set_value(std::move(r));
                     });
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap(what));
    }
    Subscription stop = ctx.on_done([x] { asio::post(x->strand(), [x] { x->abort(Exchange::Why::cancel); }); });
    Result<HttpResponse> r = answer.get();
    stop.reset();

    // The cause of an abort outranks the error the aborted operation reported.
    switch (x->why()) {
      case Exchange::Why::timeout:
        return fail(Error::of(kHttpTimeout).wrap(what));
      case Exchange::Why::cancel:
        if (auto e = ctx.err()) return fail(e->wrap(what));
        break;
      case Exchange::Why::none:
        break;
    }
    if (!r) return fail(r.error().wrap(what));
    return r;
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(options); }
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Post(const Context& ctx, std::string_view url, std::string_view contentType,
                                      std::string_view body, std::size_t maxBody) {
  return impl_->send(ctx, http::verb::post, url, contentType, body, maxBody);
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string_view url, std::size_t maxBody) {
  return impl_->send(ctx, http::verb::get, url, {}, {}, maxBody);
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->opts.timeout; }

}  // namespace qb::link
