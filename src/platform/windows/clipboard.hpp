#pragma once
// The Windows clipboard as paste uses it. Every operation opens and closes the clipboard within
// the one call, on the calling thread: Windows ties an open clipboard to the thread that opened
// it, so nothing here may hop threads in between.

#include "platform/desktop_hooks.hpp"

namespace qb::platform {

class WinClipboard final : public Clipboard {
 public:
  Result<ClipSaved> save() override;
  Result<std::int64_t> set(std::string_view text) override;
  Result<std::int64_t> change() override;
  Result<std::string> restore(const ClipSaved& saved, std::int64_t changeNumber) override;
  // The saved items live in memory only; there is nothing to free beside them.
  void discard(const ClipSaved& saved) override;
};

}  // namespace qb::platform
