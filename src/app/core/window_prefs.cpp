/*
 * Turns the window preferences text into a JSON object and reads each engine's picked model from
 * it. Unknown engines and refused ids are dropped before callers see them.
 */
#include "app/core/window_prefs.hpp"

#include <boost/json/parse.hpp>
#include <utility>

#include "agent/check/checker.hpp"

namespace qb {

boost::json::object decodeWindow(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  // Parse errors and a non-object top level both give an empty object, so callers never handle a
  // failure.
  if (ec || !doc.is_object()) return {};
  return std::move(doc.as_object());
}

std::map<std::string, std::string> pickedModels(const boost::json::object& window) {
  std::map<std::string, std::string> out;
  const auto* models = window.if_contains("models");
  if (!models || !models->is_object()) return out;
  for (const auto& [key, v] : models->as_object()) {
    const std::string engine(key);
    if (!agent::knownEngine(engine) || !v.is_string()) continue;
    std::string model(v.as_string());
    if (engine == "claude") {
      // An empty alias result means the id has no short form, so it stays as given.
      if (auto full = agent::claudeAlias(model); !full.empty()) model = std::string(full);
    }
    if (agent::modelOk(model)) out[engine] = std::move(model);
  }
  return out;
}

}  // namespace qb
