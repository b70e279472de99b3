#include "consts/consts.hpp"

#include "base/base64.hpp"

namespace qb::consts {
namespace {

std::vector<std::string> splitKeys(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view key = text.substr(0, comma);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (!key.empty()) keys.emplace_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

std::string apiBase(const Getenv& getenv) {
  if constexpr (kDevBuild) {
    if (getenv) {
      std::string v = getenv("QUORBEL_API_URL");
      while (!v.empty() && v.back() == '/') v.pop_back();
      if (!v.empty()) return v;
    }
  }
  return std::string(kApiBase);
}

std::string UpdateSource::webOrigin() const {
  std::string origin = "https://" + webHost;
  if (port != 443) origin += ":" + std::to_string(port);
  return origin;
}

UpdateSource releaseUpdateSource() {
  return UpdateSource{.webHost = std::string(kWebHost),
                      .cdnHost = std::string(kCdnHost),
                      .port = 443,
                      .keyTexts = splitKeys(kUpdateKeys),
                      .caFile = {}};
}

UpdateSource updateSource(const Getenv& getenv) {
  UpdateSource source = releaseUpdateSource();
  if constexpr (kDevBuild) {
    source.webHost = "127.0.0.1";
    source.cdnHost = "localhost";
    if (getenv) {
      const std::string port = getenv("QUORBEL_UPDATE_PORT");
      if (!port.empty() && port.size() <= 5 &&
          port.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(port);
        if (n > 0 && n < 65536) source.port = n;
      }
      if (std::string keys = getenv("QUORBEL_UPDATE_KEYS"); !keys.empty())
        source.keyTexts = splitKeys(keys);
      source.caFile = getenv("QUORBEL_CA_FILE");
    }
  }
  return source;
}

Result<std::vector<std::string>> decodeKeys(const std::vector<std::string>& keyTexts) {
  std::vector<std::string> keys;
  for (const std::string& text : keyTexts) {
    auto key = base::decodeBase64(text);
    if (!key || key->size() != 32) return fail("consts: 잘못된 공개키 " + text);
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace qb::consts
