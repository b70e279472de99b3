#pragma once
// Opening the GTK window toolkit. The GUI libraries live in a module the app carries and
// unpacks beside its other files, loaded only here, so commands never pay for them.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/toolkit.hpp"

namespace qb::shell {

using Getenv = std::function<std::string(std::string_view)>;

inline constexpr Sentinel kNoDisplay{"화면이 없습니다 (DISPLAY, WAYLAND_DISPLAY 가 비어 있음)"};
inline constexpr Sentinel kNoSessionBus{"세션 버스가 없습니다"};
inline constexpr Sentinel kShellLoad{"창 모듈을 불러오지 못했습니다"};
inline constexpr Sentinel kShellStart{"창 도구를 시작하지 못했습니다"};

// The module's bytes this executable carries.
std::span<const std::byte> shellPayload();

// Checks for a display and a session bus, unpacks `payload` into `<appDir>/shell`, loads it and
// builds the toolkit. The module stays loaded for the life of the process: the toolkit's code
// is in it.
Result<std::unique_ptr<Toolkit>> openGtk(const std::string& appDir, const Getenv& getenv,
                                         std::span<const std::byte> payload, Events events);

// The opener for the app's dependencies: openGtk with the carried module.
Opener gtkOpener(std::string appDir, Getenv getenv);

}  // namespace qb::shell
