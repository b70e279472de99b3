// What becomes of the engine's answers, and the permission-prompt gate fed by them.

#include "desktop/call/finish.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "desktop/gates/names.hpp"
#include "desktop/gates/prompt.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;

// Builds a text item and leaves every other field at its default, so equality checks against items
// made here depend on those defaults being empty.
Content text(std::string t) { return Content{.type = "text", .text = std::move(t)}; }

// Wraps `data` in a successful answer envelope with command "x". ListAppsDropsBlockedApps checks
// that this command comes back unchanged, which shows that finish rewrites only the data member.
std::string envelope(std::string_view data) {
  return R"({"version":"1","ok":true,"command":"x","data":)" + std::string(data) + "}";
}

// Parses the first item's text and returns its "data" member. The at/as_object calls throw instead
// of yielding a default, so a missing item, a non-object answer or a missing data member fails the
// test loudly.
json::value dataOf(const CallResult& r) {
  return json::parse(r.content.at(0).text).as_object().at("data");
}

// Terminal commands are off, so terminal apps count as blocked too.
class Finish : public ::testing::Test {
 protected:
  // Filled in by finish through `env_.book`. Tests read the recorded windows, snapshots and prompt
  // snapshots here after a call.
  EngineBook book_;
  // PromptButtons points `book` at a fresh EngineBook for each case. The other tests share this
  // one book for the whole test.
  FinishEnv env_{.blocked = [](std::string_view n) { return blockedApp(n) || terminalApp(n); },
                 .book = &book_,
                 .os = Os::kDarwin};

  // Sends `data` as the only text item, wrapped in the envelope, as a non-error answer for `tool`.
  CallResult run(std::string_view tool, std::string_view data, const Request& req = {}) {
    return finish(tool, req, {text(envelope(data))}, false, env_);
  }
};

// The list is "t", a resource, an image and 60 numbered texts, 63 items in all. The resource is
// dropped and the cap is 50. If the cap were applied first, the last item kept would be "46".
// Index 49 holding "47" shows that filtering happens before the cap. The result is the same
// whether or not the answer is an error.
TEST_F(Finish, KeepsFiftyTextAndImageItemsWithTheirOwnFields) {
  std::vector<Content> items{
      Content{.type = "text", .text = "t", .data = "junk", .mimeType = "x"},
      Content{.type = "resource", .text = "r"},
      Content{.type = "image", .text = "junk", .data = "AAAA", .mimeType = "image/png"},
  };
  // Sixty numbered items make sure the cap of 50 is reached even after the resource item is
  // dropped.
  for (int i = 0; i < 60; ++i) items.push_back(text(std::to_string(i)));
  for (const bool isError : {false, true}) {
    const CallResult r = finish("desktop_get", {}, items, isError, env_);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.isError, isError);
    ASSERT_EQ(r.content.size(), 50U);
    EXPECT_EQ(r.content[0], (Content{.type = "text", .text = "t"}));
    EXPECT_EQ(r.content[1], (Content{.type = "image", .data = "AAAA", .mimeType = "image/png"}));
    EXPECT_EQ(r.content[49].text, "47");
  }
}

// Exactly kMaxResultBytes passes and one byte more is refused as engine_failed. A normal answer
// gets kOverCapMessage, while an error answer gets its own over-8MB message.
TEST_F(Finish, SizeCap) {
  struct Case {
    std::size_t bytes;
    bool isError;
    std::string error, message;
  };
  const Case cases[] = {
      {kMaxResultBytes, false, "", ""},
      {kMaxResultBytes + 1, false, "engine_failed", std::string(kOverCapMessage)},
      {kMaxResultBytes, true, "", ""},
      {kMaxResultBytes + 1, true, "engine_failed", "the result is over 8MB and was not sent"},
  };
  // The halves are bytes/2 and bytes-bytes/2. For an odd size the image gets the extra byte, so
  // the two items always add up to exactly c.bytes.
  for (const auto& c : cases) {
    // Half text, half image data: both count.
    std::vector<Content> items{
        text(std::string(c.bytes / 2, 'a')),
        Content{.type = "image", .data = std::string(c.bytes - c.bytes / 2, 'A')}};
    const CallResult r = finish("desktop_screenshot", {}, items, c.isError, env_);
    EXPECT_EQ(r.ok, c.error.empty()) << c.bytes;
    EXPECT_EQ(r.error, c.error) << c.bytes;
    EXPECT_EQ(r.message, c.message) << c.bytes;
  }
  // Items past the fiftieth are dropped before they are measured.
  std::vector<Content> items(50, text("x"));
  // The fifty one-byte items are far under the cap. This single item would push the total over it
  // if it were still counted.
  items.push_back(text(std::string(kMaxResultBytes, 'a')));
  EXPECT_TRUE(finish("desktop_find", {}, items, false, env_).ok);
}

// Finder is kept. The settings entry, the keychain entry, the terminal, the bare string entry and
// the item whose name is not a string are each judged on their own. Only the entry with a numeric
// name survives with Finder.
TEST_F(Finish, ListAppsDropsBlockedApps) {
  const CallResult r = run("desktop_list_apps", R"({"apps":[
      {"name":"Finder","bundle_id":"com.apple.finder","pid":1},
      {"name":"System Settings","bundle_id":"com.apple.systempreferences"},
      {"name":"Keys","bundle_id":"com.apple.keychainaccess"},
      {"name":"iTerm2"},
      "Quorbel",
      {"name":5,"bundle_id":"com.example.odd"}],"total":6})");
  ASSERT_TRUE(r.ok);
  // "total" stays 6: finish removes entries but does not recount.
  EXPECT_EQ(dataOf(r), json::parse(R"({"apps":[
      {"name":"Finder","bundle_id":"com.apple.finder","pid":1},
      {"name":5,"bundle_id":"com.example.odd"}],"total":6})"));
  EXPECT_EQ(json::parse(r.content[0].text).at("command"), "x");
}

// Both a bare list and an object's "windows" list are filtered. The whole answer is refused only
// when a non-empty list ends up empty. An empty list and an object without "windows" pass
// unchanged.
TEST_F(Finish, ListWindows) {
  struct Case {
    std::string name, data, want;  // want: the data passed on, or "blocked"
  };
  const Case cases[] = {
      {"a list", R"([{"id":"w1","app_name":"Finder"},{"id":"w2","app_name":"Terminal"}])",
       R"([{"id":"w1","app_name":"Finder"}])"},
      {"an object with windows",
       R"({"windows":[{"id":"w1","app_name":"Finder"},{"id":"w3","app_name":"Quorbel"}],"n":2})",
       R"({"windows":[{"id":"w1","app_name":"Finder"}],"n":2})"},
      {"every window blocked", R"({"windows":[{"id":"w2","app_name":"WindowsTerminal.exe"}]})",
       "blocked"},
      {"no windows at all", R"([])", "[]"},
      {"neither form", R"({"count":0})", R"({"count":0})"},
  };
  // All cases share book_, so the windows recorded in earlier cases are still there in later ones.
  for (const auto& c : cases) {
    const CallResult r = run("desktop_list_windows", c.data);
    if (c.want == "blocked") {
      EXPECT_EQ(r.error, "blocked_app") << c.name;
      EXPECT_EQ(r.message, "this app is blocked") << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(dataOf(r), json::parse(c.want)) << c.name;
  }
  // Blocked windows are remembered too, so their ids are known to belong to a blocked app.
  EXPECT_EQ(book_.windows.at("w1"), "Finder");
  // w2 was first recorded as "Terminal" and later as "WindowsTerminal.exe". The later answer
  // overwrites the earlier entry for the same id.
  EXPECT_EQ(book_.windows.at("w2"), "WindowsTerminal.exe");
  EXPECT_EQ(book_.windows.at("w3"), "Quorbel");
}

// Both the "app" and the "app_name" keys of an answer are checked against the blocked list.
TEST_F(Finish, AnswersNamingABlockedAppAreRefused) {
  for (const char* data : {R"({"app":"Keychain Access"})", R"({"app_name":"agent-desktop"})"}) {
    const CallResult r = run("desktop_snapshot", data);
    EXPECT_EQ(r.error, "blocked_app") << data;
  }
  EXPECT_TRUE(run("desktop_snapshot", R"({"app":"Finder","snapshot_id":"s"})").ok);
}

TEST_F(Finish, SnapshotsAreRememberedWithTheirApp) {
  Request req;
  req.app = "Finder";
  req.refApp = "Mail";
  run("desktop_snapshot", R"({"snapshot_id":"a","app":"Notes","app_name":"X"})", req);
  run("desktop_snapshot", R"({"snapshot_id":"b","app":" ","app_name":"Notes"})", req);
  run("desktop_find", R"({"snapshot_id":"c"})", req);
  req.app.clear();
  run("desktop_find", R"({"snapshot_id":"d"})", req);
  req.refApp.clear();
  run("desktop_find", R"({"snapshot_id":"e"})", req);
  EXPECT_EQ(book_.snaps,
            (std::map<std::string, std::string>{
                {"a", "Notes"}, {"b", "Notes"}, {"c", "Finder"}, {"d", "Mail"}, {"e", ""}}));
  // None of these apps is the prompt app and promptNote is off, so no snapshot is marked as a
  // prompt.
  EXPECT_TRUE(book_.promptSnaps.empty());
}

// finish is called directly so the text is not wrapped in an envelope. Plain text, a JSON array
// and an object whose data is a string all pass byte for byte, even for the tool whose answers are
// normally filtered.
TEST_F(Finish, UnreadableAnswersPassAsTheyAre) {
  for (const char* t : {"not json", "[1,2]", R"({"data":"x"})"}) {
    const CallResult r = finish("desktop_list_windows", {}, {text(t)}, false, env_);
    ASSERT_TRUE(r.ok) << t;
    EXPECT_EQ(r.content[0].text, t);
  }
}

// Only PERM_DENIED on Windows becomes a refusal. Every other case passes the content through with
// ok and isError both set. In every case r.code carries the engine's code, which is empty when the
// text is not JSON.
TEST(EngineFailure, ByCodeAndSystem) {
  struct Case {
    std::string code;
    Os os;
    bool ok;
    std::string error, message;
  };
  const Case cases[] = {
      {"PERM_DENIED", Os::kWindows, false, "perm_denied", std::string(kPermDeniedWindowsMessage)},
      {"PERM_DENIED", Os::kDarwin, true, "", ""},
      {"PERM_DENIED", Os::kLinux, true, "", ""},
      {"APP_NOT_FOUND", Os::kWindows, true, "", ""},
      {"", Os::kWindows, true, "", ""},
  };
  for (const auto& c : cases) {
    // An empty code stands for a non-JSON answer, from which no code can be read.
    const std::string t =
        c.code.empty() ? "plain text" : R"({"ok":false,"error":{"code":")" + c.code + R"("}})";
    const CallResult r = engineFailure("desktop_click", {text(t)}, c.os);
    EXPECT_EQ(r.ok, c.ok) << c.code;
    // isError matches ok here: a failure that is passed through is flagged as an error, while the
    // perm_denied refusal is not.
    EXPECT_EQ(r.isError, c.ok) << c.code;
    EXPECT_EQ(r.error, c.error) << c.code;
    EXPECT_EQ(r.message, c.message) << c.code;
    EXPECT_EQ(r.code, c.code) << c.code;
    if (c.ok) {
      EXPECT_EQ(r.content.at(0).text, t);
    }
    // engineCode reads the same code that engineFailure puts in r.code, "" included.
    EXPECT_EQ(engineCode({text(t)}), c.code);
  }
}

// A macOS permission prompt as a snapshot shows it.
std::string promptTree(std::string_view buttons, std::string_view extra = "") {
  // Builds an answer from the prompt app: application, then a window named "prompt", then a static
  // text followed by `buttons`. `extra` is spliced in just before "tree", so it must end with a
  // comma.
  return R"({"snapshot_id":"p","app":"UserNotificationCenter",)" + std::string(extra) +
         R"("tree":{"role":"application","children":[{"role":"window","name":"prompt",
         "children":[{"role":"statictext","name":"Quorbel wants access"},)" +
         std::string(buttons) + "]}]}}";
}

// A request carrying only the ref_id argument, as a click on a control would.
Request clickOn(std::string_view ref) {
  Request req;
  req.args["ref_id"] = ref;
  return req;
}

// Looks up the tool's spec and dereferences it, so `tool` must be a name that findTool knows.
CallResult gate(EngineBook& book, std::string_view tool, const Request& req, bool note = false) {
  return grantGate(book, tool, req, note, *findTool(tool));
}

// A click passes only on a refusing button, or on the only button when its title is not a grant.
// The snapshot must also be of the whole app, complete, untruncated and have the button inside a
// window or dialog. Any root, truncation flag, non-bool "complete", children_count without
// children, second button or unknown ref makes it fail.
TEST_F(Finish, PromptButtons) {
  struct Case {
    std::string name, data, ref;
    Request snapReq;
    bool pass;
  };
  // A snapshot requested with a root covers only part of the tree, so the gate cannot know the
  // button is alone.
  Request withRoot;
  withRoot.args["root"] = "@q:e1";
  // The refusing title uses a typographic apostrophe and ellipsis, which normTitle folds to "don't
  // allow".
  const std::string two =
      R"({"role":"button","name":"Don’t Allow…","ref_id":"@p:e1"},
         {"role":"button","name":"Allow","ref_id":"@p:e2"})";
  const std::string ok = R"({"role":"button","name":"OK","ref_id":"@p:e1"})";
  const Case cases[] = {
      {"lone OK", promptTree(ok), "@p:e1", {}, true},
      {"lone OK, root given", promptTree(ok), "@p:e1", withRoot, false},
      {"lone OK, truncated", promptTree(ok, R"("truncated":true,)"), "@p:e1", {}, false},
      {"lone OK, incomplete", promptTree(ok, R"("complete":false,)"), "@p:e1", {}, false},
      {"lone OK, complete of the wrong type",
       promptTree(ok, R"("complete":"yes",)"),
       "@p:e1",
       {},
       false},
      {"lone OK beside a cut subtree",
       promptTree(ok + R"(,{"role":"group","children_count":3})"),
       "@p:e1",
       {},
       false},
      {"lone OK beside a truncated node",
       promptTree(ok + R"(,{"role":"group","subtree_truncated":true})"),
       "@p:e1",
       {},
       false},
      {"lone Allow",
       promptTree(R"({"role":"button","name":"Allow","ref_id":"@p:e1"})"),
       "@p:e1",
       {},
       false},
      {"Don't Allow with an ellipsis", promptTree(two), "@p:e1", {}, true},
      {"Allow beside it", promptTree(two), "@p:e2", {}, false},
      {"a ref the snapshot did not show", promptTree(two), "@p:e9", {}, false},
      {"OK beside another button",
       promptTree(ok + R"(,{"role":"button","name":"More"})"),
       "@p:e1",
       {},
       false},
      {"a checkbox is no lone button",
       promptTree(R"({"role":"checkbox","name":"OK","ref_id":"@p:e1"})"),
       "@p:e1",
       {},
       false},
      {"lone button outside any dialog",
       R"({"snapshot_id":"p","app":"UserNotificationCenter","tree":{"role":"group",
         "children":[{"role":"button","name":"OK","ref_id":"@p:e1"}]}})",
       "@p:e1",
       {},
       false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh book, so a prompt snapshot recorded in one case cannot decide the
    // next.
    EngineBook fresh;
    env_.book = &fresh;
    ASSERT_TRUE(run("desktop_snapshot", c.data, c.snapReq).ok) << c.name;
    // Every case, failing ones included, is recorded as a prompt snapshot. The pass or fail
    // therefore comes from the gate's look at the recorded tree.
    EXPECT_TRUE(fresh.promptSnaps.contains("p")) << c.name;
    const CallResult r = gate(fresh, "desktop_click", clickOn(c.ref));
    // An empty result means the gate let the call through. Anything else is the refusal itself.
    EXPECT_EQ(r.empty(), c.pass) << c.name;
    if (!c.pass) {
      EXPECT_EQ(r.error, "grant_blocked") << c.name;
      EXPECT_EQ(r.message, kGrantBlockedMessage) << c.name;
    }
  }
}

// The find answer carries no app, so the request's bundle-id form of the prompt app is what marks
// it. Matches from find never count as a lone button: OK is refused, while "Not now" passes
// because its title refuses.
TEST_F(Finish, PromptControlsFoundByFindAreNeverLone) {
  Request req;
  req.app = "com.apple.UserNotificationCenter";
  ASSERT_TRUE(run("desktop_find", R"({"snapshot_id":"f","matches":[
      {"ref_id":"@f:e1","role":"button","name":"OK"},
      {"ref_id":"@f:e2","role":"button","name":"Not now"}]})",
                  req)
                  .ok);
  EXPECT_FALSE(gate(book_, "desktop_click", clickOn("@f:e1")).empty());
  EXPECT_TRUE(gate(book_, "desktop_click", clickOn("@f:e2")).empty());
}

// With promptNote set, a snapshot from any app is recorded as a prompt. A lone Allow inside a
// "dialog" role is then refused.
TEST_F(Finish, APromptNoteRecordsWhateverTheAppIsCalled) {
  env_.promptNote = true;
  ASSERT_TRUE(run("desktop_snapshot", R"({"snapshot_id":"n","app":"Finder","tree":{"role":"dialog",
      "children":[{"role":"button","name":"Allow","ref_id":"@n:e1"}]}})")
                  .ok);
  EXPECT_TRUE(book_.promptSnaps.contains("n"));
  EXPECT_FALSE(gate(book_, "desktop_click", clickOn("@n:e1")).empty());
}

// The book is seeded directly, so snapshot "p" belongs to the prompt app but is absent from
// promptSnaps.
TEST_F(Finish, PromptGateByTool) {
  book_.windows["pw"] = "UserNotificationCenter";
  book_.windows["fw"] = "Finder";
  book_.snaps["p"] = "UserNotificationCenter";
  book_.snaps["s"] = "Finder";
  // Builds a request with app and window id, adding ref_id only when it is non-empty.
  const auto with = [](std::string app, std::string window, std::string ref = "") {
    Request r;
    r.app = std::move(app);
    r.windowId = std::move(window);
    if (!ref.empty()) r.args["ref_id"] = ref;
    return r;
  };
  struct Case {
    std::string name, tool;
    Request req;
    bool note, pass;
  };
  // Keys, focus, launch and point clicks aimed at the prompt app or its window are refused, and so
  // is anything sent with the prompt note. Reads, scrolls and window lists pass. A click on a
  // control from "p" is refused because that snapshot's tree was never recorded.
  const Case cases[] = {
      {"keys to a prompt", "desktop_press", with("UserNotificationCenter", ""), false, false},
      {"keys to another app", "desktop_press", with("Finder", ""), false, true},
      {"paste with the prompt note", "desktop_paste", with("Finder", ""), true, false},
      {"focusing a prompt window", "desktop_focus_window", with("Finder", "pw"), false, false},
      {"focusing another window", "desktop_focus_window", with("Finder", "fw"), false, true},
      {"launching the prompt app", "desktop_launch", with("com.apple.usernotificationcenter", ""),
       false, false},
      {"a point in a prompt window", "desktop_mouse_click", with("Finder", "pw"), false, false},
      {"a point in another window", "desktop_mouse_click", with("Finder", "fw"), false, true},
      {"hovering a prompt", "desktop_hover", with("", "", "@s:e1"), true, false},
      {"reading a prompt control", "desktop_get", with("", "", "@p:e1"), false, true},
      {"scrolling a prompt", "desktop_scroll", with("", "", "@p:e1"), false, true},
      {"clicking an unrecorded prompt control", "desktop_click", with("", "", "@p:e1"), false,
       false},
      {"clicking in another app", "desktop_click", with("", "", "@s:e1"), false, true},
      {"listing a prompt's windows", "desktop_list_windows", with("UserNotificationCenter", ""),
       false, true},
  };
  for (const auto& c : cases) {
    // book_ is not changed by the gate between cases, so each case sees the same seeded windows
    // and snapshots.
    const CallResult r = gate(book_, c.tool, c.req, c.note);
    EXPECT_EQ(r.empty(), c.pass) << c.name;
    if (!c.pass) {
      EXPECT_EQ(r.error, "grant_blocked") << c.name;
    }
  }
}

}  // namespace
}  // namespace qb::desktop
