#pragma once
// Computer control over the stand-in engine for tests: a Control built in a sandbox folder as
// the app builds it, a way to rewrite the engine's script between calls, and readers of what the
// stand-in was asked.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../support/sandbox.hpp"
#include "desktop/consent.hpp"
#include "desktop/control.hpp"
#include "desktop/service.hpp"

#ifndef QB_FAKES_DIR
#error "QB_FAKES_DIR must name the folder of the fake programs"
#endif

namespace qb::desktop {

class StandInControl : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(path("app"));
  }
  void TearDown() override {
    control_.reset();
    state_.reset();
    Sandbox::TearDown();
  }

  std::string dir() const { return path("app"); }
  std::string home() const { return dir() + "/engine-state"; }

  // Builds the service over the stand-in engine; `allowed` writes the person's answer first.
  // `tweak_` may change the configuration last.
  void start(bool allowed = true, Os os = Os::kLinux, bool available = true) {
    if (allowed) {
      ASSERT_TRUE(saveConsent(dir(), "allowed", "", false));
    }
    state_ = std::make_unique<Service>(Config{.os = os, .dir = dir(), .available = available});
    ControlConfig c;
    c.engines.os = os;
    c.engines.dir = dir();
    c.engines.appEnv = {"PATH=/usr/bin:/bin"};
    c.engines.locate = []() -> Result<std::string> {
      return std::string(QB_FAKES_DIR) + "/agent-desktop";
    };
    c.engines.env = {"AGENT_DESKTOP_FAKE_SCRIPT=" + path("script.json")};
    c.engines.startTimeout = std::chrono::seconds(10);
    c.perms.os = os;
    c.perms.available = available;
    c.pipeline.os = os;
    c.pipeline.dir = dir();
    c.pipeline.available = available;
    c.pipeline.callTimeout = callTimeout_;
    if (tweak_) tweak_(c);
    control_ = std::make_unique<Control>(std::move(c), *state_);
  }
  void script(const boost::json::value& s) {
    const std::string tmp = path("script.json.tmp");
    std::ofstream(tmp) << boost::json::serialize(s);
    std::filesystem::rename(tmp, path("script.json"));
  }
  void script(std::string_view s) { script(boost::json::parse(s)); }
  void script(const char* s) { script(std::string_view(s)); }

  CallResult call(std::string_view tool, std::string_view args,
                  const Context& ctx = Context::background()) {
    return control_->pipeline().call(ctx, tool, args);
  }
  // The envelope's data of an answer that went through.
  static boost::json::object data(const CallResult& r) {
    if (!r.ok || r.content.empty()) return {};
    boost::json::value v = boost::json::parse(r.content.front().text);
    return v.as_object().at("data").as_object();
  }
  // Every line the stand-in engines recorded, in order.
  std::vector<boost::json::object> engineLines() const {
    std::vector<boost::json::object> out;
    std::ifstream in(home() + "/fake-calls.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // What the stand-in engine was asked, in order: the `tools/call` requests.
  std::vector<boost::json::object> toolCalls() const {
    std::vector<boost::json::object> out;
    for (auto& l : engineLines())
      if (l.contains("tool")) out.push_back(std::move(l));
    return out;
  }
  // The tools asked for, in order, with "+" after those sent to a real-input engine.
  std::vector<std::string> toolNames() const {
    std::vector<std::string> out;
    for (const auto& c : toolCalls()) {
      out.push_back(std::string(c.at("tool").as_string()) + (c.at("headed").as_bool() ? "+" : ""));
    }
    return out;
  }
  // One-shot commands run with exactly these words.
  int commandCount(const std::vector<std::string>& words) const {
    boost::json::array want;
    for (const auto& w : words) want.emplace_back(w);
    int n = 0;
    for (const auto& l : engineLines())
      if (l.at("kind") == "command" && l.at("argv") == want) ++n;
    return n;
  }
  // The process ids of the (not real-input) engines started, in order.
  std::vector<std::int64_t> enginePids() const {
    std::vector<std::int64_t> out;
    for (const auto& l : engineLines())
      if (l.at("kind") == "start" && !l.at("headed").as_bool())
        out.push_back(l.at("pid").to_number<std::int64_t>());
    return out;
  }
  std::vector<std::string> logLines() const {
    std::ifstream in(dir() + "/desktop-calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::chrono::milliseconds callTimeout_{0};
  std::function<void(ControlConfig&)> tweak_;
  std::unique_ptr<Service> state_;
  std::unique_ptr<Control> control_;
};

}  // namespace qb::desktop
