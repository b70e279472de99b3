// Pairing over HTTP against the real stand-in service, and the HTTP client's limits.

#include "link/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "link/http_client.hpp"
#include "support/stand_in.hpp"

namespace qb::link {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The code goes in as an "#invite=" fragment only when it is non-empty and the URL has no fragment
// yet, not even an empty "#"; an empty URL gets the fragment alone.
TEST(WithInvite, AddsTheCodeOnlyWhenItFits) {
  struct Case {
    std::string url, code, want;
  } cases[] = {
      {"https://q.test/pair?code=AB", "WXYZ-2345", "https://q.test/pair?code=AB#invite=WXYZ-2345"},
      {"https://q.test/pair", "", "https://q.test/pair"},
      {"https://q.test/pair#x", "WXYZ-2345", "https://q.test/pair#x"},
      {"https://q.test/pair#", "WXYZ-2345", "https://q.test/pair#"},
      {"", "C", "#invite=C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withInvite(c.url, c.code), c.want) << c.url << " + " << c.code;
}

class Pairing : public ::testing::Test {
 protected:
  // Each test starts its own service and fails at once if it cannot.
  void SetUp() override {
    auto st = svc_.start();
    ASSERT_TRUE(st) << st.error().text();
  }
  // Arms a fault on the service for later requests; a control call the service rejects fails the
  // test here.
  void fault(json::object f) {
    auto [status, body] = svc_.control("/control/pair/fault", f);
    ASSERT_EQ(status, 200) << json::serialize(body);
  }
  // Approves the pending pairing and returns the token a poll should then yield; an empty string
  // on failure makes the caller's comparison fail.
  std::string confirm() {
    auto [status, body] = svc_.control("/control/pair/confirm", json::object{{"waitMs", 10000}});
    EXPECT_EQ(status, 200) << json::serialize(body);
    return status == 200 ? std::string(body.at("token").as_string()) : "";
  }

  test::StandIn svc_;
  HttpClient client_{HttpOptions{.timeout = 5s}};
  Context ctx_ = Context::background().withTimeout(60s);
};

// The code is nine characters, and verifyUrl must be the service URL followed by "/pair?code=" and
// the code. The request log then shows a single POST whose body is the JSON text {} sent as
// application/json.
TEST_F(Pairing, StartSendsAnEmptyJsonObjectAndReadsTheThreeMembers) {
  auto p = startPairing(ctx_, client_, svc_.url());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->code.size(), 9u);
  EXPECT_FALSE(p->pollToken.empty());
  EXPECT_EQ(p->verifyUrl, svc_.url() + "/pair?code=" + p->code);

  auto [status, body] = svc_.get("/control/pair/requests?path=/app/pair/start");
  ASSERT_EQ(status, 200);
  const auto& reqs = body.at("requests").as_array();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("method"), "POST");
  EXPECT_EQ(reqs[0].at("contentType"), "application/json");
  EXPECT_EQ(reqs[0].at("body"), "{}");
}

// Status and redirect answers fail with kServerStatus and the status in the text, 307 too though
// it points back at the same endpoint, since this client follows no redirect. A missing or blank
// member fails with kNoPairingCode, and an answer that cannot be read has no kind and a text
// holding the parse failure phrase.
TEST_F(Pairing, BrokenStartAnswersFail) {
  struct Case {
    const char* name;
    json::object fault;
    std::string text;  // exact error text, or empty when only the kind is checked
    const Sentinel* kind;
  } cases[] = {
      {"500", {{"kind", "status"}}, "서버 응답 500", &kServerStatus},
      {"302", {{"kind", "redirect"}}, "서버 응답 302", &kServerStatus},
      {"307",
       {{"kind", "redirect"}, {"status", 307}, {"location", "/app/pair/start"}},
       "서버 응답 307",
       &kServerStatus},
      {"oversize", {{"kind", "oversize"}}, "", nullptr},
      {"no code",
       {{"kind", "drop"}, {"field", "code"}},
       "서버 응답에 페어링 코드가 없음",
       &kNoPairingCode},
      {"no poll token",
       {{"kind", "drop"}, {"field", "pollToken"}},
       "서버 응답에 페어링 코드가 없음",
       &kNoPairingCode},
      {"blank url",
       {{"kind", "blank"}, {"field", "verifyUrl"}},
       "서버 응답에 페어링 코드가 없음",
       &kNoPairingCode},
      {"not an object", {{"kind", "raw"}, {"body", "[1]"}}, "", nullptr},
      {"code not a string",
       {{"kind", "raw"}, {"body", R"({"code":5,"pollToken":"p","verifyUrl":"u"})"}},
       "",
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // times = 1 spends the fault on this start call, so it does not reach the next case.
    c.fault["endpoint"] = "start";
    c.fault["times"] = 1;
    fault(c.fault);
    auto p = startPairing(ctx_, client_, svc_.url());
    ASSERT_FALSE(p);
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().text(), c.text);
    }
    if (c.kind) {
      EXPECT_TRUE(p.error().is(*c.kind));
    } else {
      EXPECT_EQ(p.error().kind(), nullptr) << p.error().text();
      EXPECT_NE(p.error().text().find("응답 해석 실패"), std::string::npos) << p.error().text();
    }
  }
}

TEST_F(Pairing, FirstPollIsImmediateAndReturnsTheToken) {
  auto p = startPairing(ctx_, client_, svc_.url());
  ASSERT_TRUE(p) << p.error().text();
  // confirm runs before the wait, so the first poll already finds the token.
  const std::string token = confirm();
  // With an hour between ticks only an immediate first poll can finish in time.
  const auto t0 = Clock::now();
  auto got = waitPairing(ctx_, client_, svc_.url(), p->pollToken, 1h);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, token);
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST_F(Pairing, ExpiredCodeEndsTheWait) {
  auto p = startPairing(ctx_, client_, svc_.url());
  ASSERT_TRUE(p);
  auto [status, body] = svc_.control("/control/pair/expire", json::object{{"code", p->code}});
  ASSERT_EQ(status, 200);
  // An expired code ends the wait with kPairExpired instead of polling again.
  auto got = waitPairing(ctx_, client_, svc_.url(), p->pollToken, 1h);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kPairExpired));
  EXPECT_EQ(got.error().text(), "페어링 코드가 만료됨");
}

TEST_F(Pairing, TokenWinsOverExpired) {
  fault(
      {{"endpoint", "poll"}, {"kind", "raw"}, {"body", R"({"status":"expired","token":"tok-1"})"}});
  // The fault answers this poll with the raw body whatever its poll token, and a token in the
  // answer wins even with status expired.
  auto got = waitPairing(ctx_, client_, svc_.url(), "whatever", 1h);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "tok-1");
}

TEST_F(Pairing, FailedPollsAreRetriedUntilTheTokenComes) {
  auto p = startPairing(ctx_, client_, svc_.url());
  ASSERT_TRUE(p);
  confirm();
  // Each fault kind fails the next two polls and the third succeeds. The 10 ms tick keeps the
  // retries short, and the confirmed token stays available for every round.
  for (const char* kind : {"status", "reset", "redirect", "oversize"}) {
    SCOPED_TRACE(kind);
    fault({{"endpoint", "poll"}, {"kind", kind}, {"times", 2}});
    auto got = waitPairing(ctx_, client_, svc_.url(), p->pollToken, 10ms);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->empty());
  }
  auto [status, body] = svc_.get("/control/pair/requests?path=/app/pair/poll");
  EXPECT_EQ(body.at("requests").as_array().size(), 12u);  // 4 × (2 failures + 1 success)
}

TEST_F(Pairing, DeadlineEndsAPendingWait) {
  auto p = startPairing(ctx_, client_, svc_.url());
  ASSERT_TRUE(p);
  // With no confirm the polls stay pending until the 300 ms deadline; at 20 ms between ticks at
  // least three polls must be seen before kDeadlineExceeded.
  auto got = waitPairing(ctx_.withTimeout(300ms), client_, svc_.url(), p->pollToken, 20ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kDeadlineExceeded)) << got.error().text();
  auto [status, body] = svc_.get("/control/pairings");
  EXPECT_GE(body.at("pairings").as_array()[0].at("polls").as_int64(), 3);
}

// The poll hangs and the client limit is 60 s, so only the cancel can end it. The canceller waits
// until the service has seen a poll, then cancels, and the wait must return within 10 s.
TEST_F(Pairing, CancelAbortsAHungPollAtOnce) {
  HttpClient slow{HttpOptions{.timeout = 60s}};
  fault({{"endpoint", "poll"}, {"kind", "hang"}});
  Context waiting = ctx_.withCancel();
  std::jthread canceller([&] {
    svc_.get("/control/pair/requests?path=/app/pair/poll&min=1&waitMs=10000");
    waiting.cancel();
  });
  const auto t0 = Clock::now();
  auto got = waitPairing(waiting, slow, svc_.url(), "p", 1h);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kCancelled)) << got.error().text();
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST_F(Pairing, ClientLimitsAndRedirects) {
  // The overall limit ends a request the server never answers.
  HttpClient quick{HttpOptions{.timeout = 200ms}};
  fault({{"endpoint", "start"}, {"kind", "hang"}, {"times", 1}});
  // The 200 ms limit ends the hung request as kHttpTimeout.
  auto hung = quick.post(ctx_, svc_.url() + "/app/pair/start", "application/json", "{}", 100);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().is(kHttpTimeout)) << hung.error().text();

  // A redirect comes back as it is, never followed.
  fault({{"endpoint", "start"}, {"kind", "redirect"}, {"location", "/elsewhere"}, {"times", 1}});
  auto moved = client_.post(ctx_, svc_.url() + "/app/pair/start", "application/json", "{}", 100);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->location, "/elsewhere");

  // The body cap is exact; what lies beyond it is not read.
  fault({{"endpoint", "start"}, {"kind", "oversize"}, {"size", 100000}, {"times", 1}});
  // The oversize answer fills the 4096 cap exactly and is flagged truncated.
  auto big = client_.post(ctx_, svc_.url() + "/app/pair/start", "application/json", "{}", 4096);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body.size(), 4096u);
  EXPECT_TRUE(big->truncated);
  // The fault was spent on the previous call, so this call gets the normal short answer.
  auto small = client_.post(ctx_, svc_.url() + "/app/pair/start", "application/json", "{}", 4096);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->truncated);

  // Nothing listens: a transport error, not a status.
  auto refused = client_.post(ctx_, "http://127.0.0.1:1/x", "application/json", "{}", 100);
  ASSERT_FALSE(refused);
  // Port 1 refuses the connection: a transport error carrying no kind.
  EXPECT_EQ(refused.error().kind(), nullptr);
}

}  // namespace
}  // namespace qb::link
