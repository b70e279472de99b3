#include "manifest/manifest.hpp"

#include "link/http_client.hpp"

namespace qb::manifest {

std::string Rules::webOrigin() const {
  std::string origin = "https://" + webHost;
  if (port != 443) origin += ":" + std::to_string(port);
  return origin;
}

Result<Rules> rulesFor(const consts::UpdateSource& source, std::string version) {
  auto keys = consts::decodeKeys(source.keyTexts);
  if (!keys) return fail(keys.error());
  return Rules{.webHost = source.webHost,
               .cdnHost = source.cdnHost,
               .port = source.port,
               .keys = std::move(*keys),
               .version = std::move(version)};
}

Client::Client(Rules rules, std::string caFile, std::chrono::milliseconds timeout)
    : rules_(std::move(rules)),
      http_(std::make_unique<link::HttpClient>(
          link::HttpOptions{.timeout = timeout, .caFile = std::move(caFile)})) {}
Client::~Client() = default;

bool allowedHost(std::string_view, const Rules&) { return false; }
Status redirectAllowed(int, std::string_view, const Rules&) { return fail(kVerify); }
Result<std::string> get(const Context&, Client&, std::string_view, std::size_t) {
  return fail(kVerify);
}
Result<std::string> fetchSigned(const Context&, Client&, std::string_view) { return fail(kVerify); }
Status verify(std::string_view, std::string_view, const std::vector<std::string>&) {
  return fail(kVerify);
}
Result<Release> loadRelease(const Context&, Client&, std::string_view) { return fail(kVerify); }
Result<std::string> resolveUrl(std::string_view, const Rules&) { return fail(kVerify); }

}  // namespace qb::manifest
