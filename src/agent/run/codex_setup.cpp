#include <chrono>
#include <string_view>

#include "agent/run/paths.hpp"
#include "agent/run/sys.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace qb::agent {

namespace {

constexpr std::string_view kNoSnapshot = "shell_snapshot = false";

}  // namespace

// The marker is written only after a successful registration, so a failed `codex mcp add`
// is tried again on the next run.
Status Sys::codexSetup(const Context& ctx, const Paths& paths, const std::string& codexPath,
                       const std::string& mcpURL) const {
  const Context limited = ctx.withTimeout(std::chrono::seconds(30));
  // Codex snapshots its shell's environment into its folder, and that environment carries the
  // run token. A Codex without the switch refuses it; the run goes on all the same.
  const auto config = base::readFile(paths.codex + "/config.toml", 1024 * 1024);
  if (!config || config->find(kNoSnapshot) == std::string::npos) {
    (void)runShort(limited, spawner(), codexPath, {"features", "disable", "shell_snapshot"},
                   childEnv(codexPath, {"CODEX_HOME=" + paths.codex}), paths.work, "", nullptr);
  }
  const std::string marker = paths.codex + "/.quorbel-mcp-url";
  if (auto have = base::readFile(marker, 64 * 1024); have && base::trimAsciiSpace(*have) == mcpURL)
    return {};
  auto r = runShort(
      limited, spawner(), codexPath,
      {"mcp", "add", "quorbel", "--url", mcpURL, "--bearer-token-env-var", "QUORBEL_RUN_TOKEN"},
      childEnv(codexPath, {"CODEX_HOME=" + paths.codex}), paths.work, "", nullptr);
  if (!r.err) return r.err;
  if (r.code != 0) return fail("codex mcp add 실패");
  return writeIfChanged(marker, mcpURL + "\n");
}

}  // namespace qb::agent
