#pragma once
// A sandbox with the fake engines on the search path and a scenario file they replay.

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/paths.hpp"
#include "agent/run/sys.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::agent::test {

class FakeEngines : public qb::test::Sandbox {
 protected:
  void SetUp() override {
    qb::test::Sandbox::SetUp();
    paths_ = newPaths(path("app"));
    write("empty/.keep", "");
    setScenario(boost::json::object{});
  }

  // The fakes' folder on PATH, or `dir` instead (an empty folder: no engine at all).
  Sys sys(std::string dir = QB_FAKES_DIR) const {
    Sys s;
    s.os = Os::kLinux;
    s.home = path();
    s.platform =
        qb::test::FakePlatform::withPath(dir, {"QB_FAKE_SCENARIO=" + path("scenario.json")});
    return s;
  }
  Sys noEngines() const { return sys(path("empty")); }

  // Replaces the scenario at once (a fake starting meanwhile reads the old or the new one).
  void setScenario(boost::json::object o) {
    o["record"] = path("calls.jsonl");
    write("scenario.tmp", boost::json::serialize(o));
    std::filesystem::rename(path("scenario.tmp"), path("scenario.json"));
  }

  // Every call the fakes recorded.
  std::vector<boost::json::object> calls() const {
    std::vector<boost::json::object> out;
    std::string text = read("calls.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
      start = end + 1;
    }
    return out;
  }
  // Recorded calls whose arguments begin with `prefix`.
  std::vector<boost::json::object> callsOf(const std::vector<std::string>& prefix) const {
    std::vector<boost::json::object> out;
    for (auto& c : calls()) {
      const auto& argv = c.at("argv").as_array();
      bool match = argv.size() >= prefix.size();
      for (std::size_t i = 0; match && i < prefix.size(); ++i)
        match = argv[i].as_string() == prefix[i];
      if (match) out.push_back(c);
    }
    return out;
  }

  // Waits (up to 10 s) for `cond`.
  static bool waitFor(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Paths paths_;
};

}  // namespace qb::agent::test
