// `window.json`, the window's preferences file, and the models picked in it.

#include "app/core/window_prefs.hpp"

#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/check/checker.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::object doc = qb::decodeWindow(text);
  const auto picked = qb::pickedModels(doc);
  for (const auto& [engine, model] : picked) {
    FUZZ_CHECK(qb::agent::knownEngine(engine));
    FUZZ_CHECK(qb::agent::modelOk(model));
  }
  // Saving a pick rewrites the file with every other key kept; the picks read back unchanged.
  boost::json::object models;
  for (const auto& [engine, model] : picked) models[engine] = model;
  doc["models"] = std::move(models);
  FUZZ_CHECK(qb::pickedModels(qb::decodeWindow(boost::json::serialize(doc))) == picked);
  return 0;
}
