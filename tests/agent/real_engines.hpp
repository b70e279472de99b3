#pragma once
// Where the real Claude Code and Codex CLIs live (installed by scripts/setup into
// .tools/engines), and the rule for tests that use them: skipped where they are missing,
// except under CI=true, where they must run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qb::agent::real {

inline const std::string kBin = QB_ENGINES_BIN;

// Empty when every named CLI is there; else why the test cannot run.
inline std::string missing(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (::access((kBin + "/" + std::string(n)).c_str(), X_OK) != 0) {
      return std::string(n) + " missing in " + kBin + "; run scripts/setup";
    }
  }
  return {};
}

inline bool requiredHere() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace qb::agent::real

// Fails under CI=true and skips elsewhere when a named CLI is missing.
#define QB_REQUIRE_REAL_ENGINES(...)                                                 \
  do {                                                                               \
    if (std::string why = ::qb::agent::real::missing({__VA_ARGS__}); !why.empty()) { \
      if (::qb::agent::real::requiredHere()) FAIL() << why;                          \
      GTEST_SKIP() << why;                                                           \
    }                                                                                \
  } while (0)
