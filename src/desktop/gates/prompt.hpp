#pragma once
// The permission-prompt gate. A macOS permission prompt grants this app (or the agent behind
// it) more power; such a grant must come from the person. So inside a prompt the agent may
// only press controls that refuse, or a lone button that grants nothing (an "OK" notice), and
// never send keys, points or app-level actions to it.

#include <boost/json/object.hpp>
#include <string_view>

#include "desktop/call/result.hpp"
#include "desktop/call/tools.hpp"
#include "desktop/engine/book.hpp"

namespace qb::desktop {

// Refuses (`grant_blocked`) a call that could grant a permission prompt; the empty result lets
// the call go on. `promptNote` says the pipeline already found the target to be a prompt.
CallResult grantGate(EngineBook& book, std::string_view tool, const Request& req, bool promptNote,
                     const ToolSpec& spec);

// Records what an answer about a permission prompt showed: its snapshot and the controls
// with their refs, so that later presses can be told apart.
void recordPrompt(EngineBook& book, std::string_view tool, const Request& req,
                  const boost::json::object& data);

// Whether a recorded prompt control may be pressed by the agent.
bool pressable(const PromptControl& control);

inline constexpr std::string_view kGrantBlockedMessage =
    "a button or key that grants access in a macOS permission prompt has to be pressed by the "
    "person; click a refusing button such as Don't Allow instead (keys are not sent to this "
    "prompt)";

}  // namespace qb::desktop
