/*
 * Turns the service's pairing endpoints into typed results. postJSON sends one JSON POST and
 * parses the answer; postAndDecode adds a typed decode, chosen by the type of `out`. startPairing
 * makes one such call; waitPairing repeats it on a fixed tick until a token arrives, the code
 * expires or the context ends. withInvite only builds a string.
 */
#include "link/pairing.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "link/http_client.hpp"

namespace qb::link {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Chosen by postAndDecode through the type of `out`; `out` is assigned only when decoding
// succeeds.
Status decode(const json::value& v, Pairing& out) {
  auto p = decodePairing(v);
  if (!p) return fail(p.error());
  out = std::move(*p);
  return {};
}

Status decode(const json::value& v, PollAnswer& out) {
  auto p = decodePollAnswer(v);
  if (!p) return fail(p.error());
  out = std::move(*p);
  return {};
}

// T needs a matching `decode` overload above. A transport, status or parse failure returns before
// decoding is tried.
template <class T>
Status postAndDecode(const Context& ctx, HttpClient& client, std::string_view url,
                     const json::value& body, T& out) {
  json::value answer;
  if (auto st = postJSON(ctx, client, url, body, answer); !st) return st;
  return decode(answer, out);
}

}  // namespace

Status postJSON(const Context& ctx, HttpClient& client, std::string_view url,
                const json::value& body, json::value& out) {
  // Reads at most kMaxAnswer bytes of the answer.
  auto res = client.post(ctx, url, "application/json", json::serialize(body), kMaxAnswer);
  if (!res) return fail(res.error());
  // For example, a 302 answer gives "서버 응답 302", tagged kServerStatus so callers can tell it from
  // transport errors.
  if (res->status != 200)
    return fail(Error("서버 응답 " + std::to_string(res->status), kServerStatus));
  // A cut answer is decoded as it is and fails there, like any other broken body.
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  if (ec) return fail("응답 해석 실패: " + ec.message());
  out = std::move(v);
  return {};
}

Result<Pairing> startPairing(const Context& ctx, HttpClient& client, std::string_view api) {
  Pairing p;
  if (auto st = postAndDecode(ctx, client, std::string(api) + "/app/pair/start", json::object(), p);
      !st)
    return fail(st.error());
  // All three are needed: the code is shown, the poll token is polled with and the verify URL is
  // opened.
  if (p.code.empty() || p.pollToken.empty() || p.verifyUrl.empty()) return fail(kNoPairingCode);
  return p;
}

Result<std::string> waitPairing(const Context& ctx, HttpClient& client, std::string_view api,
                                std::string_view pollToken, std::chrono::milliseconds every) {
  // A zero or negative interval would spin, so it falls back to two seconds.
  if (every <= 0ms) every = 2s;
  const std::string url = std::string(api) + "/app/pair/poll";
  json::object body;
  body["pollToken"] = pollToken;
  // Built once and reused by every poll.
  const json::value request(std::move(body));

  // Ticks fall at fixed times from the start, like a ticker; a poll that overruns a tick is
  // followed by the next one at once, and ticks missed beyond that are dropped.
  auto next = Clock::now();
  for (;;) {
    PollAnswer answer;
    // A failed poll, decoding errors included, is retried unless the context already holds an
    // error.
    if (auto st = postAndDecode(ctx, client, url, request, answer); st) {
      if (!answer.token.empty()) return answer.token;
      if (answer.status == "expired") return fail(kPairExpired);
    } else if (auto e = ctx.err()) {
      return fail(*e);
    }
    next += every;
    const auto now = Clock::now();
    // Worked example with every = 2 s: a poll starting at 0 that takes 5 s sets next to 2, which
    // is behind now (5), so next becomes 5 and the next poll starts at once. The tick at 4 is
    // dropped, and the following one is at 7.
    if (next < now) next = now;
    // waitUntil returning true means the context ended; kCancelled stands in only if it recorded
    // no error.
    if (ctx.waitUntil(next)) return fail(ctx.err().value_or(Error::of(kCancelled)));
  }
}

std::string withInvite(std::string_view url, std::string_view code) {
  // For example ("/pair", "AB12") gives "/pair#invite=AB12", while any URL already holding '#'
  // comes back unchanged.
  if (code.empty() || url.find('#') != std::string_view::npos) return std::string(url);
  return std::string(url) + "#invite=" + std::string(code);
}

}  // namespace qb::link
