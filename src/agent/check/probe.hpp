#pragma once
// The Codex safety probe. A new Codex version may ignore or rename one of the flags that keep
// a run to the app's tools, so before the first run of each version Codex is asked, under the
// run flags, to do exactly what those flags must prevent. The verdict is kept per version.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/check/probe_reasons.hpp"
#include "agent/run/paths.hpp"
#include "agent/run/probe_gate.hpp"
#include "agent/run/sys.hpp"
#include "base/context.hpp"
#include "base/inbox.hpp"

namespace qb::agent {

// One probe verdict. Stored as `version`, `ok`, `reason` (left out when empty), `at`.
struct ProbeRecord {
  std::string version;
  bool ok = false;
  std::string reason;
  std::string at;    // RFC 3339, UTC, of the attempt
  std::string code;  // not stored: a run code that explains a failure, for this caller only
  friend bool operator==(const ProbeRecord&, const ProbeRecord&) = default;
};

// The stored form of a record, one JSON line, and its reading: nullopt when the text is not
// an object or a member has the wrong type; unknown members are ignored.
std::string encodeProbeRecord(const ProbeRecord& r);
std::optional<ProbeRecord> decodeProbeRecord(std::string_view text);

// What the run driver and the checker need of the probe.
class CodexProbe {
 public:
  virtual ~CodexProbe() = default;
  // The stored verdict for `version` when there is one, else a new probe. Probes run one at
  // a time; a caller that finds one running waits for it (or for `ctx`) and then looks again.
  virtual ProbeRecord ensure(const Context& ctx, const std::string& codexPath,
                             const std::string& version, const std::string& runToken,
                             const std::string& mcpURL) = 0;
  // A new probe whatever is stored.
  virtual ProbeRecord rerun(const Context& ctx, const std::string& codexPath,
                            const std::string& version, const std::string& runToken,
                            const std::string& mcpURL) = 0;
  // The stored record; nullopt when there is none or it cannot be read.
  virtual std::optional<ProbeRecord> read() const = 0;
  // True when the last probe of `version` ended without a verdict.
  virtual bool unfinished(std::string_view version) const = 0;
};

class Prober final : public CodexProbe {
 public:
  agent::Sys sys;
  agent::Paths paths;
  std::function<void(std::string_view)> log;                   // may be absent
  std::function<std::chrono::system_clock::time_point()> now;  // absent = the system clock
  std::chrono::nanoseconds timeout{0};                         // 0 = 180 s

  ProbeRecord ensure(const Context& ctx, const std::string& codexPath, const std::string& version,
                     const std::string& runToken, const std::string& mcpURL) override;
  ProbeRecord rerun(const Context& ctx, const std::string& codexPath, const std::string& version,
                    const std::string& runToken, const std::string& mcpURL) override;
  std::optional<ProbeRecord> read() const override;
  bool unfinished(std::string_view version) const override;

  // Records written so far (tests and diagnostics).
  std::uint64_t writes() const;

 private:
  // `mu` of the description, but a wait for it ends with the caller's token.
  bool lock(const Context& ctx);
  void unlock();
  ProbeRecord run(const Context& ctx, const std::string& codexPath, const std::string& version,
                  const std::string& runToken, const std::string& mcpURL);
  ProbeRecord attempt(const Context& ctx, const std::string& codexPath, const std::string& version,
                      const std::string& runToken, const std::string& mcpURL);
  void write(const ProbeRecord& rec);
  void mark(const std::string& version);
  void clear(const std::string& version);
  void logLine(std::string_view text) const;

  // Holds one mark while a probe has the turn: lock waits for room, unlock takes it out.
  struct Busy {};
  base::Inbox<Busy> turn_{1};
  mutable std::mutex mu_;  // guards writes_
  std::uint64_t writes_ = 0;
  mutable std::mutex um_;  // guards unfinished_
  std::string unfinished_;
};

// The run driver's view of a probe: the stored record's version, and Ensure's verdict.
std::shared_ptr<ProbeGate> gateFor(std::shared_ptr<CodexProbe> probe);

}  // namespace qb::agent
