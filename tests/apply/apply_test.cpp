// Downloads against the in-process HTTPS release server: the size cap with and without an
// announced length, the digest check, failures sorted by kind, and never a file left behind.

#include "apply/apply.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/no_hang.hpp"
#include "support/release_server.hpp"
#include "support/sandbox.hpp"

namespace qb::apply {
namespace {

using namespace std::chrono_literals;
using manifest::kNetwork;
using manifest::kVerify;
using manifest::kWrite;
using test::ReleaseServer;
using test::Route;
namespace fs = std::filesystem;

// Builds the lowercase hex SHA-256 of data with OpenSSL's one-shot EVP_Digest: two digits per
// byte, 64 characters in all. The tests use it to make the expected digests for downloadLimit.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

std::string upper(std::string s) {
  // The unsigned char cast keeps toupper defined for bytes above 127. Only ASCII letters change,
  // which is all a hex digest holds.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a fresh sandbox, a TLS release server whose certificate files live under tls, and
// a client with a 10 s timeout. TearDown stops the server before the sandbox is removed.
class Download : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(path("tls"));
    server_ = std::make_unique<ReleaseServer>(path("tls"));
    client_ = client(10s);
  }
  void TearDown() override {
    server_.reset();
    Sandbox::TearDown();
  }
  std::unique_ptr<manifest::Client> client(std::chrono::milliseconds timeout) {
    return std::make_unique<manifest::Client>(manifest::Rules{.webHost = "127.0.0.1",
                                                              .cdnHost = "localhost",
                                                              .port = server_->port(),
                                                              .keys = {},
                                                              .version = "2.0.1"},
                                              server_->caFile(), timeout);
  }
  std::string cdn(std::string_view p) const { return server_->url("localhost", p); }
  // Downloads into the sandbox, to out.bin unless rel says otherwise, under ctx_'s 60 s deadline.
  Status download(std::string_view url, std::string_view sha, std::int64_t limit,
                  const std::string& rel = "out.bin") {
    return downloadLimit(ctx_, *client_, url, sha, path(rel), limit);
  }

  std::unique_ptr<ReleaseServer> server_;
  std::unique_ptr<manifest::Client> client_;
  Context ctx_ = Context::background().withTimeout(60s);
};

TEST_F(Download, TheLimitHoldsWhateverTheFraming) {
  const std::string body(70000, 'q');
  const std::string sha = sha256Hex(body);
  const std::int64_t n = static_cast<std::int64_t>(body.size());
  // Whether the body comes with Content-Length, chunked, or ended by closing the connection, a
  // body exactly at the limit is accepted and one byte over is refused. Only an announced length
  // lets the error quote the size (70000) before the body is read. When the server announces n
  // bytes but sends more, the file holds just the n announced bytes, so the digest still matches.
  const struct {
    const char* name;
    Route route;
    std::int64_t limit;
    const char* error;  // nullptr: the download succeeds
  } cases[] = {
      {"announced, exactly the limit", Route::ok(body), n, nullptr},
      {"chunked, exactly the limit", Route{.body = body, .chunked = true}, n, nullptr},
      {"until close, exactly the limit", Route{.body = body, .noLength = true}, n, nullptr},
      {"announced, one byte over", Route::ok(body), n - 1, "확인 실패: 파일이 너무 큼(70000)"},
      {"chunked, one byte over", Route{.body = body, .chunked = true}, n - 1,
       "확인 실패: 파일이 너무 큼"},
      {"until close, one byte over", Route{.body = body, .noLength = true}, n - 1,
       "확인 실패: 파일이 너무 큼"},
      {"announced small, sent large", Route{.body = body + "tail", .announcedLength = n}, n,
       nullptr},
      {"chunked, far over", Route{.body = body, .chunked = true}, 10, "확인 실패: 파일이 너무 큼"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("/f", c.route);
    auto st = download(cdn("/f"), sha, c.limit);
    if (!c.error) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(read("out.bin"), body);
      // Removed so that the next case's no-file check starts clean.
      fs::remove(path("out.bin"));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kVerify));
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(exists("out.bin")) << "a refused download leaves no file";
  }
}

TEST_F(Download, TheFileIsMadeWithTheUsualModeAndTheRequestSaysWhoAsks) {
  // The explicit length 12 keeps the embedded NUL, which a C string would stop at.
  const std::string body("binary\0bytes", 12);
  server_->route("/f", Route::ok(body));
  // Under umask 022, the file must come out 0644, the ordinary mode for a new file.
  const mode_t old = ::umask(022);
  auto st = download(cdn("/f"), sha256Hex(body), 1000);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(path("out.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  // The user-agent is built from the client's version.
  EXPECT_EQ(log[0].headers.at("user-agent"), "QuorbelUpdater/2.0.1");
  EXPECT_EQ(log[0].method, "GET");
}

TEST_F(Download, TheDigestMatchesInAnyCaseAndWithSpaceAround) {
  const std::string body = "payload";
  const std::string sha = sha256Hex(body);
  server_->route("/f", Route::ok(body));
  // The expected digest matches ignoring case and surrounding whitespace: upper case, a leading
  // space and tab with a trailing newline, and both at once.
  for (const std::string& expected : {upper(sha), " \t" + sha + "\n", "\n" + upper(sha) + "  "}) {
    SCOPED_TRACE(expected);
    auto st = download(cdn("/f"), expected, 100);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(read("out.bin"), body);
  }
}

TEST_F(Download, ADigestMismatchNamesBothAndLeavesNoFile) {
  const std::string body = "payload";
  server_->route("/f", Route::ok(body));
  // An older out.bin is deleted on a mismatch too. The error quotes the expected digest exactly as
  // given, untrimmed, next to the received one.
  write("out.bin", "an older file");
  const std::string expected = " " + sha256Hex("other") + "\n";
  auto st = download(cdn("/f"), expected, 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kVerify));
  EXPECT_EQ(st.error().text(),
            "확인 실패: sha256 이 다름(기대 " + expected + ", 받은 " + sha256Hex(body) + ")");
  EXPECT_FALSE(exists("out.bin"));
}

TEST_F(Download, StatusesAreSortedAndLeaveAnExistingFileAlone) {
  // Non-success statuses such as 404, 204 and 301 are verify failures. 5xx and 429 are network
  // errors.
  const struct {
    Route route;
    const Sentinel* kind;
    const char* text;
  } cases[] = {
      {Route::withStatus(404, "nope"), &kVerify, "확인 실패: zip 주소 응답 404"},
      {Route::withStatus(204), &kVerify, "확인 실패: zip 주소 응답 204"},
      {Route{.status = 301}, &kVerify, "확인 실패: zip 주소 응답 301"},
      {Route::withStatus(500, "oops"), &kNetwork, "네트워크 오류: 500"},
      {Route::withStatus(502), &kNetwork, "네트워크 오류: 502"},
      {Route::withStatus(429), &kNetwork, "네트워크 오류: 429"},
  };
  // The status is known before anything is written, so this existing file must survive every case.
  write("out.bin", "keep me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    server_->route("/f", c.route);
    auto st = download(cdn("/f"), sha256Hex(""), 100);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(*c.kind));
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(read("out.bin"), "keep me") << "nothing was created, so nothing is deleted";
  }
}

TEST_F(Download, RedirectsFollowTheReleaseRule) {
  const std::string body = "from the cdn";
  // A redirect from the web host to the CDN host is followed. Below, a redirect to a host off the
  // list is refused with a verify error that names the host.
  server_->route("127.0.0.1", "/downloads/q", Route::redirect(cdn("/r/q")));
  server_->route("localhost", "/r/q", Route::ok(body));
  ASSERT_TRUE(download(server_->url("127.0.0.1", "/downloads/q"), sha256Hex(body), 100));
  EXPECT_EQ(read("out.bin"), body);

  fs::remove(path("out.bin"));
  server_->route("127.0.0.1", "/downloads/q", Route::redirect("https://example.invalid/q"));
  auto st = download(server_->url("127.0.0.1", "/downloads/q"), sha256Hex(body), 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kVerify));
  EXPECT_NE(st.error().text().find("확인 실패: 허용 안 된 주소로 넘겨 줌 example.invalid"),
            std::string::npos)
      << st.error().text();
  EXPECT_FALSE(exists("out.bin"));
}

TEST_F(Download, AnAddressOffTheHostsIsRefusedUnasked) {
  const std::string port = std::to_string(server_->port());
  // A foreign host, plain http, a wrong port (the real port with a 1 appended) and a missing
  // scheme are all refused before any request. The server's request log therefore stays empty.
  for (const std::string& url :
       std::vector<std::string>{"https://example.invalid/q", "http://localhost:" + port + "/q",
                                "https://localhost:" + port + "1/q", "localhost/q"}) {
    auto st = download(url, sha256Hex(""), 100);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kVerify));
    EXPECT_EQ(st.error().text(), "확인 실패: 허용 안 된 주소 " + url);
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(exists("out.bin"));
}

TEST_F(Download, BrokenTransfersAreNetworkErrorsAndLeaveNoFile) {
  const std::string body(5000, 'b');
  const struct {
    const char* name;
    Route route;
  } cases[] = {
      {"stall after the head", Route{.body = body, .stall = true}},
      {"shorter than announced", Route{.body = body, .announcedLength = 9000}},
  };
  // The client has a 1 s timeout, so a stall after the headers fails quickly. A body shorter than
  // its announced 9000 bytes is also a network error.
  auto quick = client(1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("/f", c.route);
    auto st = downloadLimit(ctx_, *quick, cdn("/f"), sha256Hex(body), path("out.bin"), 10000);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kNetwork)) << st.error().text();
    EXPECT_FALSE(exists("out.bin"));
  }
}

TEST_F(Download, APathThatIsNoPlainFileIsAWriteErrorAndStaysAsItWas) {
  const std::string body = "payload";
  server_->route("/f", Route::ok(body));
  write("elsewhere.txt", "untouched");
  // A symlink, a FIFO, a folder and a path whose parent folder is missing each give a write error.
  // The checks after the loop show each one is left as it was.
  ASSERT_EQ(::symlink(path("elsewhere.txt").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(path("folder"));
  for (const char* rel : {"link", "fifo", "folder", "missing/out.bin"}) {
    SCOPED_TRACE(rel);
    Status st;
    // A FIFO with nobody reading must not hold the download up.
    ASSERT_TRUE(
        test::returnsWithin([&] { st = download(cdn("/f"), sha256Hex(body), 100, rel); }, 10s,
                            std::string_view(rel) == "fifo" ? path("fifo") : std::string{}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kWrite)) << st.error().text();
  }
  EXPECT_EQ(read("elsewhere.txt"), "untouched");
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_TRUE(fs::is_directory(path("folder")));
}

TEST_F(Download, CancellingEndsAStalledDownloadWithoutAFile) {
  server_->route("/f", Route{.body = "x", .stall = true});
  // The canceller waits until the server has received the request, so the cancel lands in the
  // middle of the stalled transfer rather than before it starts.
  Context waiting = ctx_.withCancel();
  std::jthread canceller([&] {
    EXPECT_TRUE(server_->waitForRequests(1, 10s));
    waiting.cancel();
  });
  // The body never arrives, so only the cancel ends the call. It ends as a network error with no
  // file written.
  auto st = downloadLimit(waiting, *client_, cdn("/f"), sha256Hex("x"), path("out.bin"), 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNetwork)) << st.error().text();
  EXPECT_FALSE(exists("out.bin"));
}

}  // namespace
}  // namespace qb::apply
