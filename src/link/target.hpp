#pragma once
// Where an outgoing connection goes, read from its URL. Internal to link.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::link {

struct Target {
  bool tls = false;
  std::string host;        // for resolving, SNI and certificate checks (no brackets)
  std::string port;        // always set
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // path and query, starting with '/'
};

// `secure` and `plain` name the two accepted schemes (https/http, wss/ws).
Result<Target> parseTarget(std::string_view url, std::string_view secure, std::string_view plain);

// The host is a literal address, which carries no name for SNI.
bool isAddress(const std::string& host);

}  // namespace qb::link
