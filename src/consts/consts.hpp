#pragma once
// Built-in settings of this build.
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "consts/settings.hpp"

namespace qb::consts {

using Getenv = std::function<std::string(const std::string&)>;

// The service's API base URL. Only development builds let QUORBEL_API_URL override it, so
// tests can point the app at a service of their own; release builds ignore the variable.
std::string apiBase(const Getenv& getenv);

// Where releases come from and who signs them.
struct UpdateSource {
  std::string webHost;  // the manifest's host; the web origin is https:// and this host
  std::string cdnHost;  // the download host
  // The one port an address may name besides none; 443 in release builds.
  int port = 443;
  // The update public keys as stored (standard Base64 of 32 bytes each).
  std::vector<std::string> keyTexts;
  // Extra trusted CA certificates (PEM); empty in release builds.
  std::string caFile;

  // "https://" + webHost, with ":port" when the port is not 443.
  std::string webOrigin() const;
};

// The release build's values, whatever this build is.
UpdateSource releaseUpdateSource();

// This build's own source. Release builds: the release values, the environment is not read.
// Development builds name the loopback hosts 127.0.0.1 (web) and localhost (CDN), because a
// test's own HTTPS server answers on both; QUORBEL_UPDATE_PORT names the test server's port,
// QUORBEL_UPDATE_KEYS (comma separated) the keys a test made at test time and
// QUORBEL_CA_FILE the test CA. Nothing else can loosen the host rule.
UpdateSource updateSource(const Getenv& getenv);

// The stored keys decoded to 32 bytes each, in order; a key that does not decode to exactly
// 32 bytes is the error "consts: 잘못된 공개키 <stored text>", which stops the program at start.
Result<std::vector<std::string>> decodeKeys(const std::vector<std::string>& keyTexts);

}  // namespace qb::consts
