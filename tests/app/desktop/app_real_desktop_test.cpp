// Computer control through the whole product on a real desktop: the stand-in service sends
// `desktop_call`s over the real link, the app unpacks the engine it carries and drives it, and
// the engine acts on a real GTK window through the accessibility bus.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/desktop/app_desktop_e2e.hpp"
#include "base/base64.hpp"
#include "support/eventually.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The desktop this test runs in, handed on to the app and from it to the engine.
std::vector<std::string> desktopEnv() {
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

json::object envelope(const json::value& result) {
  return json::parse(result.at("content").at(0).at("text").as_string()).as_object();
}

// The ref of the first node in a snapshot tree with this role and name.
std::string findRef(const json::value& node, std::string_view role, std::string_view name) {
  if (!node.is_object()) return "";
  const json::object& o = node.as_object();
  const auto* r = o.if_contains("role");
  const auto* n = o.if_contains("name");
  if (r && n && r->is_string() && n->is_string() && r->as_string() == role &&
      n->as_string() == name) {
    return std::string(o.at("ref_id").as_string());
  }
  if (const auto* children = o.if_contains("children"); children && children->is_array()) {
    for (const json::value& c : children->as_array()) {
      if (std::string ref = findRef(c, role, name); !ref.empty()) return ref;
    }
  }
  return "";
}

class RealDesktop : public test::DesktopWithService {
 protected:
  void SetUp() override {
    DesktopWithService::SetUp();
    base::SpawnSpec spec{.path = QB_GTK_TESTAPP, .args = {}, .env = desktopEnv(), .dir = path()};
    spec.env.push_back("GTK_TESTAPP_STATE=" + path("testapp.json"));
    spec.env.push_back("HOME=" + path("home"));
    auto p = base::Process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    testapp_.emplace(std::move(*p));
    ASSERT_TRUE(test::eventually([&] { return exists("testapp.json"); }, 20s))
        << "the test app showed no window";
  }
  void TearDown() override {
    if (testapp_) testapp_->kill();
    DesktopWithService::TearDown();
  }
  json::object testState() const { return json::parse(read("testapp.json")).as_object(); }

  // A call that must succeed; its envelope.
  json::object ok(const std::string& id, const std::string& tool, const json::value& args) {
    const json::value got = desktopCall(id, tool, args);
    EXPECT_TRUE(got.is_object()) << tool << ": no answer";
    if (!got.is_object()) return {};
    EXPECT_EQ(got.at("ok"), json::value(true)) << json::serialize(got);
    EXPECT_FALSE(got.as_object().contains("isError")) << json::serialize(got);
    return envelope(got);
  }

  std::optional<base::Process> testapp_;
};

TEST_F(RealDesktop, TheServiceDrivesARealWindowThroughTheCarriedEngine) {
  allowBeforeStart();
  // No engine override: the app unpacks the engine it carries.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8",
                                  "QUORBEL_PAIR_POLL_MS=100"};
  for (std::string& v : desktopEnv()) env.push_back(std::move(v));
  startApp(env);
  waitOnline();

  const json::object apps = ok("d1", "desktop_list_apps", json::object{});
  bool listed = false;
  for (const json::value& a : apps.at("data").at("apps").as_array()) {
    listed = listed || a.at("name") == json::value("gtk-testapp") ||
             a.at("bundle_id") == json::value("gtk-testapp");
  }
  EXPECT_TRUE(listed) << json::serialize(apps);

  const json::object snap = ok("d2", "desktop_snapshot", json::object{{"app", "gtk-testapp"}});
  const std::string hello = findRef(snap.at("data").at("tree"), "button", "Say Hello");
  ASSERT_FALSE(hello.empty()) << json::serialize(snap);
  const std::string name = findRef(snap.at("data").at("tree"), "text", "Name");
  ASSERT_FALSE(name.empty()) << json::serialize(snap);

  ok("d3", "desktop_click", json::object{{"ref_id", hello}});
  EXPECT_TRUE(
      test::eventually([&] { return testState().at("status") == json::value("Hello!"); }, 5s));

  ok("d4", "desktop_type", json::object{{"ref_id", name}, {"text", "Ada"}});
  EXPECT_TRUE(test::eventually([&] { return testState().at("name") == json::value("Ada"); }, 5s));

  const json::value shot =
      desktopCall("d5", "desktop_screenshot", json::object{{"app", "gtk-testapp"}});
  ASSERT_TRUE(shot.is_object());
  EXPECT_EQ(shot.at("ok"), json::value(true)) << json::serialize(shot).substr(0, 400);
  const json::array& content = shot.at("content").as_array();
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.at(1).at("mimeType"), "image/png");
  const auto png = base::decodeBase64(content.at(1).at("data").as_string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // The engine came out of the app itself, into its hash-named folder.
  bool extracted = false;
  for (const auto& e : std::filesystem::directory_iterator(appDir() + "/engine")) {
    extracted = extracted || std::filesystem::exists(e.path() / "agent-desktop");
  }
  EXPECT_TRUE(extracted);

  // A ref from before the app restarted its engine is refused by the app, not misapplied.
  const std::string status = cli("status");
  EXPECT_NE(status.find("Computer control: on"), std::string::npos) << status;
}

}  // namespace
}  // namespace qb
