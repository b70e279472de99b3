#pragma once
// The macOS pasteboard as paste uses it, through JavaScript run by `osascript`. Texts and saved
// pasteboards travel through files in the app folder rather than on the command line, where
// other users could read them and whose length is limited.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop_hooks.hpp"

namespace qb::platform {

// Runs `osascript` with `args` (after the program name) and gives its standard output, or an
// error when it fails, exits with a failure or outlasts `timeout`.
using ScriptRunner = std::function<Result<std::string>(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout)>;

inline constexpr std::chrono::milliseconds kClipScriptTimeout{10000};

class MacClipboard final : public Clipboard {
 public:
  // `appDir`: the app folder, which holds the temporary files.
  MacClipboard(std::string appDir, ScriptRunner run);

  // Writes every pasteboard item's types and data to "clip-saved-*.json" in the app folder.
  Result<ClipSaved> save() override;
  Result<std::int64_t> set(std::string_view text) override;
  Result<std::int64_t> change() override;
  Result<std::string> restore(const ClipSaved& saved, std::int64_t changeNumber) override;
  // Deletes the file save() wrote.
  void discard(const ClipSaved& saved) override;

 private:
  Result<std::string> runScript(std::string_view script, std::vector<std::string> args) const;
  // A new owner-only file "<prefix><random><suffix>" in the app folder holding `content`.
  Result<std::string> ownFile(std::string_view prefix, std::string_view suffix,
                              std::string_view content) const;

  std::string dir_;
  ScriptRunner run_;
};

}  // namespace qb::platform
