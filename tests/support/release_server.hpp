#pragma once
// An in-process HTTPS server for tests of release fetching and downloads: a test certificate
// authority made at construction, a server certificate for 127.0.0.1 and localhost (both reach
// the one listener on 127.0.0.1), answers scripted per path (and optionally per host) and a log
// of the requests it received. Each connection carries one request and is closed after its
// answer, which is all the HTTP client under test ever asks for.
//
// Also an Ed25519 key pair made at test time, to sign documents the way the release process
// does. Everything here is OpenSSL, Asio and Beast only.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qb::test {

namespace detail {
// OpenSSL is set up before anything else in a test program, before the runtime's thread pool
// can start: exit handlers run in reverse order, so the pool's threads end, and free their
// OpenSSL state, before OpenSSL cleans up. The other order leaves that state behind and
// LeakSanitizer fails the program at exit. The first initialisation decides, so the client's
// own later call changes nothing.
inline const bool kOpensslFirst = OPENSSL_init_ssl(0, nullptr) == 1;
}  // namespace detail

// Standard Base64 with padding, no line breaks.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An Ed25519 key pair made fresh for a test; the private half never leaves the process.
class Ed25519Key {
 public:
  Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  // The 32 raw bytes of the public key.
  std::string publicRaw() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    raw.resize(len);
    return raw;
  }
  // The public key as a build setting stores it: standard Base64 of the 32 bytes.
  std::string publicBase64() const { return base64(publicRaw()); }

  // The 64-byte plain Ed25519 signature over `data`.
  std::string signRaw(std::string_view data) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    sig.resize(len);
    return sig;
  }
  // The text of a detached signature file over `data`: Base64 and a newline.
  std::string signatureFile(std::string_view data) const { return base64(signRaw(data)) + "\n"; }

 private:
  EVP_PKEY* key_;
};

namespace certs {

inline X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* name,
                         long serial, std::vector<std::pair<int, const char*>> extensions) {
  X509* c = X509_new();
  if (!c) return nullptr;
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  bool ok = true;
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ok = ok && ext && X509_add_ext(c, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  if (!ok || X509_sign(c, issuerKey, EVP_sha256()) == 0) {
    X509_free(c);
    return nullptr;
  }
  return c;
}

template <class Write>
bool writeWith(const std::filesystem::path& file, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  bool ok = write(bio) == 1;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (ok) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data, n);
    ok = static_cast<bool>(out);
  }
  BIO_free(bio);
  return ok;
}
inline bool writePem(const std::filesystem::path& file, X509* cert) {
  return writeWith(file, [cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}
inline bool writeKey(const std::filesystem::path& file, EVP_PKEY* key) {
  return writeWith(file, [key](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace certs

// A test authority and a server certificate for IP:127.0.0.1 and DNS:localhost signed by it,
// as PEM files in `dir`: ca.pem, server.pem and server.key.
inline void makeTestCertificates(const std::filesystem::path& dir) {
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* srvKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = certs::certificate(caKey, nullptr, caKey, "qb-release-test-ca", 1,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  X509* srv = certs::certificate(srvKey, ca, caKey, "localhost", 2,
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  {NID_ext_key_usage, "serverAuth"}});
  const bool ok = ca && srv && certs::writePem(dir / "ca.pem", ca) &&
                  certs::writePem(dir / "server.pem", srv) &&
                  certs::writeKey(dir / "server.key", srvKey);
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(caKey);
  if (!ok) throw std::runtime_error("test certificates could not be made");
}

// One scripted answer.
struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as the Location header when set.
  std::string location;
  // The head is sent, then nothing more until the client goes away or the server stops.
  bool stall = false;
  // Content-Length to announce instead of the body's real size; the body is sent as it is and
  // the connection closed, so a longer announcement leaves the client short of bytes.
  std::optional<std::uint64_t> announcedLength;
  // The body without a Content-Length: in chunked transfer coding, or (when not chunked)
  // delimited only by the end of the connection.
  bool chunked = false;
  bool noLength = false;
  // A pause before the answer starts (the server's destructor waits for it to pass).
  std::chrono::milliseconds delay{0};

  static Route ok(std::string body) { return Route{.body = std::move(body)}; }
  static Route redirect(std::string location, int status = 302) {
    return Route{.status = status, .location = std::move(location)};
  }
  static Route withStatus(int status, std::string body = {}) {
    return Route{.status = status, .body = std::move(body)};
  }
};

// What the server received.
struct LoggedRequest {
  std::string method;
  std::string host;                            // the Host header without its port
  std::string path;                            // the request target as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

class ReleaseServer {
 public:
  // Writes ca.pem (the test authority), server.pem and server.key into `dir`, which must exist
  // and outlive the server, then listens on 127.0.0.1 on a port of the system's choice.
  explicit ReleaseServer(const std::filesystem::path& dir)
      : caFile_((dir / "ca.pem").string()), tls_(boost::asio::ssl::context::tls_server) {
    makeTestCertificates(dir);
    tls_.use_certificate_chain_file((dir / "server.pem").string());
    tls_.use_private_key_file((dir / "server.key").string(), boost::asio::ssl::context::pem);
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ReleaseServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto* s : live_) s->lowest_layer().close(ec);
    });
    thread_.join();
  }

  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  // "https://<host>:<port><path>"; host is 127.0.0.1 or localhost.
  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // The answer for `path` on any host; a route for a host of its own outranks it.
  void route(const std::string& path, Route r) { route("", path, std::move(r)); }
  void route(const std::string& host, const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[{host, path}] = std::move(r);
  }
  void clearRoutes() {
    std::lock_guard lock(mu_);
    routes_.clear();
  }

  std::vector<LoggedRequest> requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // Blocks until `n` requests are in the log or `within` has passed; whether they came.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, within, [&] { return log_.size() >= n; });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::asio::ssl::stream<Socket>;

  // Unanswered paths get 404.
  Route lookup(const std::string& host, const std::string& path) const {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find({host, path}); it != routes_.end()) return it->second;
    if (auto it = routes_.find({"", path}); it != routes_.end()) return it->second;
    return Route::withStatus(404, "not found");
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      Socket s = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(s)), boost::asio::detached);
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 303:
        return "See Other";
      case 307:
        return "Temporary Redirect";
      case 308:
        return "Permanent Redirect";
      case 404:
        return "Not Found";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  // The answer as bytes: head, and the body framed the way the route asks.
  static std::pair<std::string, std::string> render(const Route& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    head += "Connection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    std::string body = r.body;
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      std::string framed;
      constexpr std::size_t kPiece = 4000;
      for (std::size_t at = 0; at < body.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, body.size() - at);
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        framed += size;
        framed.append(body, at, n);
        framed += "\r\n";
      }
      framed += "0\r\n\r\n";
      body = std::move(framed);
    } else if (!r.noLength) {
      head += "Content-Length: " + std::to_string(r.announcedLength.value_or(body.size())) + "\r\n";
    }
    head += "\r\n";
    return {std::move(head), std::move(body)};
  }

  // The connection is known to the destructor while it lives, which closes it to end a stall.
  boost::asio::awaitable<void> serve(Socket socket) {
    auto stream = std::make_unique<Stream>(std::move(socket), tls_);
    live_.insert(stream.get());
    boost::system::error_code ec;
    co_await handle(*stream, ec);
    live_.erase(stream.get());
  }

  boost::asio::awaitable<void> handle(Stream& stream, boost::system::error_code& ec) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, token);
    if (ec) co_return;

    LoggedRequest seen{.method = std::string(req.method_string()),
                       .host = std::string(req[http::field::host]),
                       .path = std::string(req.target()),
                       .headers = {}};
    if (auto colon = seen.host.rfind(':'); colon != std::string::npos) seen.host.resize(colon);
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(f.value());
    }
    Route r = lookup(seen.host, seen.path);
    {
      std::lock_guard lock(mu_);
      log_.push_back(std::move(seen));
    }
    logged_.notify_all();

    if (r.delay.count() > 0) {
      asio::steady_timer pause(stream.get_executor(), r.delay);
      co_await pause.async_wait(token);
      if (ec) co_return;
    }
    auto [head, body] = render(r);
    co_await asio::async_write(stream, asio::buffer(head), token);
    if (ec) co_return;
    if (r.stall) {
      // Nothing more is sent; the read ends when the client closes or the server stops.
      char sink[256];
      while (!ec) co_await stream.async_read_some(asio::buffer(sink), token);
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(body), token);
    if (ec) co_return;
    co_await stream.async_shutdown(token);
  }

  std::string caFile_;
  boost::asio::ssl::context tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::set<Stream*> live_;  // touched on the server's thread only
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<LoggedRequest> log_;
  std::thread thread_;
};

}  // namespace qb::test
