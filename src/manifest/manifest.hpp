#pragma once
// The signed release manifest: which addresses a release may come from, fetching a document
// with a size cap, the Ed25519 signature check, the manifest's form and download addresses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "consts/consts.hpp"

namespace qb::link {
class HttpClient;
}

namespace qb::manifest {

// Every error of releases and downloads wraps one of these; callers test the kind with `is`.
// The data or address is not acceptable: retrying changes nothing until the release does.
inline constexpr Sentinel kVerify{"확인 실패"};
// A transient failure: worth retrying at the next check.
inline constexpr Sentinel kNetwork{"네트워크 오류"};
// A local file could not be written.
inline constexpr Sentinel kWrite{"쓰기 실패"};

// The release rules of this build.
struct Rules {
  std::string webHost;
  std::string cdnHost;
  int port = 443;                 // the one port an address may name besides none
  std::vector<std::string> keys;  // the update public keys, 32 raw bytes each, in order
  std::string version;            // this build's version, for the User-Agent

  // "https://" + webHost (with ":port" when it is not 443).
  std::string webOrigin() const;
};

// The rules for `source`, its keys decoded (consts::decodeKeys's error when one is not 32 bytes).
Result<Rules> rulesFor(const consts::UpdateSource& source, std::string version);

struct Asset {
  std::string url;
  std::string sha256;
  std::int64_t size = 0;  // 0 when unknown
};

struct Release {
  std::string version;
  std::string releasedAt;
  std::vector<std::string> notes;
  std::map<std::string, Asset> files;  // asset key -> asset
};

// https only, no user information, port absent or the rules' port, host exactly the web or the
// CDN host.
bool allowedHost(std::string_view url, const Rules& rules);

// The redirect rule: `requestsMade` requests were already made in this chain (the original
// counts); `target` is the address about to be requested. A refusal wraps kVerify.
Status redirectAllowed(int requestsMade, std::string_view target, const Rules& rules);

// The download client: an overall time limit per request (300 s in the product) and the
// redirect rule on every redirect it follows.
class Client {
 public:
  explicit Client(Rules rules, std::string caFile = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(300));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Rules& rules() const { return rules_; }
  link::HttpClient& http() { return *http_; }

 private:
  Rules rules_;
  std::unique_ptr<link::HttpClient> http_;
};

// GETs `url` and returns at most `limit` bytes of a 200 answer; every failure wraps a sentinel.
Result<std::string> get(const Context& ctx, Client& client, std::string_view url,
                        std::size_t limit);
// The document at `url` (at most 1 MiB) once `url + ".sig"` verifies it; its bytes as received.
Result<std::string> fetchSigned(const Context& ctx, Client& client, std::string_view url);
// Checks a detached signature file (Base64 of 64 bytes, white space around it allowed) over
// `data` with each 32-byte key in turn.
Status verify(std::string_view data, std::string_view signature,
              const std::vector<std::string>& keys);
// The manifest's JSON: unknown members are ignored and null counts as absent; any other member
// of the wrong type, or anything but one JSON object, is an error naming what is wrong.
Result<Release> decodeRelease(std::string_view json);
// The verified manifest at web origin + `path`.
Result<Release> loadRelease(const Context& ctx, Client& client, std::string_view path);
// `reference` resolved against web origin + "/", refused unless allowedHost.
Result<std::string> resolveUrl(std::string_view reference, const Rules& rules);

}  // namespace qb::manifest
