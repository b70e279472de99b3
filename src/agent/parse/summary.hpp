#pragma once
// One-line summaries of the app's tool calls, shown in the chat instead of the raw call (a site
// being opened, a button clicked), in Korean or English.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agent {

// Summary of a call of the app's tool `name` (without the engine's prefix). Korean unless
// `lang` is exactly "en". Unknown tools are shown by their name.
std::string toolSummary(std::string_view name, const boost::json::object& args,
                        std::string_view lang);

// Summary of a computer tool (`desktop_*`); nullopt for any other name. `label` is the call's
// cleaned label.
std::optional<std::string> desktopSummary(std::string_view name, const boost::json::object& args,
                                          bool korean, std::string_view label);

// The host (with its port, when given) of a URL; anything else is shown as it is, cut to 60
// characters and "…".
std::string hostOf(std::string_view address);

}  // namespace qb::agent
