#pragma once
// Putting the desktop control engine on disk. On Windows and Linux the executable carries the
// engine's bytes and unpacks them into a folder named by their hash, so a new app version
// brings its own engine and an unchanged one is reused without a write; on macOS the engine
// ships inside the app bundle.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

// There is no engine for this computer.
inline constexpr Sentinel kNoEngine{"이 컴퓨터용 조작 엔진이 없습니다"};
// The unpacked copy does not hash to the carried bytes.
inline constexpr Sentinel kEngineHashMismatch{"꺼낸 엔진의 sha256 이 맞지 않습니다"};

// The engine program's file name on each system.
std::string_view engineFileName(Os os);
// The licence text written beside an unpacked engine.
extern const std::string_view kEngineLicence;
inline constexpr std::string_view kEngineLicenceName = "LICENSE-agent-desktop.txt";
inline constexpr std::string_view kClipboardOwnerName = "agent-desktop-linux-clipboard-owner";

// Lower-case hex SHA-256 of the regular file at `path`; empty when it is missing, is not a
// regular file (a folder, a FIFO, a symbolic link) or cannot be read.
std::string fileHash(const std::string& path);

// Unpacks `payload` as `dir/<first 12 hex digits of its SHA-256>/<name>` with mode 0755 and
// returns that path. A copy whose hash already matches is used as it is; other subfolders of
// `dir` (older engines) are deleted. An empty payload gives kNoEngine.
Result<std::string> extract(const std::string& dir, std::span<const std::byte> payload,
                            std::string_view name);

// Writes `data` to `path` with exactly `mode`, unless `data` is empty or the file already holds
// exactly that with that mode. Best effort: failures leave things as they were.
void writeBeside(const std::string& path, std::span<const std::byte> data, mode_t mode);

// Where the engine is for `os`. `executable` is the running app, `dir` the app's engine folder
// (`<app folder>/engine`). `clipboardOwner` is the Linux clipboard helper, written beside the
// engine when not empty.
Result<std::string> locateEngine(Os os, const std::string& executable, const std::string& dir,
                                 std::span<const std::byte> payload,
                                 std::span<const std::byte> clipboardOwner = {});

// Whether this computer has an engine: the carried payload on Windows and Linux, the bundled
// helper on macOS.
bool engineAvailable(Os os, const std::string& executable, std::span<const std::byte> payload);

}  // namespace qb::desktop
