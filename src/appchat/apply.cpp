// Folding run events into a chat's items.

#include "appchat/items.hpp"

namespace qb::appchat {

void applyEvent(std::vector<Item>& items, const agent::Event& ev) {
  const std::string_view type = ev.type;
  if (type == agent::kTextDelta) {
    // Streamed answers arrive in many small pieces; they grow one item.
    if (!items.empty() && items.back().kind == kKindAssistant) {
      items.back().text += ev.text;
    } else {
      items.push_back(Item{.kind = std::string(kKindAssistant), .text = ev.text});
    }
  } else if (type == agent::kToolStart) {
    items.push_back(Item{.kind = std::string(kKindTool), .name = ev.name, .summary = ev.summary});
  } else if (type == agent::kToolEnd) {
    // Calls may overlap; an end belongs to the latest call still open.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->kind == kKindTool && !it->ok) {
        it->ok = ev.ok.value_or(false);
        break;
      }
    }
  } else if (type == agent::kError) {
    items.push_back(Item{.kind = std::string(kKindError), .code = ev.code, .detail = ev.detail});
  } else if (type == kSteered) {
    items.push_back(Item{.kind = std::string(kKindUser), .text = ev.text});
  } else if (type == kCompacted) {
    items.push_back(Item{.kind = std::string(kKindCompacted)});
  }
}

}  // namespace qb::appchat
