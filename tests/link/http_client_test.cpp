// The HTTP client against the in-process HTTPS test server: trust through a test authority,
// request headers, body framing, redirect following under a rule, streaming and time limits.

#include "link/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/release_server.hpp"
#include "support/sandbox.hpp"

namespace qb::link {
namespace {

using namespace std::chrono_literals;
using test::ReleaseServer;
using test::Route;

class HttpClientTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    server_ = std::make_unique<ReleaseServer>(path());
  }
  void TearDown() override {
    server_.reset();
    Sandbox::TearDown();
  }
  HttpOptions options(std::chrono::milliseconds timeout = 10s) const {
    return HttpOptions{.timeout = timeout, .caFile = server_->caFile()};
  }

  std::unique_ptr<ReleaseServer> server_;
  Context ctx_ = Context::background().withTimeout(60s);
};

TEST_F(HttpClientTest, BothHostNamesAreTrustedThroughTheTestAuthority) {
  server_->route("/a", Route::ok("hello"));
  HttpClient client(options());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto got = client.get(ctx_, server_->url(host, "/a"), 100);
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
  }
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "127.0.0.1");
  EXPECT_EQ(log[1].host, "localhost");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/a");
  EXPECT_EQ(log[1].headers["user-agent"], "quorbel-app");

  // Without the test authority the certificate is not trusted.
  HttpClient plain(HttpOptions{.timeout = 10s});
  auto refused = plain.get(ctx_, server_->url("localhost", "/a"), 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("TLS"), std::string::npos) << refused.error().text();
}

TEST_F(HttpClientTest, BodiesArriveWhateverTheirFraming) {
  const std::string big(100000, 'x');
  const struct {
    const char* name;
    Route route;
  } cases[] = {
      {"length", Route::ok(big)},
      {"chunked", Route{.body = big, .chunked = true}},
      {"until close", Route{.body = big, .noLength = true}},
  };
  HttpClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("/b", c.route);
    auto got = client.get(ctx_, server_->url("localhost", "/b"), big.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, big);
    EXPECT_FALSE(got->truncated);
  }
}

TEST_F(HttpClientTest, ShortBodyAndStallAreFailures) {
  server_->route("/short", Route{.body = "abc", .announcedLength = 10});
  server_->route("/stall", Route{.body = "never", .stall = true});
  HttpClient client(options(300ms));
  auto shortBody = client.get(ctx_, server_->url("localhost", "/short"), 100);
  ASSERT_FALSE(shortBody);
  auto stalled = client.get(ctx_, server_->url("localhost", "/stall"), 100);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(kHttpTimeout)) << stalled.error().text();
}

TEST_F(HttpClientTest, UnscriptedPathIsNotFound) {
  HttpClient client(options());
  auto got = client.get(ctx_, server_->url("127.0.0.1", "/nothing?x=1"), 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(server_->requests().at(0).path, "/nothing?x=1");
}

}  // namespace
}  // namespace qb::link
