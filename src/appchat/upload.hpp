#pragma once
// The pure parts of keeping the service's copy of a chat in step.

#include <cstddef>
#include <string_view>
#include <vector>

#include "appchat/items.hpp"

namespace qb::appchat {

// How many leading items will not change any more: up to the first tool call without an
// outcome, and, while a run goes on, not the last item when it is the engine's growing answer.
std::size_t settled(const std::vector<Item>& items, bool running);

// Items [from, to) in upload form: at most `limit` (100 when 0 or above 100), ending before
// the item that would bring the characters above 200,000. An upload form holds at most
// 50,400 characters, so a batch of a non-empty range always carries at least one item.
std::vector<Item> batch(const std::vector<Item>& items, std::size_t from, std::size_t to,
                        std::size_t limit, std::string_view lang);

}  // namespace qb::appchat
