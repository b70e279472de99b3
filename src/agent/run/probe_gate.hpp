#pragma once
// What a Codex run needs of the Codex probe. The run driver codes against this seam so it can
// be driven by a stand-in in tests; the probe itself implements it.

#include <optional>
#include <string>

#include "base/context.hpp"

namespace qb::agent {

// The outcome of a probe for one Codex version.
struct ProbeVerdict {
  bool ok = false;
  std::string code;  // a classified run code that explains a failure; empty = none
};

class ProbeGate {
 public:
  virtual ~ProbeGate() = default;
  // The version of the stored probe record; nullopt when there is none. A run on exactly this
  // version skips its own sign-in check.
  virtual std::optional<std::string> storedVersion() = 0;
  // Probes `version` unless a record for it is stored; blocks while another probe runs.
  virtual ProbeVerdict ensure(const Context& ctx, const std::string& codexPath,
                              const std::string& version, const std::string& runToken,
                              const std::string& mcpURL) = 0;
};

}  // namespace qb::agent
