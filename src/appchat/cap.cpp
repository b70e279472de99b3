// The size cap of one run's output.

#include "appchat/cap.hpp"

#include "appchat/items.hpp"
#include "base/text.hpp"

namespace qb::appchat {

namespace {

// Characters an event adds to the chat when folded in.
std::size_t cost(const agent::Event& e) {
  if (e.type == agent::kTextDelta) return base::countUtf16(e.text);
  if (e.type == agent::kToolStart)
    return kItemCost + base::countUtf16(e.name) + base::countUtf16(e.summary);
  if (e.type == kCompacted) return kItemCost;
  return 0;
}

}  // namespace

agent::Event RunCap::cutHere(std::string_view text) {
  const std::size_t marker = base::countUtf16(kCutMarker);
  const std::size_t keep = room_ > marker ? room_ - marker : 0;
  agent::Event out;
  out.type = std::string(agent::kTextDelta);
  out.text = std::string(base::cutUtf16(text, keep));
  out.text += kCutMarker;
  room_ = 0;
  cut_ = true;
  return out;
}

std::optional<agent::Event> RunCap::admit(const agent::Event& e) {
  // A tool call left out has its end left out too; ends close the newest open call first.
  if (e.type == agent::kToolEnd && droppedTools_ > 0) {
    --droppedTools_;
    return std::nullopt;
  }
  const std::size_t c = cost(e);
  if (c == 0) return e;
  if (cut_) {
    if (e.type == agent::kToolStart) ++droppedTools_;
    return std::nullopt;
  }
  // The marker always has room, so the cut is seen.
  if (c + base::countUtf16(kCutMarker) <= room_) {
    room_ -= c;
    return e;
  }
  if (e.type == agent::kToolStart) ++droppedTools_;
  return cutHere(e.type == agent::kTextDelta ? std::string_view(e.text) : std::string_view());
}

}  // namespace qb::appchat
