#include "app/window/links.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace qb {
namespace {

// Printable characters a URL may not carry as they are; a lenient reader takes them and writes
// them percent-encoded.
constexpr std::string_view kUnsafe = R"(<>\^`{|})";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The text with the characters above (and brackets, which only a host may hold) encoded;
// nullopt for a '%' that does not start an escape, or such a character in the host part.
std::optional<std::string> encoded(std::string_view text) {
  const std::size_t scheme = text.find("://");
  const std::size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t hostTo = scheme == std::string_view::npos
                                 ? 0
                                 : std::min(text.find_first_of("/?#", hostFrom), text.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool inHost = i >= hostFrom && i < hostTo;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return std::nullopt;
    const bool unsafe = kUnsafe.find(c) != std::string_view::npos;
    if (inHost && unsafe) return std::nullopt;
    if (unsafe || (!inHost && (c == '[' || c == ']'))) {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> webLink(std::string_view text) {
  if (text.empty() || text.size() > kLinkMax) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '!' && c <= '~' && c != '"'; }))
    return std::nullopt;
  const auto escaped = encoded(text);
  if (!escaped) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*escaped);
  if (!parsed) return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo())
    return std::nullopt;
  // The reader lets a port run into a path without its slash ("host:80x/"): a port with
  // anything but digits after it.
  if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/')
    return std::nullopt;
  boost::urls::url u(*parsed);
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

bool serviceLink(std::string_view url, std::string_view api, std::string_view webHost) {
  auto target = boost::urls::parse_uri(url);
  if (!target || !target->has_authority()) return false;
  if (lower(target->scheme()) != "https") return false;
  const std::string host = lower(target->encoded_host());
  if (host.empty()) return false;
  const auto onDomain = [&host](const std::string& domain) {
    return !domain.empty() &&
           (host == domain || (host.size() > domain.size() && host.ends_with("." + domain)));
  };
  auto service = boost::urls::parse_uri(api);
  return (service && onDomain(lower(service->encoded_host()))) || onDomain(lower(webHost));
}

}  // namespace qb
