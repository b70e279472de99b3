#pragma once
// Telling the person that a task ended while they were not looking: the notification, what its
// click opens, and the service's switch for it.

#include <optional>
#include <string>
#include <string_view>

#include "app/window/run_watch.hpp"

namespace qb {

struct App;

// Identifiers of run notifications: this prefix and the chat id.
inline constexpr std::string_view kRunNotePrefix = "qb-run|";
// Titles longer than this many characters are cut.
inline constexpr std::size_t kNoteTitleMax = 60;
// At most this many notifications are remembered for their clicks.
inline constexpr std::size_t kShownMax = 256;
// A clicked chat is opened only when the page asks for it within this time.
inline constexpr std::chrono::seconds kOpenChatFor{60};

// The text trimmed; `fallback` when that is empty; the first 60 characters and "…" when longer.
std::string notifyTitle(std::string_view text, std::string_view fallback);

// The chat id of a run notification's identifier; nullopt for any other identifier.
std::optional<std::string> parseRunNotifyID(std::string_view id);

// Builds the app's run watcher on this clock and these timers; an end it finds becomes a
// notice from a task, and its becoming empty the quick pane's idle step.
void watchRuns(App& a, RunWatch::Clock now, RunWatch::After after);

}  // namespace qb
