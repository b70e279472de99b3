// The Codex probe's stored verdict (`codex-probe.json`), and the `--version` output its
// version comes from. The first byte picks which.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/check/probe.hpp"
#include "agent/run/sys.hpp"
#include "check.hpp"

namespace {

void record(std::string_view text) {
  auto r = qb::agent::decodeProbeRecord(text);
  if (!r) return;
  FUZZ_CHECK(r->code.empty());
  FUZZ_CHECK(qb::agent::decodeProbeRecord(qb::agent::encodeProbeRecord(*r)) == r);
}

// A verdict is kept for the version Codex names; the stored record must read back with that
// same version, or the probe would run again before every run.
void version(std::string_view out) {
  const std::string v = qb::agent::parseVersion(out);
  if (v.empty()) return;
  FUZZ_CHECK(out.find(v) != std::string_view::npos);
  const qb::agent::ProbeRecord rec{.version = v, .ok = true, .at = "2025-01-02T03:04:05Z"};
  FUZZ_CHECK(qb::agent::decodeProbeRecord(qb::agent::encodeProbeRecord(rec)) == rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    version(text);
  else
    record(text);
  return 0;
}
