#pragma once
// The app and window lists the engine answers, read where the app itself must act on them
// (the preflight check, window look-ups, bringing a window to the front).

#include <optional>
#include <string>
#include <vector>

#include "desktop/call/result.hpp"
#include "desktop/engine/book.hpp"

namespace qb::desktop {

struct AppName {
  std::string name;
  std::string bundleId;
};

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct WindowInfo {
  std::string id;
  std::string appName;
  long long pid = 0;
  bool visible = true;
  bool focused = false;
  std::optional<Bounds> bounds;
};

// `data.apps` of a desktop_list_apps answer; nullopt when it cannot be read.
std::optional<std::vector<AppName>> listedApps(const std::vector<Content>& items);
// The windows of a desktop_list_windows answer (`data` is the list itself or an object with
// `windows`); nullopt when it cannot be read.
std::optional<std::vector<WindowInfo>> listedWindows(const std::vector<Content>& items);
// Notes each window a desktop_list_windows answer lists in the engine's book.
void noteWindows(EngineBook& book, const std::vector<Content>& items);

}  // namespace qb::desktop
