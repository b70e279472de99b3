// The hello document, its computer-control record and the device lists in it.

#include "app/window/hello.hpp"

#include <gtest/gtest.h>

#include "app/window/window_app.hpp"

namespace qb::test {
namespace {

namespace json = boost::json;

// boost::json::object keeps keys in insertion order, so this list lets a test check the order in
// which windowHello writes them.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

class Hello : public WindowApp {
 protected:
  // windowHello's text is parsed anew on each call, so every call reflects the app's current
  // state.
  json::object hello() { return json::parse(a_->windowHello()).as_object(); }
};

// The API address ends in a slash, and the mcpUrl is still written without a doubled slash.
// desktop is null while computer control is not carried, and devices is null until a device list
// arrives.
TEST_F(Hello, KeysInTheirOrderAndNoDevicesBeforeTheFirstList) {
  d_.api = "https://quorbel.example/";
  make();
  {
    std::lock_guard lock(a_->mu);
    a_->email = "kim@example.com";
    a_->online = true;
  }
  const json::object h = hello();
  EXPECT_EQ(keysOf(h), (std::vector<std::string>{"desktop", "version", "os", "lang", "email",
                                                 "online", "devices", "mcpUrl", "section",
                                                 "engines", "chatModels", "chatHead", "theme"}));
  EXPECT_TRUE(h.at("desktop").is_null());
  EXPECT_EQ(h.at("version"), "1.9.50");
  EXPECT_EQ(h.at("os"), "linux");
  EXPECT_EQ(h.at("email"), "kim@example.com");
  EXPECT_EQ(h.at("online"), true);
  EXPECT_TRUE(h.at("devices").is_null());
  EXPECT_EQ(h.at("mcpUrl"), "https://quorbel.example/mcp");
  EXPECT_EQ(h.at("section"), "computer");
  EXPECT_EQ(json::serialize(h.at("engines")), R"(["claude","codex"])");
  EXPECT_EQ(h.at("chatHead"), "quorbel");
}

// With computer control carried but never answered, setup is true and answered is false. On the
// default OS the only grant key is terminal.
TEST_F(Hello, DesktopRecordWhenComputerControlIsCarried) {
  d_.desktopAvail = true;
  make();
  const json::object desktop = hello().at("desktop").as_object();
  EXPECT_EQ(keysOf(desktop),
            (std::vector<std::string>{"allowed", "perm", "engine", "ax", "screen", "answered",
                                      "setup", "required", "grants", "grantKeys"}));
  EXPECT_EQ(desktop.at("setup"), true);
  EXPECT_EQ(desktop.at("answered"), false);
  EXPECT_EQ(json::serialize(desktop.at("grantKeys")), R"(["terminal"])");
}

// answered is true exactly when a choice is stored, and required always equals setup. On Linux
// only a missing choice asks for setup. On Darwin with "allowed", a denied ax or screen asks for
// setup and becomes perm, while an unknown screen leaves perm unknown without setup. A "later"
// choice never asks.
TEST(DesktopInfo, SetupAndPermissionWords) {
  const struct {
    Os os;
    std::string choice, ax, screen;
    bool setup;
    std::string perm;
  } cases[] = {
      {Os::kLinux, "", "unknown", "unknown", true, "unknown"},
      {Os::kLinux, "allowed", "denied", "unknown", false, "denied"},
      {Os::kLinux, "later", "unknown", "unknown", false, "unknown"},
      {Os::kDarwin, "allowed", "granted", "granted", false, "granted"},
      {Os::kDarwin, "allowed", "granted", "denied", true, "denied"},
      {Os::kDarwin, "allowed", "denied", "granted", true, "denied"},
      {Os::kDarwin, "allowed", "granted", "unknown", false, "unknown"},
      {Os::kDarwin, "later", "denied", "denied", false, "denied"},
  };
  for (const auto& c : cases) {
    desktop::State s;
    s.perm = c.ax;
    s.screen = c.screen;
    const json::object o = desktopInfo(c.os, s, c.choice);
    // Labels each failure with the OS, the choice and both states.
    const std::string name =
        std::string(platform::osName(c.os)) + " " + c.choice + " " + c.ax + "/" + c.screen;
    EXPECT_EQ(o.at("setup"), c.setup) << name;
    EXPECT_EQ(o.at("required"), c.setup) << name;
    EXPECT_EQ(o.at("perm"), c.perm.c_str()) << name;
    EXPECT_EQ(o.at("answered"), !c.choice.empty()) << name;
    EXPECT_TRUE(o.at("grants").is_object()) << name;
  }
}

// "physical" comes first and appears only for Darwin and Windows.
TEST(GrantKeys, PhysicalInputOnlyOnMacAndWindows) {
  using Keys = std::vector<std::string_view>;
  EXPECT_EQ(grantKeysFor(Os::kLinux), (Keys{"terminal"}));
  EXPECT_EQ(grantKeysFor(Os::kDarwin), (Keys{"physical", "terminal"}));
  EXPECT_EQ(grantKeysFor(Os::kWindows), (Keys{"physical", "terminal"}));
}

// The 201 browsers are cut to 200. A name over 80 characters keeps its first 80, and invalid bytes
// \xFF and \x80 are dropped. A computer without self omits that key and shows online false. onLink
// fires once for the message.
TEST_F(Hello, DeviceListsArriveTrimmedAndTellTheWindow) {
  make();
  int told = 0;
  {
    std::lock_guard lock(a_->mu);
    a_->onLink = [&] { ++told; };
  }
  link::in::Devices msg;
  for (int i = 0; i < 201; ++i) msg.browsers.push_back({.id = "b" + std::to_string(i)});
  std::string eightyOne;
  // Each "가" is three UTF-8 bytes, so 81 of them make 243 bytes and the kept name is the first
  // 240.
  for (int i = 0; i < 81; ++i) eightyOne += "가";
  msg.computers.push_back({.id = "c1", .name = eightyOne, .os = "linux", .self = true});
  msg.computers.push_back({.id = "c2", .name = "Kim\xFF's\x80 PC"});
  a_->onMessage(msg);
  EXPECT_EQ(told, 1);

  const json::object devices = hello().at("devices").as_object();
  EXPECT_EQ(devices.at("browsers").as_array().size(), 200u);
  const json::array& computers = devices.at("computers").as_array();
  ASSERT_EQ(computers.size(), 2u);
  EXPECT_EQ(computers[0].at("name"), eightyOne.substr(0, 80 * 3).c_str());
  EXPECT_EQ(json::serialize(computers[1]), R"({"id":"c2","name":"Kim's PC","online":false})");
  EXPECT_EQ(computers[0].at("self"), true);
}

// devices_watch is sent only while hasWindow is true. The first call, without a window, sends
// nothing.
TEST_F(Hello, DeviceListsAreAskedForOnlyWithAWindow) {
  make();
  a_->watchDevices();
  EXPECT_TRUE(sentOf("devices_watch").empty());
  {
    std::lock_guard lock(a_->mu);
    a_->hasWindow = true;
  }
  a_->watchDevices();
  EXPECT_EQ(sentOf("devices_watch").size(), 1u);
}

// chatHead reads app/window.json on each call. A missing file, an unknown engine, a non-string
// head or text that is not JSON all fall back to the default head.
TEST_F(Hello, ChatHeadComesFromThePreferencesWhenKnown) {
  make();
  const struct {
    std::string file, head;
  } cases[] = {
      {"", "quorbel"},
      {R"({"head":"codex"})", "codex"},
      {R"({"head":"quorbel","theme":"dark"})", "quorbel"},
      {R"({"head":"gemini"})", "quorbel"},
      {R"({"head":7})", "quorbel"},
      {"not json", "quorbel"},
  };
  for (const auto& c : cases) {
    // The first row writes no file, so it reads with none present. Later rows overwrite the file.
    if (!c.file.empty()) write("app/window.json", c.file);
    EXPECT_EQ(a_->chatHead(), c.head) << c.file;
  }
  // Saving the head keeps the keys other parts own.
  write("app/window.json", R"({"theme":"dark","zoom":1.1})");
  // setChatHead rewrites the head and keeps other keys such as theme. An engine the app does not
  // know is refused.
  ASSERT_TRUE(a_->setChatHead("claude"));
  EXPECT_EQ(json::parse(read("app/window.json")).at("theme"), "dark");
  EXPECT_EQ(a_->chatHead(), "claude");
  EXPECT_FALSE(a_->setChatHead("gemini"));
}

}  // namespace
}  // namespace qb::test
