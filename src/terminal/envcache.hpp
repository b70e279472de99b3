#pragma once
// The environment a command sees: what the person's login shell would set up (PATH from their
// profile, version managers, ...), read once and kept for ten minutes, always scrubbed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/signal.hpp"
#include "terminal/proc.hpp"
#include "terminal/shell.hpp"

namespace qb::terminal {

inline constexpr std::string_view kEnvBegin = "\n__QUORBEL_ENV_BEGIN__\n";
inline constexpr std::string_view kEnvEnd = "__QUORBEL_ENV_END__";
// What the login shell is asked to run.
inline constexpr std::string_view kEnvCommand =
    "printf \"\\n__QUORBEL_ENV_BEGIN__\\n\"; env -0 2>/dev/null || env; printf "
    "\"__QUORBEL_ENV_END__\\n\"";
inline constexpr std::size_t kEnvOutputMax = 1024 * 1024;

// The variables between the markers of the probe's output, in the `env -0` form (NUL
// separated) or the plain `env` form (lines; a line that does not start a NAME= entry
// continues the previous value). PWD, OLDPWD, SHLVL and _ are left out. nullopt when a
// marker is missing or no variable remains.
std::optional<std::vector<std::string>> parseEnv(std::string_view output);

struct EnvOptions {
  std::function<Clock::time_point()> now;       // the cache's clock; steady time when empty
  std::chrono::milliseconds readTimeout{5000};  // per login-shell attempt
  std::chrono::milliseconds grace{200};
  Bounds bounds;
  std::chrono::milliseconds maxAge{std::chrono::seconds(600)};
  bool windows = false;  // no login shell there: the scrubbed process environment
};

class EnvCache {
 public:
  // `base`: the process environment (NAME=value), captured by the caller.
  EnvCache(Shell sh, std::vector<std::string> base, EnvOptions opt = {});

  // The scrubbed login-shell environment, a fresh copy each call. One read runs at a time;
  // callers arriving meanwhile wait for it and share its result (a caller whose own `ctx`
  // ends while waiting gets the scrubbed process environment). A read cut short by its
  // caller's `ctx` is not kept.
  std::vector<std::string> env(const Context& ctx);

 private:
  std::vector<std::string> read(const Context& ctx);
  std::optional<std::vector<std::string>> readWith(const Context& ctx,
                                                   const std::vector<std::string>& args);
  Clock::time_point now() const;

  const Shell sh_;
  const std::vector<std::string> base_;
  const EnvOptions opt_;

  std::mutex mu_;
  std::shared_ptr<base::Signal> reading_;  // set when the read in progress has ended
  std::optional<std::vector<std::string>> env_;
  Clock::time_point at_{};
};

}  // namespace qb::terminal
