/*
 * Builds the argument list of a Codex run. codexArgs picks the new or the resumed form, then
 * appends the shared flags from codexFlags, the model, the image arguments, the conversation and a
 * final "-". codexQuote escapes the system prompt into the TOML string of one -c override.
 */
#include "agent/run/codex_flags.hpp"

#include <cstdio>

namespace qb::agent {

std::string codexQuote(std::string_view text) {
  std::string q = "\"";
  q.reserve(text.size() + 2);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      default:
        // Codex reads these overrides as TOML, whose strings admit neither raw control
        // characters nor DEL.
        if (c < 0x20 || c == 0x7f) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04X", unsigned(c));
          q += u;
        } else
          q += ch;
    }
  }
  q += '"';
  return q;
}

std::vector<std::string> codexFlags(std::string_view systemPrompt) {
  std::vector<std::string> f;
  for (std::string_view feature : kCodexDisabled) {
    f.emplace_back("--disable");
    f.emplace_back(feature);
  }
  f.insert(f.end(), {"-c", R"(web_search="disabled")"});
  f.insert(f.end(), {"-c", "developer_instructions=" + codexQuote(systemPrompt)});
  f.insert(f.end(), {"-c", R"(mcp_servers.quorbel.default_tools_approval_mode="approve")"});
  return f;
}

std::vector<std::string> codexArgs(std::string_view conversation, std::string_view model,
                                   std::span<const std::string> images, std::string_view workDir,
                                   std::string_view systemPrompt) {
  std::vector<std::string> a;
  if (conversation.empty())
    a = {"exec", "--json", "-s", "read-only", "--skip-git-repo-check", "-C", std::string(workDir)};
  else
    a = {"exec", "resume", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="read-only")"};
  for (std::string& flag : codexFlags(systemPrompt)) a.push_back(std::move(flag));
  if (!model.empty()) a.insert(a.end(), {"-m", std::string(model)});
  a.insert(a.end(), images.begin(), images.end());
  // The conversation comes after every option and just before "-", e.g. exec resume --json ...
  // <flags> <images> abc -.
  if (!conversation.empty()) a.emplace_back(conversation);
  a.emplace_back("-");
  return a;
}

}  // namespace qb::agent
