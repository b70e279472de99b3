// The login-shell probe's output (`env -0` or plain `env`, between the markers).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal/envcache.hpp"
#include "terminal/scrub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  auto env = qb::terminal::parseEnv(out);
  if (!env) return 0;
  FUZZ_CHECK(!env->empty());
  const auto begin = out.find(qb::terminal::kEnvBegin);
  FUZZ_CHECK(begin != std::string_view::npos);
  const std::string_view block = out.substr(begin + qb::terminal::kEnvBegin.size());
  const bool nulForm =
      block.substr(0, block.find(qb::terminal::kEnvEnd)).find('\0') != std::string_view::npos;
  std::size_t total = 0;
  for (const auto& e : *env) {
    FUZZ_CHECK(!e.empty());
    const std::string name = qb::terminal::envName(e);
    FUZZ_CHECK(name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_");
    if (nulForm) FUZZ_CHECK(e.find('\0') == std::string::npos);
    // Every entry is text from the block; joined back, nothing comes out longer than went in.
    if (nulForm || e.find('\n') == std::string::npos)
      FUZZ_CHECK(block.find(e) != std::string_view::npos);
    total += e.size();
  }
  FUZZ_CHECK(total <= block.size());
  return 0;
}
