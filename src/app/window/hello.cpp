/*
 * Builds what the window's page learns about the app: the hello document, the device lists and the
 * computer-control record. Device lists arrive through DevicesGlue::gotDevices into
 * App::gotDevices, which trims them and stores them under mu. It then runs the onLink callback,
 * and windowHello reads the stored lists under the same lock. The chat head comes from the window
 * preferences file, falling back to the engine of the first chat and then to the app's own head.
 * newWindowParts fills the app's device and notification slots and starts the run watcher.
 */
#include "app/window/hello.hpp"

#include <boost/json/array.hpp>
#include <utility>

#include "agent/check/checker.hpp"
#include "app/chat/side.hpp"
#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "app/core/window_prefs.hpp"
#include "app/window/run_notes.hpp"
#include "appchat/manager.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/grants.hpp"

namespace qb {
namespace {

namespace json = boost::json;

// A head accepted besides the agent engines, and the last fallback of chatHead.
constexpr std::string_view kHeadQuorbel = "quorbel";
// Far above what the window writes into its preferences.
constexpr std::size_t kPrefsMax = 1 << 20;

// Drops rows past kDeviceRowsMax first, so at most 200 names are cleaned. Invalid UTF-8 is removed
// before the cut, so the 80-character limit counts code points of valid text only.
void trimRows(std::vector<link::DeviceRow>& rows) {
  if (rows.size() > kDeviceRowsMax) rows.resize(kDeviceRowsMax);
  for (auto& row : rows) {
    std::string name = base::withoutInvalidUtf8(row.name);
    row.name = std::string(base::cutCodePoints(name, kDeviceNameMax));
  }
}

// The members as the service sends them: optional ones left out when empty or false.
json::object rowJson(const link::DeviceRow& r) {
  json::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  if (!r.os.empty()) o["os"] = r.os;
  o["online"] = r.online;
  if (r.locked) o["locked"] = true;
  if (r.self) o["self"] = true;
  if (!r.brand.empty()) o["brand"] = r.brand;
  return o;
}

json::array rowsJson(const std::vector<link::DeviceRow>& rows) {
  json::array list;
  list.reserve(rows.size());
  for (const auto& r : rows) list.push_back(rowJson(r));
  return list;
}

std::string mcpUrl(std::string_view api) {
  while (api.ends_with('/')) api.remove_suffix(1);
  return std::string(api) + "/mcp";
}

// A head is valid when it is the app's own head or any engine agent::knownEngine accepts.
bool knownHead(std::string_view head) { return head == kHeadQuorbel || agent::knownEngine(head); }

// Forwards the devices part's calls to App. It holds a reference, so the App must outlive the
// part.
class DevicesGlue final : public DevicesPart {
 public:
  explicit DevicesGlue(App& a) : a_(a) {}
  void gotDevices(const link::in::Devices& msg) override { a_.gotDevices(msg); }
  void watchDevices() override { a_.watchDevices(); }

 private:
  App& a_;
};

class NotifyGlue final : public NotifyPart {
 public:
  explicit NotifyGlue(App& a) : a_(a) {}
  void resetNotifySwitch() override { a_.resetNotifySwitch(); }

 private:
  App& a_;
};

}  // namespace

// Takes both lists by value and trims each one on its own, so the browser and computer lists each
// keep up to 200 rows.
WindowDevices trimDevices(std::vector<link::DeviceRow> browsers,
                          std::vector<link::DeviceRow> computers) {
  trimRows(browsers);
  trimRows(computers);
  return WindowDevices{std::move(browsers), std::move(computers)};
}

// Keeps the order of desktop::kGrantNames. Linux is the only system that loses a key, "physical".
std::vector<std::string_view> grantKeysFor(Os os) {
  std::vector<std::string_view> keys;
  for (std::string_view k : desktop::kGrantNames) {
    // Real input is a switch of the macOS and Windows engines only.
    if (os == Os::kLinux && k == "physical") continue;
    keys.push_back(k);
  }
  return keys;
}

// "perm" is "granted" only when both the accessibility and screen states are "granted", "denied"
// when either is "denied", and "unknown" otherwise. Setup is asked for when no consent answer
// exists yet. On macOS it is also asked for when the answer is "allowed" but a permission is
// denied. Example: macOS, choice "allowed", perm "granted", screen "denied" gives perm "denied"
// and setup and required both true.
json::object desktopInfo(Os os, const desktop::State& s, std::string_view choice) {
  const bool denied = s.perm == "denied" || s.screen == "denied";
  const bool setup = choice.empty() || (os == Os::kDarwin && choice == "allowed" && denied);
  json::object o;
  o["allowed"] = s.allowed;
  if (s.perm == "granted" && s.screen == "granted") {
    o["perm"] = "granted";
  } else {
    o["perm"] = denied ? "denied" : "unknown";
  }
  o["engine"] = s.engine;
  o["ax"] = s.perm;
  o["screen"] = s.screen;
  o["answered"] = !choice.empty();
  o["setup"] = setup;
  o["required"] = setup;
  json::object grants;
  for (const auto& [k, v] : s.grants) grants[k] = v;
  o["grants"] = std::move(grants);
  json::array keys;
  for (std::string_view k : grantKeysFor(os)) keys.emplace_back(k);
  o["grantKeys"] = std::move(keys);
  return o;
}

std::shared_ptr<DevicesPart> newDevicesPart(App& a) { return std::make_shared<DevicesGlue>(a); }
std::shared_ptr<NotifyPart> newNotifyPart(App& a) { return std::make_shared<NotifyGlue>(a); }

// Fills only empty slots, so parts the caller put in `with` are kept. Each call replaces the run
// watcher.
void App::newWindowParts(AppParts& with) {
  if (!with.devices) with.devices = newDevicesPart(*this);
  if (!with.notify) with.notify = newNotifyPart(*this);
  watchRuns(*this, std::chrono::system_clock::now, afterOn(base::timers()));
}

// Fields guarded by mu are read in one locked block, so they agree with each other. chatModels,
// chatHead (which reads a file) and theme are called after the lock is released.
std::string App::windowHello() {
  json::object o;
  // The record comes last to be read but keeps its place first in the document.
  o["desktop"] = nullptr;
  {
    std::lock_guard lock(mu);
    o["version"] = version;
    o["os"] = platform::osName(d.os);
    o["lang"] = d.lang;
    o["email"] = email;
    o["online"] = online;
    // No list has arrived from the service yet, so the page is sent null rather than empty lists.
    if (devices) {
      json::object lists;
      lists["browsers"] = rowsJson(devices->browsers);
      lists["computers"] = rowsJson(devices->computers);
      o["devices"] = std::move(lists);
    } else {
      o["devices"] = nullptr;
    }
    o["mcpUrl"] = mcpUrl(d.api);
    o["section"] = kHelloSection;
    json::array engines;
    for (std::string_view e : agent::kEngines) engines.emplace_back(e);
    o["engines"] = std::move(engines);
  }
  json::object models;
  for (const auto& [engine, model] : chatModels()) models[engine] = model;
  o["chatModels"] = std::move(models);
  o["chatHead"] = chatHead();
  o["theme"] = theme();
  // Without computer control the "desktop" key keeps the null set first.
  if (d.desktopAvail)
    o["desktop"] = desktopInfo(d.os, computer->state(), computer->consent().choice);
  return jsonText(o);
}

// Trimming happens before the lock is taken. The shared pointer to const is swapped, so a reader
// holding the old lists keeps them intact. onLink is copied under mu and called after release, so
// the callback may take mu itself.
void App::gotDevices(const link::in::Devices& msg) {
  auto lists = std::make_shared<const WindowDevices>(trimDevices(msg.browsers, msg.computers));
  std::function<void()> changed;
  {
    std::lock_guard lock(mu);
    devices = std::move(lists);
    changed = onLink;
  }
  if (changed) changed();
}

// Asks the service only while a window exists. A failed send is only logged, so the lists stay as
// they were.
void App::watchDevices() {
  {
    std::lock_guard lock(mu);
    if (!hasWindow) return;
  }
  if (auto r = client->send(link::out::DevicesWatch{}); !r)
    d.log("기기 목록을 달라고 못 함: " + r.error().text());
}

// The show callback is copied under mu and called outside it; nothing happens when no window has
// set one.
void App::showComputer() {
  std::function<void(std::string_view)> show;
  {
    std::lock_guard lock(mu);
    show = showWindow;
  }
  if (show) show("computer");
}

// Only macOS raises the window. The callback is handed to spawn rather than run on the caller's
// thread.
void App::raise() {
  if (d.os != Os::kDarwin) return;
  std::function<void()> raiseFn;
  {
    std::lock_guard lock(mu);
    raiseFn = raiseWindow;
  }
  if (raiseFn) spawn(std::move(raiseFn));
}

// Tries the "head" key of the preferences file (read up to kPrefsMax bytes) first, then the first
// chat's engine, replaced by kEngines[0] when that engine is unknown, and the app's own head when
// no chats exist. Example: the stored head "x" is unknown and the first chat uses an unknown
// engine, so kEngines[0] is returned.
std::string App::chatHead() {
  std::string stored;
  if (auto text = base::readFile(windowFile(), kPrefsMax)) {
    const json::object prefs = decodeWindow(*text);
    if (const auto* head = prefs.if_contains("head"); head && head->is_string())
      stored = std::string(head->get_string());
  }
  if (knownHead(stored)) return stored;
  if (chat) {
    const auto list = chat->manager().list();
    if (!list.empty()) {
      return agent::knownEngine(list.front().engine) ? list.front().engine
                                                     : std::string(agent::kEngines[0]);
    }
  }
  return std::string(kHeadQuorbel);
}

// Refuses an unknown head with appchat::kBad, so chatHead never reads back a head this method
// wrote that it would reject.
Status App::setChatHead(std::string_view head) {
  if (!knownHead(head)) return fail(appchat::kBad);
  return saveWindow("head", json::string(head));
}

}  // namespace qb
