#pragma once
// The local stand-in service (devservice/) started as a child process for a test or a suite,
// over plain TCP or TLS, with a small client for its control API.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

#ifndef QB_SOURCE_DIR
#error "QB_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace qb::test {

class StandIn {
 public:
  // A control call's HTTP status and its JSON body (null when the body is not JSON; status 0
  // when the call itself failed, which is also reported as a test failure).
  struct Answer {
    int status = 0;
    boost::json::value body;
  };

  // Starts `node devservice/server.js --port 0 <extra...>` (for example --tls-cert/--tls-key)
  // and reads the address from its listening line. Installs the service's packages first when
  // they are missing or older than the lock file.
  Status start(const std::vector<std::string>& extra = {}) {
    // OpenSSL first, then the runtime's pool (the timed reads below start it): exit handlers
    // run in reverse, so the pool's threads end, and free their OpenSSL error state, before
    // OpenSSL cleans up. The other order leaves that state behind and LeakSanitizer fails the
    // suite at exit.
    ::OPENSSL_init_ssl(0, nullptr);
    const std::filesystem::path dir = serviceDir();
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
    if (needsInstall(dir)) {
      base::SpawnSpec npm{.path = "/usr/bin/npm",
                          .args = {"ci", "--no-audit", "--no-fund"},
                          .env = env,
                          .dir = dir.string(),
                          .stderrMode = base::StderrMode::kToStdout};
      auto p = base::Process::spawn(npm);
      if (!p) return fail(p.error());
      auto st = p->wait(Context::background().withTimeout(std::chrono::minutes(3)));
      if (!st || !st->success()) return fail("npm ci failed");
    }
    base::SpawnSpec spec{.path = "/usr/bin/node",
                         .args = {"server.js", "--port", "0"},
                         .env = env,
                         .dir = dir.string()};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    auto p = base::Process::spawn(spec);
    if (!p) return fail(p.error());
    proc_.emplace(std::move(*p));
    auto line = proc_->readLine(4096, Context::background().withTimeout(std::chrono::seconds(30)));
    if (!line || line->kind != base::Line::kLine)
      return fail("no listening line: " + proc_->stderrTail());
    boost::system::error_code ec;
    auto v = boost::json::parse(line->text, ec);
    const auto* o = ec ? nullptr : v.if_object();
    if (!o || !o->contains("url") || !o->contains("port") || !o->contains("tls"))
      return fail("bad listening line: " + line->text);
    url_ = std::string(o->at("url").as_string());
    port_ = static_cast<int>(o->at("port").as_int64());
    tls_ = o->at("tls").as_bool();
    return {};
  }

  // The service's base URL, as it announced it.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The link URL on `host` (which must resolve to 127.0.0.1 for the service to answer).
  std::string wsUrl(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/app";
  }

  // POSTs a control call.
  Answer control(const std::string& path, const boost::json::value& body = boost::json::object()) {
    return call(boost::beast::http::verb::post, path, boost::json::serialize(body));
  }
  Answer get(const std::string& pathAndQuery) {
    return call(boost::beast::http::verb::get, pathAndQuery, "");
  }

  // The raw texts the app sent, in order, filtered by the query (for example "t=hello&min=1").
  std::vector<std::string> received(const std::string& query) {
    auto a = get("/control/received?" + query);
    std::vector<std::string> out;
    for (const auto& m : a.body.at("messages").as_array())
      out.emplace_back(m.at("raw").as_string());
    return out;
  }
  // Waits (at most `waitMs`) until at least `min` connections match `query`; their count.
  std::size_t apps(const std::string& query, int min = 0, int waitMs = 10000) {
    std::string q = "/control/apps?" + query;
    if (min > 0) q += "&min=" + std::to_string(min) + "&waitMs=" + std::to_string(waitMs);
    return get(q).body.at("apps").as_array().size();
  }

  static std::filesystem::path serviceDir() {
    return std::filesystem::path(QB_SOURCE_DIR) / "devservice";
  }

 private:
  static bool needsInstall(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto modules = std::filesystem::last_write_time(dir / "node_modules", ec);
    if (ec) return true;
    const auto lock = std::filesystem::last_write_time(dir / "package-lock.json", ec);
    return !ec && lock > modules;
  }

  // One request per connection. Control calls may wait on the service (waitMs up to about
  // 20 s), so the limit is well above that. Over TLS the certificate is not checked: this is
  // the test's own control channel, not the link under test.
  Answer call(boost::beast::http::verb verb, const std::string& target, const std::string& body) {
    namespace asio = boost::asio;
    try {
      asio::io_context ioc;
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port_));
      if (!tls_) {
        boost::beast::tcp_stream s(ioc);
        s.expires_after(kCallLimit);
        s.connect(ep);
        return exchange(s, verb, target, body);
      }
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
      boost::beast::get_lowest_layer(s).expires_after(kCallLimit);
      boost::beast::get_lowest_layer(s).connect(ep);
      s.handshake(asio::ssl::stream_base::client);
      return exchange(s, verb, target, body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "control call " << target << " failed: " << e.what();
      return {};
    }
  }

  template <class Stream>
  static Answer exchange(Stream& s, boost::beast::http::verb verb, const std::string& target,
                         const std::string& body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (verb == http::verb::post) req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(s, buf, parser);
    Answer a;
    a.status = static_cast<int>(parser.get().result_int());
    boost::system::error_code ec;
    auto v = boost::json::parse(parser.get().body(), ec);
    if (!ec) a.body = std::move(v);
    return a;
  }

  static constexpr std::chrono::seconds kCallLimit{130};
  static constexpr std::uint64_t kBodyLimit = 64 << 20;

  std::optional<base::Process> proc_;
  std::string url_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace qb::test
