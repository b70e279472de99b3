// The models picked in the window, kept in the window preferences file.

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/chat_side.hpp"

namespace qb {

// Reads window.json directly, and any read or parse failure gives an empty map. Entries for
// unknown engines or with non-string values are skipped, Claude short names are expanded, and only
// models that pass ModelOK are kept.
std::map<std::string, std::string> chatSide::chatModels() const {
  std::map<std::string, std::string> out;
  std::ifstream in(a_.d.dir() + "/window.json", std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_object()) return out;
  const auto* models = doc.as_object().if_contains("models");
  if (!models || !models->is_object()) return out;
  for (const auto& [key, v] : models->as_object()) {
    const std::string engine(key);
    if (!agent::knownEngine(engine) || !v.is_string()) continue;
    std::string model(v.as_string());
    if (engine == "claude") {
      if (auto full = agent::claudeAlias(model); !full.empty()) model = std::string(full);
    }
    if (agent::ModelOK(model)) out[engine] = std::move(model);
  }
  return out;
}

}  // namespace qb
