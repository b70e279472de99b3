/*
 * Splits a URL into what a connection needs: the scheme picks TLS and the default port, and the
 * host, Host header and request target are taken as written. isAddress tells whether the host is a
 * literal IP address.
 */
#include "link/target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace qb::link {

Result<Target> parseTarget(std::string_view url, std::string_view secure, std::string_view plain) {
  // A fragment is allowed and never sent: it names a place inside the answer, not the request.
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("주소를 해석할 수 없음: " + std::string(url));
  Target t;
  if (u->scheme() == secure) {
    t.tls = true;
  } else if (u->scheme() != plain) {
    return fail("지원하지 않는 주소 방식: " + std::string(u->scheme()));
  }
  t.host = u->host_address();
  if (t.host.empty()) return fail("주소에 호스트가 없음: " + std::string(url));
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = u->encoded_host_and_port();
  t.path = u->encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace qb::link
