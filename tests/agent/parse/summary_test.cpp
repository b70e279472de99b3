/*
 * Tests toolSummary, which turns a tool name and its JSON arguments into a short status line in
 * Korean or English, along with desktopSummary and hostOf. Each Case names the tool before its
 * first dot, gives the arguments as JSON text and both expected summaries; the suite parses the
 * arguments once and checks both languages. The remaining tests pin language choice, host
 * extraction from addresses, and that stray bytes in argument text become replacement characters.
 */
#include "agent/parse/summary.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace qb::agent {
namespace {

struct Case {
  std::string name, args, ko, en;
};

class Summaries : public testing::TestWithParam<Case> {};

TEST_P(Summaries, InBothLanguages) {
  const Case& c = GetParam();
  // as_object throws if the text is not a JSON object, so a malformed case fails with an exception
  // rather than a wrong summary.
  boost::json::object args = boost::json::parse(c.args).as_object();
  // Cut at the first dot: "chrome_computer.key" gives chrome_computer, and a name with no dot
  // gives npos, so substr keeps it whole.
  std::string tool = c.name.substr(0, c.name.find('.'));
  // The Browser cases expect an unknown engine or action to fall back to the tool's own name,
  // blank labels and non-text values to act as missing, and labels trimmed of spaces such as
  // U+00A0 and U+3000.
  EXPECT_EQ(toolSummary(tool, args, "ko"), c.ko);
  EXPECT_EQ(toolSummary(tool, args, "en"), c.en);
}

// 45 Korean syllables, three bytes each in UTF-8, 135 bytes; the long-label cases expect the first
// 40 syllables plus an ellipsis, so the cut counts characters, not bytes.
const std::string k45 =
    "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다";
// Exactly 40 syllables: label_40 expects a label of this length kept whole, with no ellipsis.
const std::string k40 =
    "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타";

// Case names are the tool, then after a dot what the case is about.
INSTANTIATE_TEST_SUITE_P(
    Browser, Summaries,
    testing::Values(
        Case{"quorbel_app.status", R"({"engine":"codex","action":"status"})", "Codex 상태 확인 중",
             "Checking Codex"},
        Case{"quorbel_app.update", R"({"engine":"claude","action":" update "})",
             "Claude Code 업데이트 중", "Updating Claude Code"},
        Case{"quorbel_app.other_engine", R"({"engine":"gemini","action":"status"})", "quorbel_app",
             "quorbel_app"},
        Case{"quorbel_app.other_action", R"({"engine":"codex","action":"install"})", "quorbel_app",
             "quorbel_app"},
        Case{"chrome_history", "{}", "방문 기록 찾는 중", "Searching history"},
        Case{"chrome_computer.left_click", R"({"action":"left_click","coordinate":[1,2]})",
             "누르는 중", "Clicking"},
        Case{"chrome_computer.click_label", R"({"action":"double_click","label":"  저장  "})",
             "버튼 누름: 저장", "Clicked: 저장"},
        Case{"chrome_computer.scroll", R"({"action":"scroll"})", "스크롤", "Scrolling"},
        Case{"chrome_computer.scroll_to", R"({"action":"scroll_to"})", "스크롤", "Scrolling"},
        Case{"chrome_computer.key", R"({"action":"key"})", "키 입력", "Pressing keys"},
        Case{"chrome_computer.type", R"({"action":"type"})", "키 입력", "Pressing keys"},
        Case{"chrome_computer.hover", R"({"action":"hover"})", "마우스 올림", "Hovering"},
        Case{"chrome_computer.wait", R"({"action":"wait"})", "기다리는 중", "Waiting"},
        Case{"chrome_computer.screenshot", R"({"action":"screenshot"})", "화면 찍는 중",
             "Taking a screenshot"},
        Case{"chrome_computer.drag", R"({"action":"left_click_drag_not"})", "누르는 중",
             "Clicking"},
        Case{"chrome_computer.zoom", R"({"action":"zoom"})", "화면 조작", "Using the page"},
        Case{"chrome_computer.no_action", "{}", "화면 조작", "Using the page"},
        Case{"chrome_keyboard", "{}", "키 입력", "Pressing keys"},
        Case{"chrome_navigate.url", R"({"url":"https://www.example.com/path?q=1"})",
             "www.example.com 여는 중", "Opening www.example.com"},
        Case{"chrome_navigate.port", R"({"url":"http://localhost:5173/"})",
             "localhost:5173 여는 중", "Opening localhost:5173"},
        Case{"chrome_navigate.typed_query",
             R"({"url":"https://www.google.com/search?q=서울 날씨"})", "www.google.com 여는 중",
             "Opening www.google.com"},
        Case{"chrome_navigate.empty", R"({"url":""})", "페이지 새로 고치는 중",
             "Reloading the page"},
        Case{"chrome_navigate.missing", "{}", "페이지 새로 고치는 중", "Reloading the page"},
        Case{"chrome_navigate.not_text", R"({"url":5})", "페이지 새로 고치는 중",
             "Reloading the page"},
        Case{"chrome_navigate.not_url", R"({"url":"back"})", "back 여는 중", "Opening back"},
        Case{"chrome_navigate.long_not_url",
             R"({"url":"this is not a url but a rather long sentence that goes on and on ok"})",
             "this is not a url but a rather long sentence that goes on an… 여는 중",
             "Opening this is not a url but a rather long sentence that goes on an…"},
        Case{"chrome_read_page", "{}", "페이지 살펴보는 중", "Looking over the page"},
        Case{"chrome_close_tabs", "{}", "탭 닫는 중", "Closing tabs"},
        Case{"chrome_screenshot", "{}", "화면 찍는 중", "Taking a screenshot"},
        Case{"chrome_switch_tab", "{}", "탭 옮기는 중", "Switching tabs"},
        Case{"chrome_upload_file.three", R"({"attachments":["img-1","img-2","img-3"]})",
             "사진 3장 올리는 중", "Uploading 3 images"},
        Case{"chrome_upload_file.one", R"({"attachments":["img-1"]})", "사진 1장 올리는 중",
             "Uploading 1 image"},
        Case{"chrome_upload_file.not_list", R"({"attachments":"img-1"})", "사진 0장 올리는 중",
             "Uploading 0 images"},
        Case{"chrome_handle_dialog", "{}", "알림 창 처리", "Handling a dialog"},
        Case{"chrome_list_browsers", "{}", "브라우저 목록 보는 중", "Checking browsers"},
        Case{"chrome_click_element.label", R"({"label":"Sign in"})", "버튼 누름: Sign in",
             "Clicked: Sign in"},
        Case{"chrome_click_element.no_label", R"({"label":"   "})", "누르는 중", "Clicking"},
        Case{"chrome_click_element.long_label", R"({"label":")" + k45 + R"("})",
             "버튼 누름: " + k40 + "…", "Clicked: " + k40 + "…"},
        Case{"chrome_click_element.label_40", R"({"label":")" + k40 + R"("})", "버튼 누름: " + k40,
             "Clicked: " + k40},
        Case{"chrome_click_element.label_not_text", R"({"label":["x"]})", "누르는 중", "Clicking"},
        Case{"get_windows_and_tabs", "{}", "열린 탭 보는 중", "Checking open tabs"},
        Case{"chrome_fill_or_select.label", R"({"label":"\u00a0이메일\u3000"})", "입력: 이메일",
             "Filling in: 이메일"},
        Case{"chrome_fill_or_select.no_label", "{}", "입력하는 중", "Filling in"},
        Case{"chrome_select_browser.named", R"({"browser":" Chrome (Work) "})",
             "브라우저 고름: Chrome (Work)", "Switching to Chrome (Work)"},
        Case{"chrome_select_browser.unnamed", "{}", "브라우저 고르는 중", "Picking a browser"},
        Case{"chrome_bookmark_search", "{}", "북마크 찾는 중", "Searching bookmarks"},
        Case{"chrome_get_web_content", "{}", "페이지 읽는 중", "Reading the page"},
        Case{"unknown_tool", R"({"label":"x"})", "unknown_tool", "unknown_tool"}),
    [](const auto& info) {
      // gtest parameter names allow only letters, digits and underscores, so each dot becomes an
      // underscore: "chrome_navigate.url" gives chrome_navigate_url.
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '.') c = '_';
      return n;
    });

// desktop_act groups its actions: type, set_value and clear fill in, press types keys, toggle and
// select choose, click and double_click click; left_click, which chrome_computer treats as a
// click, falls to the generic app summary here.
INSTANTIATE_TEST_SUITE_P(
    Desktop, Summaries,
    testing::Values(
        Case{"desktop_act.type", R"({"action":"type","label":"검색창"})", "입력: 검색창",
             "Filling in: 검색창"},
        Case{"desktop_act.set_value", R"({"action":"set_value"})", "입력하는 중", "Filling in"},
        Case{"desktop_act.clear", R"({"action":"clear","label":"x"})", "입력: x", "Filling in: x"},
        Case{"desktop_act.press", R"({"action":"press","label":"x"})", "키 입력", "Pressing keys"},
        Case{"desktop_act.toggle", R"({"action":"toggle","label":"다크 모드"})", "고름: 다크 모드",
             "Chose: 다크 모드"},
        Case{"desktop_act.select", R"({"action":"select"})", "고르는 중", "Choosing"},
        Case{"desktop_act.double_click", R"({"action":"double_click","label":"OK"})",
             "버튼 누름: OK", "Clicked: OK"},
        Case{"desktop_act.click", R"({"action":"click"})", "누르는 중", "Clicking"},
        Case{"desktop_act.left_click", R"({"action":"left_click"})", "앱 조작", "Using the app"},
        Case{"desktop_act.expand", R"({"action":"expand"})", "펼치는 중", "Expanding"},
        Case{"desktop_act.collapse", R"({"action":"collapse"})", "접는 중", "Collapsing"},
        Case{"desktop_act.scroll_to", R"({"action":"scroll_to"})", "스크롤", "Scrolling"},
        Case{"desktop_app.launch", R"({"action":"launch","app":"Safari"})", "Safari 여는 중",
             "Opening Safari"},
        Case{"desktop_app.launch_unnamed", R"({"action":"launch"})", "앱 여는 중",
             "Opening an app"},
        Case{"desktop_app.close", R"({"action":"close","app":"메모"})", "메모 닫는 중",
             "Closing 메모"},
        Case{"desktop_app.close_unnamed", R"({"action":"close","app":"  "})", "앱 닫는 중",
             "Closing an app"},
        Case{"desktop_app.windows", R"({"action":"windows","app":"Finder"})", "Finder 창 보는 중",
             "Checking windows of Finder"},
        Case{"desktop_app.windows_unnamed", R"({"action":"windows"})", "창 보는 중",
             "Checking windows"},
        Case{"desktop_app.focus", R"({"action":"focus","app":"Finder"})",
             "Finder 앞으로 가져오는 중", "Bringing up Finder"},
        Case{"desktop_app.focus_unnamed", "{}", "앱 앞으로 가져오는 중", "Bringing up an app"},
        Case{"desktop_app.long_name", R"({"action":"launch","app":")" + k45 + R"("})",
             k40 + "… 여는 중", "Opening " + k40 + "…"},
        Case{"desktop_get", "{}", "확인하는 중", "Checking"},
        Case{"desktop_find.named", R"({"app":"Mail"})", "Mail 에서 찾는 중", "Finding in Mail"},
        Case{"desktop_find.unnamed", "{}", "찾는 중", "Finding"},
        Case{"desktop_list.computer", R"({"computer":"m-1"})", "열린 앱 보는 중",
             "Checking open apps"},
        Case{"desktop_list.none", R"({"computer":""})", "컴퓨터 목록 보는 중",
             "Checking computers"},
        Case{"desktop_wait", "{}", "기다리는 중", "Waiting"},
        Case{"desktop_snapshot.named", R"({"app":"Notes"})", "Notes 읽는 중", "Reading Notes"},
        Case{"desktop_snapshot.unnamed", "{}", "창 읽는 중", "Reading the window"},
        Case{"desktop_screenshot.named", R"({"app":"Notes"})", "Notes 화면 찍는 중",
             "Taking a picture of Notes"},
        Case{"desktop_screenshot.unnamed", "{}", "화면 찍는 중", "Taking a picture"},
        Case{"desktop_unknown", "{}", "desktop_unknown", "desktop_unknown"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '.') c = '_';
      return n;
    });

// Only the exact lower-case "en" selects English; "EN" and the empty string both give Korean.
TEST(Summaries, KoreanUnlessExactlyEnglish) {
  boost::json::object none;
  EXPECT_EQ(toolSummary("desktop_wait", none, "EN"), "기다리는 중");
  EXPECT_EQ(toolSummary("desktop_wait", none, ""), "기다리는 중");
  EXPECT_EQ(toolSummary("desktop_wait", none, "en"), "Waiting");
}

// desktopSummary gives nullopt for a tool outside the desktop set; with false as the third
// argument and the label "Save" passed separately, the case expects the English text with that
// label.
TEST(Summaries, DesktopSummaryFindsOnlyComputerTools) {
  boost::json::object none;
  EXPECT_EQ(desktopSummary("chrome_history", none, true, ""), std::nullopt);
  EXPECT_EQ(desktopSummary("desktop_act", boost::json::parse(R"({"action":"click"})").as_object(),
                           false, "Save"),
            std::optional<std::string>("Clicked: Save"));
}

TEST(HostOf, HostOrCutAddress) {
  EXPECT_EQ(hostOf("https://docs.example.com/a/b#c"), "docs.example.com");
  EXPECT_EQ(hostOf("https://user:pw@example.com:8443/x"), "example.com:8443");
  EXPECT_EQ(hostOf("//cdn.example.net/x.js"), "cdn.example.net");
  EXPECT_EQ(hostOf("example.com/path"), "example.com/path");
  EXPECT_EQ(hostOf("file:///etc/hosts"), "file:///etc/hosts");
  // Addresses as engines type them: the browser opens these, so their host is shown.
  EXPECT_EQ(hostOf("https://example.com/a b?q=\"x\"&r={1}|2#%zz"), "example.com");
  // A non-ASCII host stays as typed, and a bracketed IPv6 host keeps its brackets and port.
  EXPECT_EQ(hostOf("https://한국.kr/경로"), "한국.kr");
  EXPECT_EQ(hostOf("https://[::1]:8080/x"), "[::1]:8080");
  // A host with a blank or a brace in it is no host.
  EXPECT_EQ(hostOf("https://exa mple.com/"), "https://exa mple.com/");
  // Percent escapes are decoded before the check, so %20 counts as a blank and the whole address
  // comes back.
  EXPECT_EQ(hostOf("https://a%20b.com/"), "https://a%20b.com/");
  EXPECT_EQ(hostOf("https://a{b}.com/"), "https://a{b}.com/");
  // Fallback text is capped at 60 characters: exactly 60 stays, 70 becomes the first 60 plus an
  // ellipsis.
  EXPECT_EQ(hostOf(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(hostOf(std::string(70, 'a')), std::string(60, 'a') + "…");
  // k45 + k45 is 90 syllables cut to 60: all 45 of k45, then the first 15 of k40, which is 15 × 3
  // = 45 bytes, hence the byte count in the substring.
  EXPECT_EQ(hostOf(k45 + k45), k45 + std::string(k40, 0, 15 * 3) + "…");
}

// Argument texts reach the summary with stray bytes in them (the engines' JSON is read with bad
// UTF-8 let through); the summary goes to the chat and the service, so it must be UTF-8.
TEST(Summaries, StrayBytesInArgumentsBecomeReplacementCharacters) {
  const std::string bad =
      "a\xFF\xC3"
      "b";  // a stray byte and a cut-short sequence
  // Each bad spot becomes one U+FFFD: the lone 0xFF gives one, and the 0xC3 lead byte cut short by
  // "b" gives the other.
  const std::string fixed = "a\uFFFD\uFFFDb";
  // Each row computes got as the array is built, so all calls run before any check, and name
  // labels a failing row.
  const struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"address that is not a URL", hostOf("news.exam" + bad), "news.exam" + fixed},
      {"percent-decoded host", hostOf("https://x%FFy.example/"), "x\uFFFDy.example"},
      {"label",
       toolSummary("chrome_click_element", boost::json::object{{"label", "Save" + bad}}, "en"),
       "Clicked: Save" + fixed},
      {"label cut after a stray byte",
       toolSummary("chrome_click_element",
                   boost::json::object{{"label", std::string(38, 'x') + bad}}, "en"),
       "Clicked: " + std::string(38, 'x') + "a\uFFFD…"},
      {"app",
       toolSummary("desktop_app", boost::json::object{{"action", "launch"}, {"app", "Fi" + bad}},
                   "en"),
       "Opening Fi" + fixed},
  };
  // In the cut-label row, 38 x's plus "a" and one U+FFFD make 40 characters, so the cut falls
  // right after the first replacement: bytes are repaired before the 40-character limit is
  // counted.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qb::agent
