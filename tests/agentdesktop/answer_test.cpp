// The envelope every engine answer starts with.

#include "agentdesktop/answer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;

TEST(Envelope, SuccessAndFailureInTheirWireForm) {
  EXPECT_EQ(
      envelopeText("desktop_get", Answer{json::object{{"value", 100.0}, {"half", 0.5}}, {}}),
      R"({"version":"1.4.0","ok":true,"command":"desktop_get","data":{"value":100,"half":5E-1}})");

  Failure f = unsupported("label has no click action");
  f.delivery = kDeliveryUnknown;
  EXPECT_EQ(
      envelopeText("desktop_click", std::unexpected(f)),
      R"({"version":"1.4.0","ok":false,"command":"desktop_click","data":null,)"
      R"("error":{"code":"ACTION_FAILED","message":"label has no click action",)"
      R"("details":{"check":"supported_action","checks":[{"check":"supported_action","status":"fail"}]}},)"
      R"("disposition":{"delivery":"unknown"}})");
}

TEST(Envelope, TextsFromOtherProgramsThatAreNotUtf8StayReadable) {
  const std::string bad = "caf\xE9 \xFF";
  const std::string text = envelopeText(
      "desktop_list_windows",
      Answer{json::object{{"windows", json::array{json::object{{"title", bad}}}}}, {}});
  boost::system::error_code ec;
  const json::value parsed = json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  EXPECT_EQ(parsed.at("data").at("windows").at(0).at("title"), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_FALSE(json::parse(envelopeText("x", std::unexpected(fail(kInternal, bad))), ec).is_null());
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace qb::agentdesktop
