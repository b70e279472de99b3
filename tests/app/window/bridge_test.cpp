// The page's calls: argument checks, answers, and what each call reaches in the app.

#include <gtest/gtest.h>

#include "app/window/links.hpp"
#include "app/window/window_app.hpp"
#include "base/files.hpp"

namespace qb::test {
namespace {

// These are the exact answer bodies most table rows expect. Each answer carries an ok flag plus
// either a value or an error, and kBad is the one answer shared by every argument-shape failure.
constexpr std::string_view kNull = R"({"ok":true,"value":null})";
constexpr std::string_view kTrue = R"({"ok":true,"value":true})";
constexpr std::string_view kFalse = R"({"ok":true,"value":false})";
constexpr std::string_view kBad = R"({"ok":false,"error":"bad"})";

// text() serializes a string as a JSON string with quotes and escapes, so args("a") gives ["a"],
// the one-element argument array that call() expects.
std::string text(std::string_view v) { return boost::json::serialize(boost::json::value(v)); }
std::string args(std::string_view arg) { return "[" + text(arg) + "]"; }

// SetUp builds the app with make() after the base SetUp, leaving WindowApp's d_ unchanged, so
// every test here starts from the default description.
class BridgeTest : public WindowApp {
 protected:
  void SetUp() override {
    WindowApp::SetUp();
    make();
  }
};

// The rows share one app and run in order, so a head set by one row is checked after the loop.
// Arguments must form a JSON array with the exact count and types. An empty text, an object, too
// few or too many elements, or a wrong type all give kBad. Wrong types include null, a string for
// a bool, and 1.5, "1" or 1e300 for the zoom step. An unknown section gets an error of its own
// rather than kBad.
TEST_F(BridgeTest, AnswersByTheTable) {
  const struct {
    std::string method, args, answer;
  } cases[] = {
      {"NoSuchMethod", "[]", R"({"ok":false,"error":"unknown method"})"},
      // Arguments: a JSON array with exactly the right count and types.
      {"SetSection", "", std::string(kBad)},
      {"SetSection", R"({"0":"quick"})", std::string(kBad)},
      {"SetSection", "[]", std::string(kBad)},
      {"SetSection", R"(["quick","spaces"])", std::string(kBad)},
      {"SetSection", "[1]", std::string(kBad)},
      {"SetSection", "[null]", std::string(kBad)},
      {"SetGrant", R"(["terminal","on"])", std::string(kBad)},
      {"SpaceWatch", R"(["true"])", std::string(kBad)},
      {"ZoomBy", "[1.5]", std::string(kBad)},
      {"ZoomBy", R"(["1"])", std::string(kBad)},
      {"ZoomBy", "[1e300]", std::string(kBad)},
      {"TakeOpenChat", "[1]", std::string(kBad)},
      {"ChatSend", R"(["","claude","","hi",""])", std::string(kBad)},
      // Sections.
      {"SetSection", R"(["quick"])", std::string(kNull)},
      {"SetSection", R"(["settings"])", std::string(kNull)},
      {"SetSection", R"(["chat"])", R"({"ok":false,"error":"모르는 칸"})"},
      // Chat head.
      {"SetHead", R"(["gemini"])", std::string(kBad)},
      {"SetHead", R"(["codex"])", std::string(kNull)},
      // Clipboard without a window.
      {"CopyText", R"(["hello"])", std::string(kFalse)},
      {"TakeOpenChat", "[]", R"({"ok":true,"value":""})"},
      {"NotifyState", "[]", R"({"ok":true,"value":"unknown"})"},
      {"OpenNotifySettings", "[]", std::string(kNull)},
      {"TerminalHistory", "[]", R"({"ok":true,"value":[]})"},
      {"TerminalNoticeSeen", "[]", std::string(kFalse)},
      // Computer control is not carried by this app.
      {"SetGrant", R"(["terminal",true])",
       R"({"ok":false,"error":"computer control is not in this build"})"},
      {"ResetPermission", R"(["x"])", R"({"ok":true,"value":"bad"})"},
      {"ResetPermission", R"(["ax"])", R"({"ok":true,"value":"unsupported"})"},
      {"RefreshDevices", "[]", std::string(kTrue)},
      // No chat side here: nothing to list.
      {"Chats", "[]", std::string(kNull)},
  };
  // Answers are compared as serialized text, so the order of keys and how numbers are written
  // matter too.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.args), c.answer) << c.method << " " << c.args;
  }
  // The "codex" row set this head. The "gemini" row before it was refused and left the head alone.
  EXPECT_EQ(a_->chatHead(), "codex");
  // Only the "ax" reset reaches the log. The "x" reset answers the value "bad" with ok still true.
  EXPECT_TRUE(logged("권한 다시 등록 ax: unsupported"));
  // Across the whole table, only RefreshDevices sends devices_watch, and it sends it once.
  EXPECT_EQ(sentOf("devices_watch").size(), 1u);
}

// Exactly 16384 bytes are copied. One byte more, or an empty text, answers false without reaching
// the copy hook, so copied holds only the first text.
TEST_F(BridgeTest, CopyTextTakesUpTo16KiB) {
  std::vector<std::string> copied;
  {
    // The hook is replaced while a_->mu is held.
    std::lock_guard lock(a_->mu);
    a_->copyText = [&](std::string_view t) { copied.emplace_back(t); };
  }
  EXPECT_EQ(call("CopyText", args(std::string(16384, 'a'))), kTrue);
  EXPECT_EQ(call("CopyText", args(std::string(16385, 'a'))), kFalse);
  EXPECT_EQ(call("CopyText", args("")), kFalse);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].size(), 16384u);
}

// Open accepts only https links to the service host, comparing scheme and host without regard to
// case. Plain http, a longer or suffixed host, a host hidden behind userinfo and a bare host are
// refused with an error, and machine_->opened stays empty for them.
TEST_F(BridgeTest, OpenTakesOnlyTheServiceOverHttps) {
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://quorbel.example/billing", true},
      {"https://app.quorbel.example/x?y=1", true},
      {"HTTPS://Quorbel.Example/", true},
      {"http://quorbel.example/billing", false},
      {"https://notquorbel.example/", false},
      {"https://quorbel.example.evil.test/", false},
      {"https://quorbel.example@evil.test/", false},
      {"quorbel.example", false},
  };
  for (const auto& c : cases) {
    // Cleared on each row so the size check counts only that row's open.
    machine_->opened.clear();
    EXPECT_EQ(call("Open", args(c.url)),
              c.opens ? std::string(kNull) : R"({"ok":false,"error":"열 수 없는 주소"})")
        << c.url;
    EXPECT_EQ(machine_->opened.size(), c.opens ? 1u : 0u) << c.url;
  }
}

// OpenLink runs the text through webLink first, so braces go out percent-encoded and a space
// refuses the whole link. This leaves a single opened entry.
TEST_F(BridgeTest, OpenLinkOpensTheReencodedLink) {
  EXPECT_EQ(call("OpenLink", args("https://example.com/a{b}")), kNull);
  EXPECT_EQ(call("OpenLink", args("https://example.com/a b")),
            R"({"ok":false,"error":"열 수 없는 주소"})");
  EXPECT_EQ(machine_->opened, std::vector<std::string>{"https://example.com/a%7Bb%7D"});
}

// Marking writes "seen" to app/terminal-notice-seen. Once the file holds other text, such as
// "notified", TerminalNoticeSeen answers false.
TEST_F(BridgeTest, TerminalNoticeIsSeenOnceMarked) {
  EXPECT_EQ(call("MarkTerminalNoticeSeen"), kNull);
  EXPECT_EQ(call("TerminalNoticeSeen"), kTrue);
  EXPECT_EQ(read("app/terminal-notice-seen"), "seen");
  // The notice's own marker says it was shown, not that the page saw it.
  ASSERT_TRUE(base::writeAtomic(path("app/terminal-notice-seen"), "notified", 0600));
  EXPECT_EQ(call("TerminalNoticeSeen"), kFalse);
}

TEST_F(BridgeTest, ZoomAndHelloAnswerWithTheirValues) {
  // Zoom starts at 1, and boost::json writes that double as 1E0, hence the exact text.
  EXPECT_EQ(call("ZoomNow"), R"({"ok":true,"value":1E0})");
  const std::string hello = call("Hello");
  const auto v = boost::json::parse(hello);
  EXPECT_TRUE(v.at("ok").as_bool());
  EXPECT_EQ(v.at("value").at("section"), "computer");
}

// The OS is set to Darwin before make(), so the app is built as a macOS one.
class MacBridge : public WindowApp {
 protected:
  void SetUp() override {
    WindowApp::SetUp();
    d_.os = Os::kDarwin;
    make();
  }
};

// Before a notifyAuth hook is set, the state is "unknown". Then true maps to "on", false to "off",
// and a failed check back to "unknown".
TEST_F(MacBridge, NotificationsAndRaisingAreMacOnly) {
  EXPECT_EQ(call("NotifyState"), R"({"ok":true,"value":"unknown"})");
  const struct {
    Result<bool> auth;
    std::string answer;
  } cases[] = {
      {true, R"({"ok":true,"value":"on"})"},
      {false, R"({"ok":true,"value":"off"})"},
      {fail("알림 꺼짐"), R"({"ok":true,"value":"unknown"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(a_->mu);
      a_->notifyAuth = [auth = c.auth] { return auth; };
    }
    EXPECT_EQ(call("NotifyState"), c.answer);
  }

  EXPECT_EQ(call("OpenNotifySettings"), kNull);
  EXPECT_EQ(machine_->opened,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.Notifications-Settings."
                                     "extension"});

  // The raise runs on a task, so the test joins a_->tasks before counting. Answering null alone
  // does not prove the raise has happened.
  std::atomic<int> raised{0};
  {
    std::lock_guard lock(a_->mu);
    a_->raiseWindow = [&raised] { ++raised; };
  }
  EXPECT_EQ(call("RaiseWindow"), kNull);
  a_->tasks.join();
  EXPECT_EQ(raised, 1);
}

// Released builds talk to api.<web host> while the service's pages live on the web host
// itself: both are the service's own.
TEST(ServiceLink, TakesTheWebHostAndTheApiHost) {
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://quorbel.com/billing", true}, {"https://www.quorbel.com/", true},
      {"https://api.quorbel.com/x", true},   {"http://quorbel.com/", false},
      {"https://evilquorbel.com/", false},   {"https://quorbel.com.evil.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceLink(c.url, "https://api.quorbel.com", "quorbel.com"), c.opens) << c.url;
  }
  EXPECT_FALSE(serviceLink("https://quorbel.com/", "https://api.quorbel.com", ""));
}

// webLink keeps only http and https, lowercases the scheme and percent-encodes |, ^, [ and ] in
// the path while keeping a bracketed IPv6 host. It refuses anything over 2048 characters, spaces,
// quotes, tabs, non-ASCII bytes, userinfo, an empty or broken host, bad % escapes, non-numeric
// ports and relative paths.
TEST(WebLink, FollowsTheLinkRule) {
  const std::string longest = "https://example.com/" + std::string(2048 - 20, 'a');
  const struct {
    std::string in;
    std::optional<std::string> open;
  } cases[] = {
      {"https://example.com/path?q=1#top", "https://example.com/path?q=1#top"},
      {"http://example.com", "http://example.com"},
      {"HTTP://example.com/", "http://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com/a|b^c", "https://example.com/a%7Cb%5Ec"},
      {"https://example.com/[x]", "https://example.com/%5Bx%5D"},
      {"https://[::1]/", "https://[::1]/"},
      {longest, longest},
      {longest + "a", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/\"", std::nullopt},
      {"https://example.com/\xC3\xA9", std::nullopt},
      {"https://example.com/\t", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://@example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http:example.com", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://exa{mple.com/", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
      {"https://example.com:port/", std::nullopt},
      {"https://example.com:80x/", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webLink(c.in), c.open) << c.in;
}

}  // namespace
}  // namespace qb::test
