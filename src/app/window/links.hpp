#pragma once
// Which addresses the window's page may have the browser open.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

inline constexpr std::size_t kLinkMax = 2048;

// A web link from the page: 1 to 2,048 printable ASCII characters without blanks or double
// quotes, an http or https URL with a host name, no user information and no opaque part. The
// URL to open, re-encoded; nullopt when the text is refused.
std::optional<std::string> webLink(std::string_view text);

// An https URL on the service's own domain or one of its subdomains: the web host (where its
// pages are) or the host of `api` (which may itself be a subdomain, such as api.<web host>).
bool serviceLink(std::string_view url, std::string_view api, std::string_view webHost);

}  // namespace qb
