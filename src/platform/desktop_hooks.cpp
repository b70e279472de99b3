/*
 * Gives every DesktopHooks method its default answer of kUnavailable, so a system's layer
 * overrides only the hooks it has and inherits the rest.
 */
#include "platform/desktop_hooks.hpp"

namespace qb::platform {

Result<std::string> DesktopHooks::locateEngine() { return fail(kUnavailable); }
Result<std::vector<std::string>> DesktopHooks::sessionEnv() { return fail(kUnavailable); }
Status DesktopHooks::openSettings(const std::string&) { return fail(kUnavailable); }
Status DesktopHooks::resetPermission(const std::string&) { return fail(kUnavailable); }
// clipboard returns a pointer rather than a Result, so its absence is nullptr instead of
// kUnavailable.
Clipboard* DesktopHooks::clipboard() { return nullptr; }
Result<PointOwner> DesktopHooks::pointAt(int, int) { return fail(kUnavailable); }
Result<FrontInfo> DesktopHooks::front() { return fail(kUnavailable); }
Result<std::chrono::milliseconds> DesktopHooks::humanIdle() { return fail(kUnavailable); }
Status DesktopHooks::activate(const FrontInfo&) { return fail(kUnavailable); }
Result<std::string> DesktopHooks::locateRecorder() { return fail(kUnavailable); }

}  // namespace qb::platform
