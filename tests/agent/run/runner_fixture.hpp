#pragma once
// A run driver on the fake engines in a sandbox app folder, a sink that records every call,
// and a log that keeps every line; every test checks that the run token reached neither.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/run/runner.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::agent::test {

inline constexpr std::string_view kToken = "tok-SECRET-7731";

class RecordingSink final : public Sink {
 public:
  void event(const std::string& runID, const agent::Event& e) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({runID, e, {}});
    }
    cv_.notify_all();
  }
  void session(const std::string& runID, const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({runID, std::nullopt, id});
    }
    cv_.notify_all();
  }

  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  struct Call {
    std::string runID;
    std::optional<agent::Event> event;
    std::string session;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<agent::Event> events() const {
    std::vector<agent::Event> out;
    for (const auto& c : calls())
      if (c.event) out.push_back(*c.event);
    return out;
  }
  std::vector<std::string> sessions() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (!c.event) out.push_back(c.session);
    return out;
  }
  // The final events: `done` and `error`.
  std::vector<agent::Event> finals() const {
    std::vector<agent::Event> out;
    for (const auto& e : events())
      if (e.type == kDone || e.type == kError) out.push_back(e);
    return out;
  }
  // Waits (with a deadline) until an event of `type` arrived.
  bool waitFor(std::string_view type,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_)
        if (c.event && c.event->type == type) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

class RunnerTest : public qb::test::Sandbox {
 protected:
  void SetUp() override {
    qb::test::Sandbox::SetUp();
    runner_.paths = newPaths(path("app"));
    runner_.sys = sys(QB_FAKES_DIR);
    runner_.log = [this](std::string line) {
      std::lock_guard lock(logMu_);
      log_.push_back(std::move(line));
    };
    runner_.maxStall = std::chrono::seconds(10);
    runner_.maxTurn = std::chrono::seconds(20);
    runner_.killAfter = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    for (const auto& e : sink_.events()) {
      const std::string j = boost::json::serialize(toJson(e));
      EXPECT_EQ(j.find(kToken), std::string::npos) << "token in event " << j;
    }
    // Read as a terminal shows it: an escape inside the token must not hide it from this check.
    for (const auto& l : logLines())
      EXPECT_EQ(engineText(l, "").find(kToken), std::string::npos) << "token in log: " << l;
    qb::test::Sandbox::TearDown();
  }

  Sys sys(const std::string& bin) {
    Sys s;
    s.os = Os::kLinux;
    s.home = path();
    auto fake = qb::test::FakePlatform::withPath(
        bin, {"QB_FAKE_SCENARIO=" + path("scenario.json"), "PATH=/usr/bin:/bin"});
    // Only the sandbox's engines count, whatever the machine has installed.
    fake->realFilesUnder = bin + "/";
    s.platform = fake;
    return s;
  }

  // Writes the fake engines' scenario; every call is recorded to calls.jsonl.
  void scenario(boost::json::object s) {
    s["record"] = path("calls.jsonl");
    write("scenario.json", boost::json::serialize(s));
  }
  std::vector<boost::json::object> records() {
    std::vector<boost::json::object> out;
    std::ifstream in(path("calls.jsonl"));
    for (std::string line; std::getline(in, line);)
      out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  static std::vector<std::string> argv(const boost::json::object& rec) {
    std::vector<std::string> out;
    for (const auto& a : rec.at("argv").as_array()) out.emplace_back(a.as_string());
    return out;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  bool logged(std::string_view part) {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Spec spec(std::string engine = "claude") {
    Spec s;
    s.runId = "r1";
    s.engine = std::move(engine);
    s.text = "hello";
    s.runToken = std::string(kToken);
    s.mcpUrl = "https://api.quorbel.test/mcp";
    s.lang = "en";
    return s;
  }
  // Runs to the end and checks that exactly one final event came, last.
  agent::Event run(const Spec& s, const Context& ctx = Context::background()) {
    runner_.run(ctx, s, sink_);
    const auto calls = sink_.calls();
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(sink_.finals().size(), 1u);
    if (calls.empty() || !calls.back().event) return {};
    return *calls.back().event;
  }

  Runner runner_;
  RecordingSink sink_;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace qb::agent::test
