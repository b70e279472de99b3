#pragma once
// A small HTTP(S) client for calls to the service: one request per connection, TLS with the
// system's trusted certificates and host-name checks, an overall time limit per request, and
// redirects never followed (a 3xx answer is returned as it is, so a request never ends up at
// a host the caller did not name).
//
// Requests block the calling thread until the answer, the time limit or the context's end,
// whichever comes first; cancelling the context aborts the request at once. The work itself
// runs on the runtime's io_context, so never call these from one of its threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qb::link {

// The request ran out of its client's time limit.
inline constexpr Sentinel kHttpTimeout{"요청 시간 초과"};

struct HttpOptions {
  // Overall limit of one request: name lookup, connecting, TLS, sending and reading the answer.
  std::chrono::milliseconds timeout{20000};
  // Extra trusted CA certificates (PEM file) besides the system's; for tests with a test CA.
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::string location;    // the Location header, for a caller that inspects a redirect
  std::string body;        // at most the request's body cap
  bool truncated = false;  // more body followed than the cap allowed; it was not read
};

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
  Result<HttpResponse> get(const Context& ctx, std::string_view url, std::size_t maxBody);

  std::chrono::milliseconds timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::link
