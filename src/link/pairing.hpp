#pragma once
// Pairing this computer with the service over HTTP: ask for a pairing code, let the person
// confirm it in the browser, and poll until the service hands out the app token.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "link/pairing_answer.hpp"

namespace qb::link {

class HttpClient;

inline constexpr Sentinel kPairExpired{"페어링 코드가 만료됨"};
inline constexpr Sentinel kNoPairingCode{"서버 응답에 페어링 코드가 없음"};
// Any answer other than 200 (redirects included); the text is "서버 응답 <status>".
inline constexpr Sentinel kServerStatus{"서버 응답"};

// The most of an answer body that is read; a longer answer is cut there and fails to decode.
inline constexpr std::size_t kMaxAnswer = 1024 * 1024;

// POSTs `body` as JSON to `url` and reads at most kMaxAnswer bytes of the answer. Status 200:
// the answer decoded as JSON into `out` (a decoding error is returned). Any other status:
// "서버 응답 <status>". Transport errors come back as the client reports them.
Status postJSON(const Context& ctx, HttpClient& client, std::string_view url,
                const boost::json::value& body, boost::json::value& out);

// Asks the service for a pairing code. Fails with kNoPairingCode when any of the three is
// missing or empty.
Result<Pairing> startPairing(const Context& ctx, HttpClient& client, std::string_view api);

// Polls at once and then every `every` until the service hands out the app token (returned),
// says the code expired (kPairExpired), or `ctx` ends (its error). Failed polls are retried
// quietly; a token wins over an `expired` status in the same answer.
Result<std::string> waitPairing(const Context& ctx, HttpClient& client, std::string_view api,
                                std::string_view pollToken, std::chrono::milliseconds every);

// `url` with "#invite=<code>" added, unless the code is empty or the URL already has a fragment.
std::string withInvite(std::string_view url, std::string_view code);

}  // namespace qb::link
