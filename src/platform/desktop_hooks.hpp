#pragma once
// What computer control asks of the desktop beyond its engine: the window in front, the time
// since the person last typed or clicked, the owner of a screen point, the clipboard, the
// permission pages. A system without a hook answers kUnavailable, which callers read as "this
// check does not exist here", not as a failure of it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::platform {

inline constexpr Sentinel kUnavailable{"이 시스템에는 없음"};

// The window in front and the app it belongs to.
struct FrontInfo {
  int pid = 0;
  std::string name;
  std::string bundleId;             // Windows: the process's full executable path
  std::vector<std::string> owners;  // macOS: owners of the windows on screen
  std::uintptr_t window = 0;        // Windows: the window handle
  std::string windowId;             // Windows: the engine's id of the focused window
  std::string app;                  // Windows: the engine's app name of that window
};

// The app whose window covers a screen point.
struct PointOwner {
  int pid = 0;
  std::string owner;
};

// One clipboard entry kept by save(): its format and bytes (Windows), or the file the whole
// clipboard was written to (macOS).
struct ClipItem {
  unsigned format = 0;
  std::string bytes;
  bool enhancedMetafile = false;
};
struct ClipSaved {
  std::string file;
  std::vector<ClipItem> items;
};

// The system clipboard as paste uses it: every change is checked against the change number the
// app's own write produced, so a person's newer copy is never overwritten.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<ClipSaved> save() = 0;
  // The change number after writing.
  virtual Result<std::int64_t> set(std::string_view text) = 0;
  virtual Result<std::int64_t> change() = 0;
  // "restored", "changed" or "not_kept"; `changeNumber` -1 restores unconditionally.
  virtual Result<std::string> restore(const ClipSaved& saved, std::int64_t changeNumber) = 0;
  virtual void discard(const ClipSaved& saved) = 0;
};

// Every hook answers kUnavailable unless a system's layer has it.
class DesktopHooks {
 public:
  virtual ~DesktopHooks() = default;
  // Finds or unpacks the desktop engine into the app folder; its path.
  virtual Result<std::string> locateEngine();
  // Linux: the person's session environment as the service manager holds it.
  virtual Result<std::vector<std::string>> sessionEnv();
  // Opens the system's settings page for a permission.
  virtual Status openSettings(const std::string& name);
  // Withdraws a permission the system granted (macOS).
  virtual Status resetPermission(const std::string& name);
  // nullptr when the system's clipboard is not reachable from here.
  virtual Clipboard* clipboard();
  virtual Result<PointOwner> pointAt(int x, int y);
  virtual Result<FrontInfo> front();
  // Time since the last key or pointer input of a person.
  virtual Result<std::chrono::milliseconds> humanIdle();
  // Brings a window back to the front.
  virtual Status activate(const FrontInfo& window);
  // Finds the screen-recording helper (macOS).
  virtual Result<std::string> locateRecorder();
};

}  // namespace qb::platform
