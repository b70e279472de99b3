#pragma once
// A small HTTP(S) client for calls to the service: one request per connection, TLS with the
// system's trusted certificates and host-name checks, an overall time limit per request, and
// redirects followed only under a rule the client is given (without one a 3xx answer is
// returned as it is, so a request never ends up at a host the caller did not name).
//
// Requests block the calling thread until the answer, the time limit or the context's end,
// whichever comes first; cancelling the context aborts the request at once. The work itself
// runs on the runtime's io_context, so never call these from one of its threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qb::link {

// The request ran out of its client's time limit.
inline constexpr Sentinel kHttpTimeout{"요청 시간 초과"};

// Decides whether a redirect is followed: `requestsMade` requests were already made in this
// chain (the first one counts), `target` is the absolute address about to be requested. An
// error ends the request with that error.
using RedirectRule = std::function<Status(int requestsMade, std::string_view target)>;

// Request header fields (name, value); each replaces the client's own field of that name.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Overall limit of one request: name lookup, connecting, TLS, sending and reading the answer,
  // across every redirect followed.
  std::chrono::milliseconds timeout{20000};
  // Extra trusted CA certificates (PEM file) besides the system's; for tests with a test CA.
  std::string caFile;
  // Unset: redirects are never followed. Set: a 301, 302, 303, 307 or 308 answer with a
  // Location is followed (a relative Location resolved against the address that gave it) once
  // the rule allows it; 303, and 301/302 after a POST, continue as a GET without a body.
  RedirectRule redirect;
};

// The answer's head, handed over before any of its body.
struct HttpHead {
  int status = 0;
  std::string location;
  std::optional<std::uint64_t> contentLength;  // as the server announced it
};

// Takes a streamed answer: the head of the answer that ends the chain (a redirect that is
// followed is never handed over), then its body. Both run on the runtime's threads while the
// request is under way, so they must be short and never wait; returning false reads no further.
struct HttpSink {
  std::function<bool(const HttpHead&)> head;
  std::function<bool(std::string_view chunk)> body;
};

// How a streamed answer ended.
struct HttpStreamed {
  HttpHead head;
  bool stopped = false;    // the sink declined to read further
  bool truncated = false;  // more body followed than the cap allowed; it was not read
};

struct HttpResponse {
  int status = 0;
  std::string location;    // the Location header, for a caller that inspects a redirect
  std::string body;        // at most the request's body cap
  bool truncated = false;  // more body followed than the cap allowed; it was not read
};

// `reference` resolved against the absolute address `base`, with the dot segments removed as
// RFC 3986 does (also those that would climb above the root); the text of a parse failure
// otherwise.
Result<std::string> resolveReference(std::string_view base, std::string_view reference);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with the given Content-Type to an http:// or https:// URL and reads at most
  // `maxBody` bytes of the answer's body; the connection is closed after that. A transport
  // failure, the time limit (kHttpTimeout) or the context's end (its error) is an error; any
  // HTTP status is an answer.
  Result<HttpResponse> post(const Context& ctx, std::string_view url, std::string_view contentType,
                            std::string_view body, std::size_t maxBody);
  Result<HttpResponse> get(const Context& ctx, std::string_view url, std::size_t maxBody,
                           const HttpHeaders& headers = {});
  // GETs `url` and hands the head, then at most `maxBody` bytes of the body in pieces, to
  // `sink`. Transport failures, the time limit and the context's end are errors as above, also
  // when they come in the middle of the body.
  Result<HttpStreamed> stream(const Context& ctx, std::string_view url, const HttpHeaders& headers,
                              std::size_t maxBody, const HttpSink& sink);

  std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::link
