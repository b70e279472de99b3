// The window preferences file and the models picked in the window, which live in it.

#include <boost/json/serialize.hpp>
#include <utility>

#include "agent/check/checker.hpp"
#include "app/chat/side.hpp"
#include "app/core/app.hpp"
#include "app/core/window_prefs.hpp"
#include "appchat/manager.hpp"
#include "base/files.hpp"

namespace qb {
namespace {

// Far above anything the window writes; a larger file is treated as unreadable.
constexpr std::size_t kMaxWindowFile = 1 << 20;

// The file as an object; a missing, unreadable or non-object file counts as empty. Something
// other than a regular file there (a FIFO, a link) is refused rather than waited on or followed,
// and said in the log.
boost::json::object readWindow(const std::string& path, const Deps& d) {
  auto text = base::readFile(path, kMaxWindowFile);
  if (!text) {
    if (!text.error().is(base::kNotFound))
      d.log("window.json 을(를) 읽지 못함: " + text.error().text());
    return {};
  }
  return decodeWindow(*text);
}

}  // namespace

std::string App::windowFile() const { return d.dir() + "/window.json"; }

Status App::saveWindow(std::string_view key, boost::json::value value) {
  std::lock_guard lock(winFileMu);
  boost::json::object doc = readWindow(windowFile(), d);
  doc[key] = std::move(value);
  if (auto r = base::makeDirs(d.dir(), 0700); !r) return r;
  return base::writeAtomic(windowFile(), boost::json::serialize(doc), 0600);
}

std::map<std::string, std::string> App::chatModels() const {
  return pickedModels(readWindow(windowFile(), d));
}

Status App::setChatModel(const std::string& engine, std::string model) {
  if (engine == "claude") {
    if (auto full = agent::claudeAlias(model); !full.empty()) model = std::string(full);
  }
  if (!agent::knownEngine(engine) || (!model.empty() && !agent::modelOk(model)))
    return fail(appchat::kBad);
  std::map<std::string, std::string> picked = chatModels();
  if (model.empty()) {
    picked.erase(engine);
  } else {
    picked[engine] = std::move(model);
  }
  boost::json::object models;
  for (auto& [e, m] : picked) models[e] = m;
  if (auto r = saveWindow("models", std::move(models)); !r) return r;
  if (chat) spawn([side = chat] { side->sendEngines(); });
  return {};
}

}  // namespace qb
