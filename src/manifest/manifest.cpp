/*
 * Fetches and checks signed release documents. A Client holds the Rules and an HTTP client whose
 * redirect callback applies redirectAllowed. get refuses any address outside allowedHost and sorts
 * failures into kNetwork (retry later) or kVerify. fetchSigned fetches a document and its ".sig"
 * file and passes both to verify. loadRelease decodes the verified bytes, and resolveUrl turns a
 * manifest's reference into an allowed absolute address.
 */
#include "manifest/manifest.hpp"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "link/http_client.hpp"

namespace qb::manifest {
namespace {

namespace urls = boost::urls;

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kSignatureLimit = 4096;
constexpr int kMaxRequests = 5;

// The host of `url` for a message: the host when it parses, the text itself otherwise.
std::string hostOf(std::string_view url) {
  // parse_uri_reference also accepts relative text, so a target that has an authority but no
  // scheme still yields its host; anything else is echoed whole.
  auto u = urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return std::string(url);
  return std::string(u->encoded_host());
}

// Ed25519 is verified in one shot: Init takes no digest and EVP_DigestVerify covers the whole
// message. Both objects are freed on every path.
bool verifiesWith(std::string_view data, const std::string& signature, const std::string& key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Every request of the release client says who it is.
std::string userAgent(const Rules& rules) { return "QuorbelUpdater/" + rules.version; }

}  // namespace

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
    : rules_(std::move(rules)) {
  link::HttpOptions options{.timeout = timeout, .caFile = std::move(caFile), .redirect = {}};
  // The rule holds its own copy of the rules, so it depends on nothing else staying alive.
  options.redirect = [rules = rules_](int requestsMade, std::string_view target) {
    return redirectAllowed(requestsMade, target, rules);
  };
  http_ = std::make_unique<link::HttpClient>(std::move(options));
}
Client::~Client() = default;

bool allowedHost(std::string_view url, const Rules& rules) {
  auto u = urls::parse_uri(url);
  if (!u) return false;
  // Exact comparisons throughout: any spelling the rule does not know is refused, including a
  // percent-encoded host and an upper-case scheme the HTTP client would not take either.
  if (u->scheme() != "https" || u->has_userinfo()) return false;
  // An empty port ("host:") counts as no port, and an explicit ":443" passes when rules.port is
  // 443. The comparison is textual, so ":0443" is refused.
  if (u->has_port() && !u->port().empty() && u->port() != std::to_string(rules.port)) return false;
  const std::string_view host = u->encoded_host();
  return !host.empty() && (host == rules.webHost || host == rules.cdnHost);
}

Status redirectAllowed(int requestsMade, std::string_view target, const Rules& rules) {
  // The original request is counted, so with a limit of five the redirect offered after the fifth
  // request is refused. A chain therefore makes at most five requests, four of them redirects.
  if (requestsMade >= kMaxRequests) return fail(Error::of(kVerify, "넘겨 주기가 너무 많음"));
  if (!allowedHost(target, rules))
    return fail(Error::of(kVerify, "허용 안 된 주소로 넘겨 줌 " + hostOf(target)));
  return {};
}

Result<std::string> get(const Context& ctx, Client& client, std::string_view url,
                        std::size_t limit) {
  if (!allowedHost(url, client.rules()))
    return fail(Error::of(kVerify, "허용 안 된 주소 " + std::string(url)));
  const link::HttpHeaders headers{{"Cache-Control", "no-cache"},
                                  {"User-Agent", userAgent(client.rules())}};
  std::string body;
  // Only a 200 answer's body is read, and of that no more than one byte past the limit.
  const link::HttpSink sink{.head = [](const link::HttpHead& h) { return h.status == 200; },
                            .body =
                                [&body](std::string_view chunk) {
                                  body.append(chunk);
                                  return true;
                                }};
  // Asking for limit+1 bytes tells an oversized answer apart from one of exactly `limit` bytes.
  // SIZE_MAX is left unchanged so the addition cannot wrap to zero.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  auto r = client.http().stream(ctx, url, headers, cap, sink);
  if (!r) {
    // An error that already wraps kVerify keeps that kind; every other transport failure becomes
    // kNetwork, to be retried.
    if (r.error().is(kVerify)) return fail(r.error());
    return fail(Error::of(kNetwork, r.error().text()));
  }
  const int status = r->head.status;
  const std::string answered = std::string(url) + " → " + std::to_string(status);
  // 5xx and 429 are temporary, so they count as network failures. Any other non-200, such as 404,
  // is kVerify.
  if (status >= 500 || status == 429) return fail(Error::of(kNetwork, answered));
  if (status != 200) return fail(Error::of(kVerify, answered));
  if (body.size() > limit) return fail(Error::of(kVerify, "응답이 너무 큼"));
  return body;
}

Result<std::string> fetchSigned(const Context& ctx, Client& client, std::string_view url) {
  auto doc = get(ctx, client, url, kManifestLimit);
  if (!doc) return fail(doc.error());
  auto sig = get(ctx, client, std::string(url) + ".sig", kSignatureLimit);
  if (!sig) {
    // A signature that fails for a lasting reason (404, too large, refused address) is reported
    // only as not received.
    if (sig.error().is(kNetwork)) return fail(sig.error());
    return fail(Error::of(kVerify, "서명 파일을 받지 못함"));
  }
  if (auto st = verify(*doc, *sig, client.rules().keys); !st) return fail(st.error());
  return doc;
}

Status verify(std::string_view data, std::string_view signature,
              const std::vector<std::string>& keys) {
  auto sig = base::decodeBase64(base::trimUnicodeSpace(signature));
  if (!sig || sig->size() != 64) return fail(Error::of(kVerify, "서명 형식이 틀림"));
  for (const std::string& key : keys) {
    // Keys that are not 32 bytes are skipped rather than failing the check, and the first key that
    // verifies ends the loop; an empty key list fails.
    if (key.size() == 32 && verifiesWith(data, *sig, key)) return {};
  }
  return fail(Error::of(kVerify, "서명이 맞지 않음"));
}

Result<Release> loadRelease(const Context& ctx, Client& client, std::string_view path) {
  auto bytes = fetchSigned(ctx, client, client.rules().webOrigin() + std::string(path));
  if (!bytes) return fail(bytes.error());
  auto release = decodeRelease(*bytes);
  // A manifest that verified but does not decode is kVerify: the fault lies in the signed data,
  // not in the transfer.
  if (!release) return fail(Error::of(kVerify, "버전 정보를 읽지 못함: " + release.error().text()));
  return release;
}

Result<std::string> resolveUrl(std::string_view reference, const Rules& rules) {
  // Resolving against origin + "/" puts a relative path under the root. An absolute URL resolves
  // to itself and must still pass allowedHost.
  auto out = link::resolveReference(rules.webOrigin() + "/", reference);
  if (!out) return fail(Error::of(kVerify, out.error().text()));
  if (!allowedHost(*out, rules)) return fail(Error::of(kVerify, "허용 안 된 주소 " + hostOf(*out)));
  return out;
}

}  // namespace qb::manifest
