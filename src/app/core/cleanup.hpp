#pragma once
// Removing the app folder, and data left from earlier layouts and from an unpaired computer.

#include <string>

#include "app/core/deps.hpp"

namespace qb {

// Pairing could not wait for the data an earlier pairing left behind to be removed.
inline constexpr Sentinel kLeftFiles{"앞 연결에서 남은 파일을 지우지 못함"};

// Stops all log writes for good, then removes the folder tree (a few attempts).
Status removeDataDir(const Deps& d, const std::string& dir);

void cleanupLegacy(const Context& ctx, const Deps& d);
void cleanupEngines(const Context& ctx, const Deps& d);
// The token file was removed (not merely emptied) and engine data remains.
bool leftEngines(const Deps& d);
void cleanupLeft(const Context& ctx, const Deps& d);
// Waits (up to pairClean, 10 s by default) for a moment when no app runs, and cleans then.
Status clearLeft(const Context& ctx, const Deps& d);
// Everything `uninstall` removes: autostart, the installed copy, the token and the app folder;
// 1 when some of it stayed.
int removeFromComputer(const Context& ctx, Deps& d);

}  // namespace qb
