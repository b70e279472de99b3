#pragma once
// `quorbel-app run` with computer control, end to end: the stand-in service sends
// `desktop_call` and `terminal_call` over the real link, the app drives the stand-in engine,
// and the answers are read back as the service received them.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_service.hpp"
#include "app/core/deps.hpp"
#include "app/core/typed_command.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "selfupdate/self.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"

#ifndef QB_FAKES_DIR
#error "QB_FAKES_DIR must name the folder of the fake programs"
#endif

namespace qb::test {

class DesktopWithService : public AppWithService {
 protected:
  static constexpr int kWaitMs = 20000;

  std::string appDir() const { return path(kAppDir); }
  std::string engineHome() const { return appDir() + "/engine-state"; }
  std::string token() const {
    std::string t = read(std::string(kAppDir) + "/app-token");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  // The environment every app and command of these tests runs with: the stand-in engine, or
  // (engine false) none at all, whatever the build carries.
  std::vector<std::string> baseEnv(bool engine) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8",
                                    "QUORBEL_PAIR_POLL_MS=100",
                                    "AGENT_DESKTOP_FAKE_SCRIPT=" + path("script.json")};
    env.push_back("QUORBEL_DESKTOP_ENGINE=" +
                  (engine ? std::string(QB_FAKES_DIR) + "/agent-desktop" : std::string("none")));
    return env;
  }

  void allowBeforeStart(bool terminal = false) {
    ASSERT_TRUE(desktop::saveConsent(appDir(), "allowed", "", false));
    ASSERT_TRUE(desktop::saveGrant(appDir(), "terminal", terminal));
  }

  void startDesktopApp(bool engine = true, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = baseEnv(engine);
    env.insert(env.end(), extra.begin(), extra.end());
    startApp(env);
    waitOnline();
  }

  // Replaces the stand-in engine's script in one step, as it may read it at any moment.
  void script(const boost::json::value& s) {
    const std::string tmp = path("script.json.tmp");
    std::ofstream(tmp) << boost::json::serialize(s);
    std::filesystem::rename(tmp, path("script.json"));
  }

  // Sends a call through the control API and returns the app's answer (`result` without `t`
  // and `id`), or null when none came within the wait.
  boost::json::value call(const std::string& route, boost::json::object body, int waitMs) {
    body["conn"] = conn_;
    if (waitMs > 0) body["waitMs"] = waitMs;
    auto [status, got] = service_.control(route, body);
    if (waitMs <= 0) {
      EXPECT_EQ(status, 200) << boost::json::serialize(got);
      return nullptr;
    }
    EXPECT_EQ(status, 200) << boost::json::serialize(body) << " " << boost::json::serialize(got);
    if (status != 200 || !got.at("result").is_object()) return nullptr;
    return got.at("result").at("result");
  }
  boost::json::value desktopCall(const std::string& id, const std::string& tool,
                                 const boost::json::value& args, int waitMs = kWaitMs) {
    return call("/control/desktop/call", {{"id", id}, {"tool", tool}, {"args", args}}, waitMs);
  }
  boost::json::value terminalCall(const std::string& id, const boost::json::value& args,
                                  int waitMs = kWaitMs) {
    return call("/control/terminal/call", {{"id", id}, {"args", args}}, waitMs);
  }

  // The member names of an answer in the order the app wrote them.
  std::vector<std::string> rawKeys(const std::string& kind, const std::string& id) {
    auto [status, got] = service_.get("/control/received?t=" + kind + "&conn=" + conn_);
    EXPECT_EQ(status, 200);
    std::vector<std::string> keys;
    for (const auto& m : got.at("messages").as_array()) {
      const boost::json::object& o = m.at("json").as_object();
      if (o.at("id") != boost::json::value(id)) continue;
      keys.clear();
      const boost::json::value parsed = boost::json::parse(m.at("raw").as_string());
      for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
    }
    return keys;
  }

  // What the stand-in engine recorded, one object per line.
  std::vector<boost::json::object> engineRecord() const {
    std::vector<boost::json::object> out;
    std::ifstream in(engineHome() + "/fake-calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  std::vector<boost::json::object> toolCalls(const std::string& tool) const {
    std::vector<boost::json::object> out;
    for (auto& r : engineRecord())
      if (r.contains("tool") && r.at("tool") == boost::json::value(tool)) out.push_back(r);
    return out;
  }

  // Runs `quorbel-app <args>` against the same app folder and returns what it printed; `tty`
  // gives it a terminal, as the person typing it would have.
  std::string cli(const std::string& args, bool tty = false, bool engine = true) const {
    std::string cmd = "env -i";
    for (const std::string& v : baseEnv(engine)) cmd += " '" + v + "'";
    cmd += " 'HOME=" + path("home") + "' 'XDG_DATA_HOME=" + path("data") +
           "' 'XDG_CONFIG_HOME=" + path("config") + "' 'QUORBEL_API_URL=" + service_.url() + "' " +
           QB_APP_EXE + " " + args;
    if (tty) cmd = "script -qec \"" + cmd + "\" /dev/null";
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    std::erase(out, '\r');
    return out;
  }

  // The way the commands above name a command of the app in their texts.
  std::string shownCommand(const std::string& command) const {
    std::vector<std::string> env = baseEnv(true);
    env.push_back("HOME=" + path("home"));
    env.push_back("XDG_DATA_HOME=" + path("data"));
    env.push_back("XDG_CONFIG_HOME=" + path("config"));
    auto machine = FakePlatform::withPath("/usr/bin:/bin", env);
    machine->system = Os::kLinux;
    for (const std::string& v : env)
      machine->env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    const Deps d = newDepsAt(machine, path("home"), QB_APP_EXE);
    return appCmd(d, command);
  }
};

}  // namespace qb::test
