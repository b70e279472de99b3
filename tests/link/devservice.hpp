/*
 * Starts the Node devservice as a child process for one test, learns its port and TLS mode from
 * the first line it prints, and calls its HTTP control API. The constructor installs the service's
 * packages if needed, then forks and execs node with port 0. It then waits up to 20 seconds for a
 * JSON line on the child's stdout. The destructor sends SIGTERM and reaps the child. Every get or
 * post opens a fresh loopback connection through call(), which picks a plain or TLS stream and
 * hands it to exchange(). received() and apps() each wrap one control path.
 */
#pragma once
// Runs the local stand-in service (devservice/) for a test and talks to its control API.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QB_SOURCE_DIR
#error "QB_SOURCE_DIR must name the source tree"
#endif

namespace qb::test {

namespace json = boost::json;

class DevService {
 public:
  // `extra`: more command-line arguments (for example --tls-cert/--tls-key).
  explicit DevService(std::vector<std::string> extra = {}) {
    const std::filesystem::path dir = std::filesystem::path(QB_SOURCE_DIR) / "devservice";
    // The presence of the ws package stands in for an installed tree. npm ci runs only when it is
    // absent, its output is discarded, and a nonzero exit throws.
    if (!std::filesystem::exists(dir / "node_modules" / "ws")) {
      std::string cmd = "cd '" + dir.string() + "' && npm ci --silent >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("npm ci failed in devservice");
    }
    int out[2];
    // Both ends are close-on-exec, so node inherits only the copy that dup2 puts on fd 1. Once the
    // child exits, the parent's read therefore sees end of file instead of blocking.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Port 0 lets the service take any free port; the real one comes back in the JSON line.
    std::vector<std::string> args{"node", "server.js", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    // Child: stdout goes to the pipe. Exit 126 means chdir failed and 127 means exec failed;
    // either shows up in the parent as "devservice ended before listening".
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closes its write end first, or a dead child would never produce end of file.
    std::string line = read_line(out[0], std::chrono::seconds(20));
    ::close(out[0]);
    // The line must be a JSON object with an integer "port" and a boolean "tls"; at() throws if
    // either is missing.
    auto v = json::parse(line);
    port_ = static_cast<int>(v.at("port").as_int64());
    tls_ = v.at("tls").as_bool();
  }
  ~DevService() {
    // Only a forked child is signalled, and waitpid blocks until it has exited so no zombie is
    // left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Copies would signal and wait for the same pid twice.
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const { return port_; }
  // The link URL on `host` (which must resolve to 127.0.0.1 for the service to answer).
  std::string ws_url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/app";
  }

  struct Answer {
    int status = 0;
    json::value body;
  };
  Answer get(const std::string& target) { return call(boost::beast::http::verb::get, target, ""); }
  // With the default argument the request body is the text {}.
  Answer post(const std::string& target, const json::value& body = json::object{}) {
    return call(boost::beast::http::verb::post, target, json::serialize(body));
  }

  // The raw texts the app sent, in order, filtered by the query (for example "t=hello&min=1").
  std::vector<std::string> received(const std::string& query) {
    // The query is appended as given, with no escaping.
    auto a = get("/control/received?" + query);
    std::vector<std::string> out;
    // Each element of "messages" must carry a string "raw"; otherwise at() throws.
    for (const auto& m : a.body.at("messages").as_array()) out.emplace_back(m.at("raw").as_string());
    return out;
  }
  // Waits (at most `wait_ms`) until at least `min` connections match `query`; their count.
  std::size_t apps(const std::string& query, int min = 0, int wait_ms = 10000) {
    std::string q = "/control/apps?" + query;
    // With min 0 no wait is requested. For example, query "x=1" with min 2 becomes
    // "/control/apps?x=1&min=2&waitMs=10000"; the result is the size of the returned "apps" array.
    if (min > 0) q += "&min=" + std::to_string(min) + "&waitMs=" + std::to_string(wait_ms);
    return get(q).body.at("apps").as_array().size();
  }

 private:
  // The deadline is fixed once, so the limit bounds the whole wait across all reads, not each
  // read.
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A timeout (0) and a poll error (-1, including an interrupt) both throw.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("devservice did not start");
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file or a read error before a newline means the child died or closed stdout.
      if (n <= 0) throw std::runtime_error("devservice ended before listening");
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Only the text before the first newline is returned; any later output already read is
    // dropped.
    return line.substr(0, line.find('\n'));
  }

  template <class Stream>
  static Answer exchange(Stream& s, boost::beast::http::verb verb, const std::string& target, const std::string& body) {
    namespace http = boost::beast::http;
    // Works for any synchronous Beast stream; 11 selects HTTP/1.1. The JSON content type is sent
    // on GET as well.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (verb == http::verb::post) req.body() = body;
    // Sets Content-Length from the body, which is empty except for POST.
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Removes the parser's default body size cap, so large control answers still parse.
    parser.body_limit(boost::none);
    http::read(s, buf, parser);
    Answer a;
    a.status = static_cast<int>(parser.get().result_int());
    // The status is not checked here, so error responses come back with their parsed body; a
    // non-JSON body throws.
    a.body = json::parse(parser.get().body());
    return a;
  }

  Answer call(boost::beast::http::verb verb, const std::string& target, const std::string& body) {
    namespace asio = boost::asio;
    // Each call uses its own io_context and connection, all synchronous.
    asio::io_context ioc;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
    if (!tls_) {
      boost::beast::tcp_stream s(ioc);
      s.connect(ep);
      return exchange(s, verb, target, body);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);  // the control channel of a test, not the link
    boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
    // TCP connects beneath the TLS layer, and the handshake must finish before any HTTP is
    // written.
    boost::beast::get_lowest_layer(s).connect(ep);
    s.handshake(asio::ssl::stream_base::client);
    return exchange(s, verb, target, body);
  }

  // Stays -1 until fork succeeds, which keeps the destructor from signalling anything.
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace qb::test
