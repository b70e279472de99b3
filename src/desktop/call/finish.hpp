#pragma once
// What becomes of an engine's answer before it goes back to the agent: only text and images,
// at most 50 items and 8 MiB; blocked apps and windows taken out of lists; the snapshots and
// windows the answer names recorded so later refs can be checked against them; and a
// refusal's engine code turned into the app's own result.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/call/result.hpp"
#include "desktop/call/tools.hpp"
#include "desktop/engine/book.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxResultBytes = 8 * 1024 * 1024;

struct FinishEnv {
  std::function<bool(std::string_view)> blocked;
  EngineBook* book = nullptr;  // the engine that answered; null records nothing
  bool promptNote = false;     // the pipeline found the target to be a permission prompt
  Os os = Os::kLinux;
};

// The result of a tool call the engine answered (`isError` as the engine said).
CallResult finish(std::string_view tool, const Request& req, std::vector<Content> items,
                  bool isError, FinishEnv& env);

// The result of an answer the engine marked as an error. PERM_DENIED on macOS is not special
// here: the caller, which owns the permission state, intercepts it first (`engineCode`).
CallResult engineFailure(std::string_view tool, std::vector<Content> items, Os os);

// The error code in the answer's envelope, or empty.
std::string engineCode(const std::vector<Content>& items);

// The windows of a `desktop_list_windows` answer's data: the list itself, or the `windows`
// of an object; null when it is neither.
const boost::json::array* windowList(const boost::json::value& data);
// Records each window's id → app name in the book.
void recordWindows(EngineBook& book, const boost::json::array& windows);

inline constexpr std::string_view kOverCapMessage =
    "the result is over 8MB and was not sent. Narrow it with interactive_only, max_depth or "
    "root";
inline constexpr std::string_view kFailureOverCapMessage =
    "the result is over 8MB and was not sent";
inline constexpr std::string_view kPermDeniedWindowsMessage =
    "this window runs with higher privilege than Quorbel; the person using the computer has to "
    "press it";

}  // namespace qb::desktop
