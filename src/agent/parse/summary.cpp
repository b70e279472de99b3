// Tool summaries. The texts are the product's own wording; keep them byte for byte.

#include "agent/parse/summary.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::agent {
namespace json = boost::json;

namespace {

// A text from a call's arguments as the chat may show it. The engines' lines are read with bad
// UTF-8 let through (one bad byte must not lose a line), so a stray byte becomes U+FFFD here.
std::string valid(std::string s) {
  // Valid text is moved through unchanged, and only a text with bad bytes is rebuilt by
  // base::toValidUtf8.
  return base::validUtf8(s) ? std::move(s) : base::toValidUtf8(s);
}

// `s` cut to `max` characters followed by "…" when it is longer.
std::string cut(std::string_view s, std::size_t max) {
  // When `head` is as long as `s`, nothing was cut and no "…" is added. For example, "abcdef" with
  // max 4 gives "abcd…", while "abc" with max 4 gives "abc".
  std::string_view head = base::cutCodePoints(s, max);
  if (head.size() == s.size()) return valid(std::string(s));
  return valid(std::string(head)) + "…";
}

// A text argument, or empty when absent or not a text.
std::string_view arg(const json::object& args, std::string_view key) {
  // A missing key gives null here, so an absent member and a member that is null, a number, an
  // array or an object all give the empty view.
  const json::value* v = args.if_contains(key);
  if (v && v->is_string()) return v->get_string();
  return {};
}
// The text is trimmed of Unicode white space and then held to 40 characters, so a long label shows
// as its first 40 characters followed by "…".
std::string cleaned(const json::object& args, std::string_view key) {
  return cut(base::trimUnicodeSpace(arg(args, key)), 40);
}

// Picks the text of the run's language.
struct Say {
  // When true, the first text is picked. toolSummary sets it for every lang other than exactly
  // "en".
  bool ko;
  std::string operator()(std::string_view k, std::string_view e) const {
    return std::string(ko ? k : e);
  }
};

// Only these two engine values get a display name. Any other value gives empty, which sends
// quorbel_app to its fallback of the bare tool name.
std::string engineName(std::string_view engine) {
  if (engine == "claude") return "Claude Code";
  if (engine == "codex") return "Codex";
  return {};
}

// Gives nullopt for a name it does not know, so toolSummary can try desktopSummary next. A known
// name always gets a text, falling back to a general phrase when its action is not recognised.
// `label` comes in already cleaned.
std::optional<std::string> browserSummary(std::string_view name, const json::object& args,
                                          const Say& say, std::string_view label) {
  std::string l(label);
  std::string_view action = base::trimUnicodeSpace(arg(args, "action"));
  // quorbel_app has no general phrase. An unknown engine, or any action other than status and
  // update, shows the tool name itself.
  if (name == "quorbel_app") {
    std::string e = engineName(arg(args, "engine"));
    if (!e.empty() && action == "status") return say(e + " 상태 확인 중", "Checking " + e);
    if (!e.empty() && action == "update") return say(e + " 업데이트 중", "Updating " + e);
    return std::string(name);
  }
  if (name == "chrome_history") return say("방문 기록 찾는 중", "Searching history");
  if (name == "chrome_computer") {
    // This is a substring match, so any action containing "click", such as "double_click", is
    // summarised as a click.
    if (action.find("click") != std::string_view::npos)
      return l.empty() ? say("누르는 중", "Clicking") : say("버튼 누름: " + l, "Clicked: " + l);
    if (action == "scroll" || action == "scroll_to") return say("스크롤", "Scrolling");
    if (action == "key" || action == "type") return say("키 입력", "Pressing keys");
    if (action == "hover") return say("마우스 올림", "Hovering");
    if (action == "wait") return say("기다리는 중", "Waiting");
    if (action == "screenshot") return say("화면 찍는 중", "Taking a screenshot");
    return say("화면 조작", "Using the page");
  }
  if (name == "chrome_keyboard") return say("키 입력", "Pressing keys");
  if (name == "chrome_navigate") {
    // A missing or empty url is read as a reload. Otherwise only the host (or the cut address) is
    // shown, through hostOf.
    std::string_view url = arg(args, "url");
    if (url.empty()) return say("페이지 새로 고치는 중", "Reloading the page");
    std::string h = hostOf(url);
    return say(h + " 여는 중", "Opening " + h);
  }
  if (name == "chrome_read_page") return say("페이지 살펴보는 중", "Looking over the page");
  if (name == "chrome_close_tabs") return say("탭 닫는 중", "Closing tabs");
  if (name == "chrome_screenshot") return say("화면 찍는 중", "Taking a screenshot");
  if (name == "chrome_switch_tab") return say("탭 옮기는 중", "Switching tabs");
  if (name == "chrome_upload_file") {
    const json::value* a = args.if_contains("attachments");
    // A missing or non-array attachments member counts as 0. The English form uses the singular
    // only for exactly 1, so 0 gives "Uploading 0 images".
    std::size_t n = (a && a->is_array()) ? a->get_array().size() : 0;
    if (say.ko) return "사진 " + std::to_string(n) + "장 올리는 중";
    return n == 1 ? std::string("Uploading 1 image") : "Uploading " + std::to_string(n) + " images";
  }
  if (name == "chrome_handle_dialog") return say("알림 창 처리", "Handling a dialog");
  if (name == "chrome_list_browsers") return say("브라우저 목록 보는 중", "Checking browsers");
  if (name == "chrome_click_element")
    return l.empty() ? say("누르는 중", "Clicking") : say("버튼 누름: " + l, "Clicked: " + l);
  if (name == "get_windows_and_tabs") return say("열린 탭 보는 중", "Checking open tabs");
  if (name == "chrome_fill_or_select")
    return l.empty() ? say("입력하는 중", "Filling in") : say("입력: " + l, "Filling in: " + l);
  if (name == "chrome_select_browser") {
    // The browser name gets the same trim and 40-character cut as the label.
    std::string b = cleaned(args, "browser");
    return b.empty() ? say("브라우저 고르는 중", "Picking a browser")
                     : say("브라우저 고름: " + b, "Switching to " + b);
  }
  if (name == "chrome_bookmark_search") return say("북마크 찾는 중", "Searching bookmarks");
  if (name == "chrome_get_web_content") return say("페이지 읽는 중", "Reading the page");
  return std::nullopt;
}

}  // namespace

namespace {

// Engines write addresses the way people type them, with Korean words or spaces in a search
// query or a brace in a path, and the browser opens them all the same. Such bytes are
// percent-encoded before the address is parsed, so the host is still found.
std::string escapeLoose(std::string_view s) {
  // A byte is kept only when it is printable ASCII outside the listed punctuation. Every other
  // byte, including each byte of a multi-byte UTF-8 character, becomes %XX with upper-case hex.
  // For example, a space becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = c > 0x20 && c < 0x7f &&
                std::string_view(R"("<>\^`{|})").find(char(c)) == std::string_view::npos;
    // A percent sign is kept only when two hex digits follow it. An existing escape such as "%2F"
    // passes untouched, while a lone "%" or "%zz" becomes "%25". The `i + 2 < s.size()` test keeps
    // both reads in range.
    if (c == '%') keep = i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: byte 0xEA gives "%EA".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A host no browser would go to: blanks, control characters or URL punctuation in it.
bool oddHost(std::string_view host) {
  // The host is checked after percent-decoding, so any byte may appear. Bytes above 0x7f pass this
  // test and are repaired later by `valid`.
  return std::ranges::any_of(host, [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f ||
           std::string_view(R"("%<>\^`{|})").find(ch) != std::string_view::npos;
  });
}

}  // namespace

std::string hostOf(std::string_view address) {
  const std::string escaped = escapeLoose(address);
  // A relative reference parses too, but only a result with an authority and a non-empty host is
  // used. "example.com/path", with no scheme and no leading "//", has no authority and falls
  // through to the cut address.
  auto u = boost::urls::parse_uri_reference(escaped);
  if (u && u->has_authority() && !u->encoded_host().empty()) {
    std::string host = u->host();  // percent-decoded, so any byte may come out
    if (!oddHost(host)) {
      if (u->has_port()) host += ":" + std::string(u->port());
      return valid(std::move(host));
    }
  }
  // The fallback shows the address as given, not the escaped form, held to 60 characters.
  return cut(address, 60);
}

std::optional<std::string> desktopSummary(std::string_view name, const json::object& args,
                                          bool korean, std::string_view label) {
  Say say{korean};
  std::string l(label);
  // The app name gets the same trim and 40-character cut as the label.
  std::string a = cleaned(args, "app");
  std::string_view action = base::trimUnicodeSpace(arg(args, "action"));
  // "<A> <korean>" / "<english> <A>" when the app is named, else the plain forms.
  auto withApp = [&](std::string_view ko, std::string_view en, std::string_view koPlain,
                     std::string_view enPlain) {
    // With no app, the plain forms are used. With an app, the Korean form puts the app first and
    // the English form puts it last, so launch with app "Notes" gives "Opening Notes".
    if (a.empty()) return say(koPlain, enPlain);
    return say(a + " " + std::string(ko), std::string(en) + " " + a);
  };
  // Actions are grouped into kinds. Any action not listed, including a missing one, gets the
  // general phrase.
  if (name == "desktop_act") {
    if (action == "type" || action == "clear" || action == "set_value")
      return l.empty() ? say("입력하는 중", "Filling in") : say("입력: " + l, "Filling in: " + l);
    if (action == "press") return say("키 입력", "Pressing keys");
    if (action == "check" || action == "uncheck" || action == "select" || action == "toggle")
      return l.empty() ? say("고르는 중", "Choosing") : say("고름: " + l, "Chose: " + l);
    if (action == "click" || action == "double_click")
      return l.empty() ? say("누르는 중", "Clicking") : say("버튼 누름: " + l, "Clicked: " + l);
    if (action == "expand") return say("펼치는 중", "Expanding");
    if (action == "collapse") return say("접는 중", "Collapsing");
    if (action == "scroll" || action == "scroll_to") return say("스크롤", "Scrolling");
    return say("앱 조작", "Using the app");
  }
  if (name == "desktop_app") {
    if (action == "launch") return withApp("여는 중", "Opening", "앱 여는 중", "Opening an app");
    if (action == "close") return withApp("닫는 중", "Closing", "앱 닫는 중", "Closing an app");
    if (action == "windows")
      return withApp("창 보는 중", "Checking windows of", "창 보는 중", "Checking windows");
    // Every action other than launch, close and windows, including a missing one, counts as
    // bringing the app forward.
    return withApp("앞으로 가져오는 중", "Bringing up", "앱 앞으로 가져오는 중",
                   "Bringing up an app");
  }
  if (name == "desktop_get") return say("확인하는 중", "Checking");
  if (name == "desktop_find") return withApp("에서 찾는 중", "Finding in", "찾는 중", "Finding");
  if (name == "desktop_list") {
    // A non-empty computer text (not trimmed) means the apps of that computer are listed. Without
    // one, the call lists computers.
    if (!arg(args, "computer").empty()) return say("열린 앱 보는 중", "Checking open apps");
    return say("컴퓨터 목록 보는 중", "Checking computers");
  }
  if (name == "desktop_wait") return say("기다리는 중", "Waiting");
  if (name == "desktop_snapshot")
    return withApp("읽는 중", "Reading", "창 읽는 중", "Reading the window");
  if (name == "desktop_screenshot")
    return withApp("화면 찍는 중", "Taking a picture of", "화면 찍는 중", "Taking a picture");
  return std::nullopt;
}

std::string toolSummary(std::string_view name, const json::object& args, std::string_view lang) {
  // Every value other than exactly "en" picks Korean, including an empty lang.
  Say say{lang != "en"};
  // The label is cleaned once here and shared by both summary tables.
  std::string label = cleaned(args, "label");
  // Browser names are tried first, then desktop names. A tool known to neither shows as its own
  // name.
  if (auto s = browserSummary(name, args, say, label)) return std::move(*s);
  if (auto s = desktopSummary(name, args, say.ko, label)) return std::move(*s);
  return std::string(name);
}

}  // namespace qb::agent
