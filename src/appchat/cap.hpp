#pragma once
// Keeps what one run adds to a chat within the chat's size cap, so that a chat file written
// after any run still loads. An engine may print without end; once the run's share is used up
// its answer is cut with a marker and the rest of its output is left out, while its end (an
// error) still shows.

#include <cstddef>
#include <optional>
#include <string_view>

#include "agent/parse/event.hpp"

namespace qb::appchat {

// Put where a run's text was cut.
inline constexpr std::string_view kCutMarker = "\n\n[…]";

// What an item costs besides its characters: the written form of an item is some fifty bytes
// even with empty texts, so a flood of tiny tool calls is bounded like a flood of text.
inline constexpr std::size_t kItemCost = 32;

class RunCap {
 public:
  // `room`: characters the chat may still grow by.
  explicit RunCap(std::size_t room) : room_(room) {}

  // The event to fold into the chat in place of `e`: `e` itself, a shorter text ending in the
  // marker, the marker alone, or nothing when the event is left out.
  std::optional<agent::Event> admit(const agent::Event& e);

  bool cut() const { return cut_; }

 private:
  // The event that ends the run's text: as much of `text` as fits, then the marker.
  agent::Event cutHere(std::string_view text);

  std::size_t room_;
  bool cut_ = false;
  std::size_t droppedTools_ = 0;  // tool calls left out whose ends are still to come
};

}  // namespace qb::appchat
