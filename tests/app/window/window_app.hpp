#pragma once
// The app object for the window's tests: the core fixture with the window's own parts, test
// time for its run notifications, and the page's calls.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/app_core.hpp"
#include "app/window/bridge.hpp"
#include "app/window/run_notes.hpp"
#include "base/timers.hpp"

namespace qb::test {

class WindowApp : public AppCore {
 protected:
  void SetUp() override {
    AppCore::SetUp();
    d_.api = "https://quorbel.example";
    d_.lang = "en";
    d_.desktopAvail = false;  // tests that want computer control say so
    std::filesystem::create_directories(path("app"));
    // The window's parts are the real ones.
    parts_.devices.reset();
    parts_.notify.reset();
  }
  void TearDown() override {
    if (a_ && a_->runs) a_->runs->close();
    AppCore::TearDown();
  }

  // The app with the run watcher on test time.
  App& makeWindowApp() {
    App& a = make();
    a.runs->close();
    watchRuns(
        a, [this] { return now_; }, afterOn(timers_));
    return a;
  }
  void advance(std::chrono::milliseconds d) {
    now_ += d;
    timers_.advance(d);
  }

  std::string call(std::string_view method, std::string_view args = "[]") {
    return Bridge(*a_).call(method, args);
  }
  // Messages the app sent to the service of one kind.
  std::vector<std::string> sentOf(std::string_view kind) {
    std::vector<std::string> out;
    for (auto& m : fake_->sent.take()) {
      if (m.find("\"t\":\"" + std::string(kind) + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  base::ManualTimers timers_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

}  // namespace qb::test
