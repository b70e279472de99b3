#include <cctype>
#include <chrono>

#include "agent/paths.hpp"
#include "agent/sys.hpp"
#include "base/files.hpp"

namespace qb::agent {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The marker is written only after a successful registration, so a failed `codex mcp add`
// is tried again on the next run.
Status Sys::codexSetup(const Context& ctx, const Paths& paths, const std::string& codexPath,
                       const std::string& mcpURL) const {
  const std::string marker = paths.Codex + "/.quorbel-mcp-url";
  if (auto have = base::read_file(marker, 64 * 1024); have && trimmed(*have) == mcpURL) return {};
  const Context limited = ctx.with_timeout(std::chrono::seconds(30));
  auto r = runShort(limited, spawner(), codexPath,
                    {"mcp", "add", "quorbel", "--url", mcpURL, "--bearer-token-env-var", "QUORBEL_RUN_TOKEN"},
                    ChildEnv(codexPath, {"CODEX_HOME=" + paths.Codex}), paths.Work, "", nullptr);
  if (!r.err) return r.err;
  if (r.code != 0) return fail("codex mcp add 실패");
  return writeIfChanged(marker, mcpURL + "\n");
}

}  // namespace qb::agent
