#pragma once
// `quorbel-app run` as a child process, paired with the stand-in service it talks to, and the
// checks that compare the chats the app keeps on disk with the service's copies.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/sandbox.hpp"
#include "support/stand_in.hpp"

namespace qb::test {

class AppWithService : public Sandbox {
 protected:
  // The app folder, relative to the sandbox.
  static constexpr const char* kAppDir = "data/quorbel/app";

  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(path("home"));
    ASSERT_TRUE(service_.start());
    auto [status, issued] = service_.control("/control/tokens");
    ASSERT_EQ(status, 200);
    write(std::string(kAppDir) + "/app-token", std::string(issued.at("token").as_string()) + "\n");
  }

  void TearDown() override {
    if (proc_) {
      proc_->kill();
      (void)proc_->wait(Context::background().withTimeout(std::chrono::seconds(10)));
    }
    // The app's own account of what went wrong.
    if (HasFailure()) std::cout << "app log:\n" << read(std::string(kAppDir) + "/update.log");
    Sandbox::TearDown();
  }

  // Starts `quorbel-app run` in a sandbox home, pointed at the service, with `env` added.
  void startApp(const std::vector<std::string>& env) {
    base::SpawnSpec spec{
        .path = QB_APP_EXE,
        .args = {"run"},
        .env = {"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                "XDG_CONFIG_HOME=" + path("config"), "QUORBEL_API_URL=" + service_.url()},
        .dir = path()};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    auto p = base::Process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    proc_.emplace(std::move(*p));
  }

  // Waits for the next app connection's hello (each start of the app makes one) and keeps the
  // connection, so messages go to it and not to a connection that is going away.
  void waitOnline() {
    ++hellos_;
    auto [status, got] =
        service_.get("/control/received?t=hello&min=" + std::to_string(hellos_) + "&waitMs=20000");
    ASSERT_EQ(status, 200) << boost::json::serialize(got);
    conn_ = std::string(got.at("messages").as_array().at(hellos_ - 1).at("conn").as_string());
    auto [readyStatus, apps] = service_.get("/control/apps?state=open&ready=1&min=1&waitMs=20000");
    ASSERT_EQ(readyStatus, 200);
  }

  // Sends a side-panel message for a new chat and returns the chat's id.
  std::string panelSend(const std::string& text, const std::string& engine) {
    boost::json::object body{{"text", text}, {"engine", engine}};
    if (!conn_.empty()) body["conn"] = conn_;
    auto [status, sent] = service_.control("/control/panel/send", body);
    EXPECT_EQ(status, 200) << boost::json::serialize(sent);
    return status == 200 ? std::string(sent.at("msg").at("chatId").as_string()) : std::string();
  }

  // The service's copy of a chat once no run of it is going on (null when that did not happen).
  boost::json::object restingCopy(const std::string& chatId, int waitMs = 60000) {
    auto [status, held] =
        service_.get("/control/chats/" + chatId + "?running=0&waitMs=" + std::to_string(waitMs));
    EXPECT_EQ(status, 200) << boost::json::serialize(held);
    return status == 200 ? held.at("chat").as_object() : boost::json::object();
  }

  // The chat's items in the app's file, once the file holds at least `atLeast` of them.
  boost::json::array fileItems(const std::string& chatId, std::size_t atLeast = 0) {
    const std::string file = std::string(kAppDir) + "/chats/" + chatId + ".json";
    boost::json::array items;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      boost::system::error_code ec;
      boost::json::value v =
          exists(file) ? boost::json::parse(read(file), ec) : boost::json::value();
      if (!ec && v.is_object() && v.as_object().contains("items")) items = v.at("items").as_array();
      if (items.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return items;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The service holds exactly the app's items: same members, same values, same order.
  static void expectSameItems(const boost::json::array& mine, const boost::json::array& theirs) {
    ASSERT_EQ(mine.size(), theirs.size()) << boost::json::serialize(mine) << "\n"
                                          << boost::json::serialize(theirs);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const boost::json::object& t = theirs[i].as_object();
      const boost::json::object& m = mine[i].as_object();
      for (const auto& [k, v] : t) {
        ASSERT_TRUE(m.contains(k)) << "item " << i << " member " << k;
        EXPECT_EQ(m.at(k), v) << "item " << i << " member " << k;
      }
      for (const auto& [k, v] : m)
        EXPECT_TRUE(t.contains(k)) << "item " << i << " member " << k << " not uploaded";
    }
  }

  // The service's copy of a chat at rest, checked against the app's file item for item.
  boost::json::array settledChat(const std::string& chatId) {
    const boost::json::object chat = restingCopy(chatId);
    if (chat.empty()) return {};
    const boost::json::array& theirs = chat.at("items").as_array();
    expectSameItems(fileItems(chatId, theirs.size()), theirs);
    return theirs;
  }

  void expectNoFaults() {
    auto [status, faults] = service_.get("/control/protocol-faults");
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(faults.at("faults").as_array().empty()) << boost::json::serialize(faults);
  }

  StandIn service_;
  std::optional<base::Process> proc_;
  std::size_t hellos_ = 0;  // app connections seen so far
  std::string conn_;        // the newest one
};

}  // namespace qb::test
