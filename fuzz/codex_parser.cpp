// `codex exec --json` output lines.

#include "agent_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run<qb::agent::CodexParser>(data, size);
}
