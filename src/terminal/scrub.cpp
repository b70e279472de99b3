#include "terminal/scrub.hpp"

#include <algorithm>
#include <cctype>

namespace qb::terminal {
namespace {

bool isSecret(const std::string& name) {
  return std::ranges::any_of(kSecretPrefixes,
                             [&](std::string_view p) { return name.starts_with(p); });
}

bool isForced(const std::string& name) {
  return std::ranges::any_of(kForcedEnv, [&](std::string_view f) { return name == envName(f); });
}

}  // namespace

std::string envName(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::vector<std::string> dropSecrets(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!isSecret(envName(e))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> scrub(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size() + std::size(kForcedEnv));
  for (const auto& e : list) {
    const std::string name = envName(e);
    if (!isSecret(name) && !isForced(name)) out.push_back(e);
  }
  for (auto f : kForcedEnv) out.emplace_back(f);
  return out;
}

}  // namespace qb::terminal
