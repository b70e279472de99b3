// The HTTP client against the in-process HTTPS test server: trust through a test authority,
// request headers, body framing, redirect following under a rule, streaming and time limits.

#include "link/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/release_server.hpp"
#include "support/sandbox.hpp"

namespace qb::link {
namespace {

using namespace std::chrono_literals;
using test::ReleaseServer;
using test::Route;

TEST(ResolveReference, FollowsTheRfcIncludingDotsAboveTheRoot) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h.test/a/b", "c", "https://h.test/a/c"},
      {"https://h.test/a/b", "/c?x=1", "https://h.test/c?x=1"},
      {"https://h.test/a/b", "../../../c", "https://h.test/c"},
      {"https://h.test/", "..", "https://h.test/"},
      {"https://h.test/", "a/../../b", "https://h.test/b"},
      {"https://h.test/a/", "./b/../c", "https://h.test/a/c"},
      {"https://h.test/a", "//o.test/p", "https://o.test/p"},
      {"https://h.test:8443/a", "http://o.test/", "http://o.test/"},
      {"https://h.test/a?q", "#f", "https://h.test/a?q#f"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(c.base, c.ref);
    // ASSERT ends the loop at the first case that fails to resolve, naming its reference and the
    // error text.
    ASSERT_TRUE(got) << c.ref << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
  // A malformed percent escape and a base with no scheme both give an error result, not a string.
  EXPECT_FALSE(resolveReference("https://h.test/", "%zz"));
  EXPECT_FALSE(resolveReference("no base", "a"));
}

// Each test gets its own sandbox and a fresh server built on the sandbox path. SetUp builds the
// server after the sandbox, and TearDown drops it before the sandbox, in reverse order.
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
  // Passing the server's CA file is what makes the client trust the test certificate. Tests lower
  // the timeout to reach the time limit quickly.
  HttpOptions options(std::chrono::milliseconds timeout = 10s) const {
    return HttpOptions{.timeout = timeout, .caFile = server_->caFile()};
  }

  std::unique_ptr<ReleaseServer> server_;
  // An outer bound of 60 seconds on every request, well above the client timeouts used.
  Context ctx_ = Context::background().withTimeout(60s);
};

TEST_F(HttpClientTest, BothHostNamesAreTrustedThroughTheTestAuthority) {
  server_->route("/a", Route::ok("hello"));
  HttpClient client(options());
  // The same client reaches the server by address and by name, so the test certificate must hold
  // for both; 100 is the body cap.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto got = client.get(ctx_, server_->url(host, "/a"), 100);
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
  }
  // The server logs requests in arrival order with header names in lower case, which is how the
  // lookups below find them.
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "127.0.0.1");
  EXPECT_EQ(log[1].host, "localhost");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/a");
  // With no request headers given, the client sends its own user agent.
  EXPECT_EQ(log[1].headers["user-agent"], "quorbel-app");

  // Without the test authority the certificate is not trusted.
  HttpClient plain(HttpOptions{.timeout = 10s});
  // This client has no CA file, so the handshake fails; only the substring TLS is checked, not the
  // whole wording.
  auto refused = plain.get(ctx_, server_->url("localhost", "/a"), 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("TLS"), std::string::npos) << refused.error().text();
}

// The same body comes in three framings: a Content-Length header, chunked encoding, and neither,
// where the body ends when the connection closes. The cap equals the body size, so a body exactly
// at the cap comes back whole and not truncated.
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

// The first route announces 10 bytes but sends 3, which must fail, though no error kind is
// checked. The second never finishes, so the 300 ms limit ends it as kHttpTimeout.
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

// A path with no route still gets an answer: 404 comes back as a successful result, and the logged
// path keeps its query.
TEST_F(HttpClientTest, UnscriptedPathIsNotFound) {
  HttpClient client(options());
  auto got = client.get(ctx_, server_->url("127.0.0.1", "/nothing?x=1"), 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(server_->requests().at(0).path, "/nothing?x=1");
}

// A redirect rule that records what it was asked and refuses once `allow` calls have passed.
struct RecordingRule {
  // One call of the rule: made is the count passed by the client, and target is the absolute URL
  // it would fetch next.
  struct Call {
    int made;
    std::string target;
  };
  std::vector<Call> calls;
  int allow = 100;

  // The lambda captures this, so the RecordingRule must outlive any client holding the rule. Each
  // call is recorded before the check, so a refused target still shows in calls: with allow = 1
  // the first call passes and the second is logged and refused, leaving two entries.
  RedirectRule rule() {
    return [this](int made, std::string_view target) -> Status {
      calls.push_back({made, std::string(target)});
      if (static_cast<int>(calls.size()) > allow) return fail(Error::of(kRefused));
      return {};
    };
  }
  static constexpr Sentinel kRefused{"refused"};
};

// No rule is set, so the 302 is itself the result, with Location as the server sent it, and /b is
// never asked.
TEST_F(HttpClientTest, WithoutARuleARedirectIsTheAnswer) {
  server_->route("/a", Route::redirect("/b"));
  server_->route("/b", Route::ok("b"));
  HttpClient client(options());
  auto got = client.get(ctx_, server_->url("localhost", "/a"), 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->location, "/b");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Three hops with different statuses: 301 to /b, then 307 to the relative "c?q=1", which against
// /b resolves to /c?q=1 on the same host, then 308 to an absolute URL on the other host name. The
// rule sees made = 1, 2, 3 and the resolved absolute target each time.
TEST_F(HttpClientTest, RedirectsAreFollowedUnderTheRule) {
  const std::string other = server_->url("127.0.0.1", "/c");
  server_->route("/a", Route::redirect("/b", 301));
  server_->route("/b", Route::redirect("c?q=1", 307));    // relative to /b
  server_->route("/c?q=1", Route::redirect(other, 308));  // another host
  server_->route("/c", Route::ok("end"));
  RecordingRule rec;
  auto opts = options();
  opts.redirect = rec.rule();
  HttpClient client(opts);
  // The extra header must go with every hop, the cross-host one included, as the loop at the end
  // checks.
  auto got = client.get(ctx_, server_->url("localhost", "/a"), 100, {{"X-Probe", "1"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "end");
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0].made, 1);
  EXPECT_EQ(rec.calls[0].target, server_->url("localhost", "/b"));
  EXPECT_EQ(rec.calls[1].made, 2);
  EXPECT_EQ(rec.calls[1].target, server_->url("localhost", "/c?q=1"));
  EXPECT_EQ(rec.calls[2].made, 3);
  EXPECT_EQ(rec.calls[2].target, other);
  auto log = server_->requests();
  // Three redirecting requests plus the final one.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].host, "127.0.0.1");
  for (const auto& r : log) EXPECT_EQ(r.headers.at("x-probe"), "1") << r.path;
}

// With allow = 1 the hop from /a to /b passes and the one to /c is refused, so the request fails
// with the rule's own error rather than a client one.
TEST_F(HttpClientTest, ARefusedRedirectEndsTheRequestWithTheRulesError) {
  server_->route("/a", Route::redirect("/b"));
  server_->route("/b", Route::redirect("/c"));
  server_->route("/c", Route::ok("c"));
  RecordingRule rec;
  rec.allow = 1;
  auto opts = options();
  opts.redirect = rec.rule();
  HttpClient client(opts);
  auto got = client.get(ctx_, server_->url("localhost", "/a"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(RecordingRule::kRefused)) << got.error().text();
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(server_->requests().size(), 2u) << "the refused target is never asked";
}

// 301, 302 and 303 turn the POST into a GET with no body, so no content type is sent; 307 and 308
// repeat the POST with its body.
TEST_F(HttpClientTest, PostRedirectKeepsOrDropsTheMethodByStatus) {
  const struct {
    int status;
    const char* method;
    const char* body;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "{}"},
               {308, "POST", "{}"}};
  auto opts = options();
  // A rule that allows every hop; with no rule the client would return the redirect itself, as the
  // earlier test shows.
  opts.redirect = [](int, std::string_view) -> Status { return {}; };
  HttpClient client(opts);
  server_->route("/to", Route::ok("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing the log makes each case's two requests land at indexes 0 and 1.
    server_->clearLog();
    server_->route("/from", Route::redirect("/to", c.status));
    auto got = client.post(ctx_, server_->url("localhost", "/from"), "application/json", "{}", 10);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, "ok");
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, c.method);
    // The content type header is counted in place of the body: absent when the expected body is
    // empty, present once otherwise.
    EXPECT_EQ(log[1].headers.count("content-type"), std::string(c.body).empty() ? 0u : 1u);
  }
}

// Three hops of 250 ms make 750 ms against a 600 ms limit, while each alone takes 250 ms, so the
// request fails only if the limit spans the whole chain rather than restarting at each hop.
TEST_F(HttpClientTest, OneTimeLimitCoversTheWholeChain) {
  // Every hop fits the limit on its own; together they do not.
  server_->route("/1", Route{.status = 302, .location = "/2", .delay = 250ms});
  server_->route("/2", Route{.status = 302, .location = "/3", .delay = 250ms});
  server_->route("/3", Route{.body = "late", .delay = 250ms});
  auto opts = options(600ms);
  opts.redirect = [](int, std::string_view) -> Status { return {}; };
  HttpClient client(opts);
  auto got = client.get(ctx_, server_->url("localhost", "/1"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kHttpTimeout)) << got.error().text();
}

// The head callback runs once, before any body, and returning false from it stops before the body;
// the body callback returns false to stop. Stopping and truncation are reported in the result, not
// as errors. In "sink stops" stopAfter is 1, so the first chunk ends it, and got may hold that
// whole chunk, hence the range 1 to size - 1. The announced length is present for /len and absent
// for chunked.
TEST_F(HttpClientTest, StreamHandsTheHeadFirstAndStopsWhereTold) {
  const std::string body(50000, 'z');
  server_->route("/len", Route::ok(body));
  server_->route("/chunked", Route{.body = body, .chunked = true});
  const struct {
    const char* name;
    const char* path;
    std::optional<std::uint64_t> announced;
    std::size_t cap;
    std::size_t stopAfter;  // the sink declines once it holds this much
    std::size_t wantAtLeast, wantAtMost;
    bool stopped, truncated;
  } cases[] = {
      {"all", "/len", body.size(), body.size(), SIZE_MAX, body.size(), body.size(), false, false},
      {"all chunked", "/chunked", std::nullopt, body.size(), SIZE_MAX, body.size(), body.size(),
       false, false},
      {"capped", "/len", body.size(), 1000, SIZE_MAX, 1000, 1000, false, true},
      {"capped chunked", "/chunked", std::nullopt, 1000, SIZE_MAX, 1000, 1000, false, true},
      {"sink stops", "/len", body.size(), body.size(), 1, 1, body.size() - 1, true, false},
      {"head refused", "/len", body.size(), body.size(), 0, 0, 0, true, false},
  };
  HttpClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    std::string got;
    const HttpSink sink{.head =
                            [&](const HttpHead& h) {
                              events.push_back("head");
                              EXPECT_EQ(h.status, 200);
                              EXPECT_EQ(h.contentLength, c.announced);
                              EXPECT_TRUE(got.empty());
                              // Declining the head when stopAfter is 0 must leave got empty and
                              // still count as stopped.
                              return c.stopAfter > 0;
                            },
                        .body =
                            [&](std::string_view chunk) {
                              got.append(chunk);
                              // Keeps accepting while fewer than stopAfter bytes are held;
                              // SIZE_MAX never stops.
                              return got.size() < c.stopAfter;
                            }};
    auto r = client.stream(ctx_, server_->url("localhost", c.path), {}, c.cap, sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_GE(got.size(), c.wantAtLeast);
    EXPECT_LE(got.size(), c.wantAtMost);
    // Whatever arrived must be a prefix of the body.
    EXPECT_EQ(got, body.substr(0, got.size()));
    EXPECT_EQ(r->stopped, c.stopped);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

// A header given with the request replaces the client's default of the same name, matched without
// regard to case.
TEST_F(HttpClientTest, RequestHeadersReplaceTheClientsOwn) {
  server_->route("/h", Route::ok("h"));
  HttpClient client(options());
  auto got = client.get(ctx_, server_->url("localhost", "/h"), 10,
                        {{"User-Agent", "QuorbelUpdater/1.2.3"}, {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(got) << got.error().text();
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers["user-agent"], "QuorbelUpdater/1.2.3");
  EXPECT_EQ(log[0].headers["cache-control"], "no-cache");
}

// The client limit is 60 s, so only cancelling can end the stalled stream in time.
TEST_F(HttpClientTest, CancellingAbortsAStalledStream) {
  server_->route("/stall", Route{.body = "never sent", .stall = true});
  HttpClient client(options(60s));
  Context waiting = ctx_.withCancel();
  const HttpSink sink{.head = [&](const HttpHead&) { return true; }, .body = nullptr};
  // The thread waits until the server has logged the request, so the cancel comes after the
  // request is sent; the jthread joins when it leaves scope.
  std::jthread canceller([&] {
    // The request has reached the server once it is logged.
    EXPECT_TRUE(server_->waitForRequests(1, 10s));
    waiting.cancel();
  });
  auto r = client.stream(waiting, server_->url("localhost", "/stall"), {}, 10, sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCancelled)) << r.error().text();
}

}  // namespace
}  // namespace qb::link
