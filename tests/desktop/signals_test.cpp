// Reading the engine's envelope, and what a refusal in it says about the foreground.

#include "desktop/gates/signals.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "desktop/call/envelope.hpp"

namespace qb::desktop {
namespace {

// readEnvelope reads the text of the first item, so one text item is all it needs.
std::vector<Content> text(std::string t) { return {Content{.type = "text", .text = std::move(t)}}; }

// Values of the wrong type read as empty or absent: the numeric cause reads as "", the string
// foreground_effect as false, the check numbered 1 as "", and the number 5 among the checks is
// dropped, which leaves two. Unknown keys such as "extra" are ignored, and version stays a raw
// JSON value.
TEST(Envelope, ReadsWhatItKnowsAndSkipsWrongTypes) {
  const auto env = readEnvelope(text(R"({"version":"2","ok":false,"command":"click","data":{"a":1},
    "extra":[1],"error":{"code":"POLICY_DENIED","message":"no","details":{"cause":7,
    "check":"foreground","effect":"focus_steal","foreground_effect":"yes",
    "physical_delivery_started":false,"checks":[{"check":"a","status":"fail"},5,{"check":1}]}},
    "disposition":{"delivery":"not_delivered"}})"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->version, boost::json::value("2"));
  EXPECT_FALSE(env->ok);
  EXPECT_EQ(env->command, "click");
  EXPECT_EQ(env->data, boost::json::parse(R"({"a":1})"));
  ASSERT_TRUE(env->error);
  EXPECT_EQ(env->error->code, "POLICY_DENIED");
  EXPECT_EQ(env->error->message, "no");
  const EnvelopeDetails& d = env->error->details;
  EXPECT_EQ(d.cause, "");
  EXPECT_EQ(d.check, "foreground");
  EXPECT_EQ(d.effect, "focus_steal");
  EXPECT_FALSE(d.foregroundEffect);
  // Optional, so false is told apart from a missing key.
  EXPECT_EQ(d.physicalDeliveryStarted, std::optional<bool>(false));
  ASSERT_EQ(d.checks.size(), 2U);
  EXPECT_EQ(d.checks[0].status, "fail");
  EXPECT_EQ(d.checks[1].check, "");
  // Taken from the top-level disposition.
  EXPECT_EQ(env->delivery, "not_delivered");
}

// No envelope comes from an empty list, text that is not JSON, JSON that is not an object, or a
// first item that is not text.
TEST(Envelope, NoneWithoutATextObjectFirst) {
  EXPECT_FALSE(readEnvelope(std::vector<Content>{}));
  EXPECT_FALSE(readEnvelope(text("not json")));
  EXPECT_FALSE(readEnvelope(text("[1]")));
  EXPECT_FALSE(readEnvelope({Content{.type = "image", .data = "e30="}}));
  // A wrong-typed ok reads as false and a non-object error as absent, but the envelope is still
  // returned.
  const auto env = readEnvelope(text(R"({"ok":"yes","error":"boom"})"));
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->ok);
  EXPECT_FALSE(env->error);
}

// focusSteal needs POLICY_DENIED, one of effect focus_steal, check foreground or a true
// foreground_effect, and delivery not_delivered, either at top level or inside the error.
// needsForeground is true for a steal, for the causes background_chord and
// exact_window_focus_unconfirmed under any code, for process_focus only on Windows with
// physical_delivery_started false and no cause, and when supported_action is the only failed
// check.
TEST(Signals, Table) {
  struct Case {
    std::string name, json;
    Os os;
    bool steal, foreground;
  };
  const Case cases[] = {
      {"steal by effect",
       R"({"error":{"code":"POLICY_DENIED","details":{"effect":"focus_steal"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kDarwin, true, true},
      {"steal by check",
       R"({"error":{"code":"POLICY_DENIED","details":{"check":"foreground"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kLinux, true, true},
      {"steal by foreground effect, disposition inside the error",
       R"({"error":{"code":"POLICY_DENIED","details":{"foreground_effect":true},"disposition":{"delivery":"not_delivered"}}})",
       Os::kDarwin, true, true},
      {"steal but delivered",
       R"({"error":{"code":"POLICY_DENIED","details":{"effect":"focus_steal"}},"disposition":{"delivery":"delivered"}})",
       Os::kDarwin, false, false},
      {"steal without disposition",
       R"({"error":{"code":"POLICY_DENIED","details":{"effect":"focus_steal"}}})", Os::kDarwin,
       false, false},
      {"other code is no steal",
       R"({"error":{"code":"ACTION_FAILED","details":{"effect":"focus_steal"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kDarwin, false, false},
      {"background chord",
       R"({"error":{"code":"ACTION_FAILED","details":{"cause":"background_chord"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kLinux, false, true},
      {"exact window focus unconfirmed",
       R"({"error":{"code":"X","details":{"cause":"exact_window_focus_unconfirmed"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kDarwin, false, true},
      {"windows process focus",
       R"({"error":{"code":"ACTION_FAILED","details":{"check":"process_focus","physical_delivery_started":false}},"disposition":{"delivery":"not_delivered"}})",
       Os::kWindows, false, true},
      {"process focus elsewhere than windows",
       R"({"error":{"code":"ACTION_FAILED","details":{"check":"process_focus","physical_delivery_started":false}},"disposition":{"delivery":"not_delivered"}})",
       Os::kDarwin, false, false},
      {"process focus with delivery started unknown",
       R"({"error":{"code":"ACTION_FAILED","details":{"check":"process_focus"}},"disposition":{"delivery":"not_delivered"}})",
       Os::kWindows, false, false},
      {"process focus with delivery started",
       R"({"error":{"code":"ACTION_FAILED","details":{"check":"process_focus","physical_delivery_started":true}},"disposition":{"delivery":"not_delivered"}})",
       Os::kWindows, false, false},
      {"process focus with a cause",
       R"({"error":{"code":"ACTION_FAILED","details":{"cause":"x","check":"process_focus","physical_delivery_started":false}},"disposition":{"delivery":"not_delivered"}})",
       Os::kWindows, false, false},
      {"only supported_action failed",
       R"({"error":{"code":"POLICY_DENIED","details":{"checks":[{"check":"a","status":"pass"},{"check":"supported_action","status":"fail"}]}},"disposition":{"delivery":"not_delivered"}})",
       Os::kLinux, false, true},
      {"supported_action and another failed",
       R"({"error":{"code":"POLICY_DENIED","details":{"checks":[{"check":"a","status":"fail"},{"check":"supported_action","status":"fail"}]}},"disposition":{"delivery":"not_delivered"}})",
       Os::kLinux, false, false},
      {"another check failed",
       R"({"error":{"code":"POLICY_DENIED","details":{"checks":[{"check":"a","status":"fail"}]}},"disposition":{"delivery":"not_delivered"}})",
       Os::kLinux, false, false},
      {"no error", R"({"ok":true,"disposition":{"delivery":"not_delivered"}})", Os::kWindows, false,
       false},
  };
  // Every case must read as an envelope before either signal is checked.
  for (const auto& c : cases) {
    const auto env = readEnvelope(text(c.json));
    ASSERT_TRUE(env) << c.name;
    EXPECT_EQ(focusSteal(*env), c.steal) << c.name;
    EXPECT_EQ(needsForeground(*env, c.os), c.foreground) << c.name;
  }
}

}  // namespace
}  // namespace qb::desktop
