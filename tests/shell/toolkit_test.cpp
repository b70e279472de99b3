// The GTK toolkit as the app gets it: the carried module, unpacked and loaded, on the desktop
// that tests/support/desktop-world starts around this binary.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "shell/assets.hpp"
#include "shell/open_gtk.hpp"
#include "support/desktop_rig.hpp"
#include "support/eventually.hpp"

namespace qb::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed time since t in milliseconds, kept as a double so the [measure] lines can print
// fractions.
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One folder for the whole binary: the module is loaded once, from one place.
const std::string& appDir() {
  // mkdtemp fills in the XXXXXX of tmpl in place and creates the folder. The static lambda runs
  // only on the first call, so every toolkit this binary opens unpacks into the same folder.
  static const std::string kDir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-shell-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return kDir;
}

// An unset variable reads as an empty string, the same answer a Getenv lookup gives for a missing
// name.
std::string env(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// Events that tell the test everything, each as "<kind>:<detail>".
Events heardBy(const std::shared_ptr<test::Heard>& heard) {
  // Every callback holds its own copy of the shared_ptr, so the Heard log lives as long as any
  // callback the toolkit keeps. Lines are later matched by exact text; for example, a tray click
  // on "quit" becomes "tray:quit".
  Events e;
  e.started = [heard] { heard->add("started"); };
  e.trayAction = [heard](std::string_view a) { heard->add("tray:" + std::string(a)); };
  e.noteClicked = [heard](std::string_view id) { heard->add("note:" + std::string(id)); };
  e.windowClosed = [heard] { heard->add("closed"); };
  e.log = [heard](std::string_view line) { heard->add("log:" + std::string(line)); };
  return e;
}

// A failed open is recorded as a non-fatal failure with the error text and yields nullptr, so each
// caller's ASSERT_TRUE(tk) then stops that test.
std::unique_ptr<Toolkit> openToolkit(Events events) {
  auto tk = openGtk(appDir(), env, shellPayload(), std::move(events));
  if (!tk) ADD_FAILURE() << tk.error().text();
  return tk ? std::move(*tk) : nullptr;
}

// The desktop's GTK settings, read once when GTK starts: a dark theme by its name.
class DarkDesktop : public ::testing::Environment {
 public:
  // Runs once before any test, so the settings file exists before the first toolkit starts GTK.
  // That is what lets the first test expect systemDark() to be true.
  void SetUp() override {
    const std::filesystem::path dir = env("XDG_CONFIG_HOME") + "/gtk-3.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.ini") << "[Settings]\ngtk-theme-name=Adwaita-dark\n";
  }
};
// Registering through a namespace-scope initializer adds the environment before the tests run;
// googletest owns the object and deletes it.
const auto* const kDarkDesktop = ::testing::AddGlobalTestEnvironment(new DarkDesktop);

// quit() called before run() must not leave run() waiting. run() still returns true, and the
// started event is already logged, so a 0ms wait finds it. A second run() returns false.
TEST(GtkToolkit, QuitBeforeRunStillStartsAndEnds) {
  auto heard = std::make_shared<test::Heard>();
  const auto began = Clock::now();
  auto tk = openToolkit(heardBy(heard));
  ASSERT_TRUE(tk);
  std::printf("[measure] first open (unpack, load, GTK start): %.1f ms\n", msSince(began));
  EXPECT_TRUE(tk->systemDark());
  tk->quit();
  ASSERT_TRUE(tk->run());
  EXPECT_TRUE(heard->wait("started", 0ms));
  EXPECT_FALSE(tk->run()) << "a toolkit runs once";
}

TEST(GtkToolkit, TrayRegistersShowsTheMenuAndReportsClicks) {
  // The watcher is started before the toolkit is opened, and the test stops at once if it cannot
  // start.
  auto watcher = test::TrayWatcher::start();
  ASSERT_TRUE(watcher) << watcher.error().text();
  auto heard = std::make_shared<test::Heard>();
  const auto began = Clock::now();
  auto tk = openToolkit(heardBy(heard));
  ASSERT_TRUE(tk);

  using K = MenuItem::Kind;
  // Menu items are given as kind, action, text, enabled, checked. The action is what a click
  // reports, so "quit" arrives as "tray:quit". The first label and the Dashboard action are
  // disabled.
  Tray tray{.tooltip = "Quorbel",
            .menu = {{K::kLabel, "", "Offline", false, false},
                     {K::kSeparator, "", "", true, false},
                     {K::kAction, "open", "Open Quorbel", true, false},
                     {K::kCheck, "desktop", "Computer control", true, true},
                     {K::kAction, "dashboard", "Dashboard", false, false},
                     {K::kSeparator, "", "", true, false},
                     {K::kAction, "quit", "Quit", true, false}},
            .dot = false};

  // Toolkit calls go through onMain, while the watcher is queried directly from the test thread.
  // setTray returns before the item is registered, hence the 10 s wait.
  test::driveToolkit(*tk, [&] {
    test::onMain(*tk, [&] { tk->setTray(tray); });
    auto item = watcher->waitRegistered(10s);
    ASSERT_TRUE(item) << item.error().text();
    std::printf("[measure] toolkit open to tray registered: %.1f ms\n", msSince(began));

    auto props = watcher->props();
    ASSERT_TRUE(props) << props.error().text();
    std::map<std::string, std::string> p(props->begin(), props->end());
    EXPECT_EQ(p["Id"], "quorbel");
    EXPECT_EQ(p["Title"], "Quorbel");
    EXPECT_EQ(p["IconName"], "quorbel");
    // Both icons must sit in IconThemePath: the plain one now, and quorbel-dot once the dot is set
    // later in this test.
    EXPECT_TRUE(std::filesystem::is_regular_file(p["IconThemePath"] + "/quorbel.svg"));
    EXPECT_TRUE(std::filesystem::is_regular_file(p["IconThemePath"] + "/quorbel-dot.svg"));

    struct Want {
      std::string type;
      bool enabled;
      std::string toggle;
      std::string state;
      std::string label;
    };
    // One row per menu item, in menu order. The label shows as a disabled standard row, separators
    // stay enabled, and the check item carries toggle type checkmark with state "1" for checked.
    const std::vector<Want> want{
        {"standard", false, "", "", "Offline"},
        {"separator", true, "", "", ""},
        {"standard", true, "", "", "Open Quorbel"},
        {"standard", true, "checkmark", "1", "Computer control"},
        {"standard", false, "", "", "Dashboard"},
        {"separator", true, "", "", ""},
        {"standard", true, "", "", "Quit"},
    };
    auto rows = watcher->menu();
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const test::TrayRow& r = (*rows)[i];
      EXPECT_EQ(r.type, want[i].type);
      EXPECT_EQ(r.enabled, want[i].enabled);
      EXPECT_TRUE(r.visible);
      EXPECT_EQ(r.toggleType, want[i].toggle);
      EXPECT_EQ(r.toggleState, want[i].state);
      EXPECT_EQ(r.label, want[i].label);
    }

    // Each click reaches the app as the item's action; the icon's as `activate`.
    ASSERT_TRUE(watcher->click((*rows)[6].id));
    EXPECT_TRUE(heard->wait("tray:quit"));
    ASSERT_TRUE(watcher->click((*rows)[3].id));
    EXPECT_TRUE(heard->wait("tray:desktop"));
    ASSERT_TRUE(watcher->clickIcon());
    EXPECT_TRUE(heard->wait("tray:activate"));
    ASSERT_TRUE(watcher->click((*rows)[2].id));
    EXPECT_TRUE(heard->wait("tray:open"));
    std::vector<std::string> actions;
    for (const auto& h : heard->all()) {
      if (h.starts_with("tray:")) actions.push_back(h);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"tray:quit", "tray:desktop", "tray:activate",
                                                 "tray:open"}));

    // A new tray replaces the menu and the icon.
    tray.dot = true;
    tray.menu[0].text = "Set up computer control";
    tray.menu[3].checked = false;
    test::onMain(*tk, [&] { tk->setTray(tray); });
    EXPECT_TRUE(test::within(5s, [&] {
      auto now = watcher->props();
      if (!now) return false;
      for (const auto& [k, v] : *now) {
        if (k == "IconName") return v == "quorbel-dot";
      }
      return false;
    }));
    // Row 0 must carry the new text, and row 3's toggleState must turn to "0" once checked is
    // false.
    EXPECT_TRUE(test::within(5s, [&] {
      auto now = watcher->menu();
      return now && now->size() == want.size() && (*now)[0].label == "Set up computer control" &&
             (*now)[3].toggleState == "0";
    }));
    // Setting the check state while rebuilding is not a click.
    EXPECT_EQ(std::ranges::count(heard->all(), std::string("tray:desktop")), 1);
  });
}

// The page the window test loads: it exercises the bridge and reports back through it.
constexpr const char* kTestPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" crossorigin src="/assets/mod.js"></script>
<script>
const q = window.quorbel;
const report = (t) => q.call('Report', t);
(async () => {
  const r = await q.call('Echo', 'hi', 3, {a: [1]});
  await report('echo:' + JSON.stringify(r));
  try { await q.call('Fail'); await report('fail:resolved'); }
  catch (e) { await report('fail:' + e.message); }
  const h = window.webkit.messageHandlers.quorbel;
  h.postMessage('{{');
  h.postMessage(42);
  h.postMessage(JSON.stringify({id: 1.5, method: 'Echo', args: []}));
  h.postMessage(JSON.stringify({id: 900, method: 'Echo', args: 'not a list'}));
  h.postMessage(JSON.stringify([1, 2]));
  const n = 50;
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await q.call('Echo', i);
  await report('trip:' + ((performance.now() - t0) / n).toFixed(3));
  q.on('ping', (arg) => report('event:' + arg));
  q.on('paint', (c) => { document.body.style.background = c; });
  q.on('leave', () => { window.open('https://example.com/w'); location.href = 'https://example.com/'; });
  console.error('page said', 'boom');
  await report('ready');
})();
</script></head><body></body></html>)";

// Built pages load their code as modules and fetch their data, both from the page's origin.
constexpr const char* kTestModule = R"(
const r = await fetch('/assets/data.json');
const data = await r.json();
await window.quorbel.call('Report', 'module:' + data.n);
)";

TEST(GtkToolkit, WindowServesThePageAndCarriesTheBridge) {
  auto heard = std::make_shared<test::Heard>();
  Events events = heardBy(heard);
  // Every requested path is logged before it is answered. Only the page, its module and its data
  // exist; any other path gets nullopt.
  events.asset = [heard](std::string_view path) -> std::optional<Asset> {
    heard->add("asset:" + std::string(path));
    if (path == "/index.html") return Asset{kTestPage, "text/html"};
    if (path == "/assets/mod.js") return Asset{kTestModule, "text/javascript"};
    if (path == "/assets/data.json") return Asset{R"({"n":7})", "application/json"};
    return std::nullopt;
  };
  std::atomic<int> echoes = 0;
  // Echo returns its args array as value.got. Fail answers ok:false, so the page sees "nope" as
  // e.message. Report logs its args as received. echoes counts the Echo calls that reached the
  // app: one for 'hi' plus fifty from the timing loop makes 51. So none of the five raw
  // postMessage calls may arrive, including the two that name Echo.
  events.call = [heard, &echoes](std::string_view method, std::string_view args) -> std::string {
    if (method == "Echo") {
      ++echoes;
      return R"({"ok":true,"value":{"got":)" + std::string(args) + "}}";
    }
    if (method == "Fail") return R"({"ok":false,"error":"nope"})";
    if (method == "Report") heard->add("report:" + std::string(args));
    return R"({"ok":true,"value":null})";
  };
  auto tk = openToolkit(std::move(events));
  ASSERT_TRUE(tk);

  test::driveToolkit(*tk, [&] {
    const auto began = Clock::now();
    // The window is created and shown on the main thread, then handed back to the test thread. Its
    // url "/" makes the page ask the asset callback for /index.html.
    std::unique_ptr<Window> win = test::onMain(*tk, [&] {
      auto w = tk->openWindow({.name = "main",
                               .title = "Quorbel",
                               .width = 1000,
                               .height = 700,
                               .minWidth = 720,
                               .minHeight = 520,
                               .url = "/",
                               .background = {8, 9, 10, 255}});
      w->show();
      return w;
    });
    ASSERT_TRUE(heard->wait("asset:/index.html"));
    // "ready" is the page's last report, sent after every other check and the timing loop, so the
    // earlier reports can then be looked up with a 0ms wait. The module report runs on its own, so
    // its wait keeps the default timeout.
    ASSERT_TRUE(heard->wait("report:[\"ready\"]", 20s)) << testing::PrintToString(heard->all());
    std::printf("[measure] window open to page bridge ready: %.1f ms\n", msSince(began));
    auto trip = heard->wait("report:[\"trip:");
    ASSERT_TRUE(trip);
    std::printf("[measure] bridge round trip (page to app and back): %s ms\n",
                trip->substr(15, trip->size() - 17).c_str());

    // Echo's args arrive as a JSON array of the call's arguments, so value.got is
    // ["hi",3,{"a":[1]}]. The page stringifies it and Report wraps it again as a JSON string,
    // which escapes the quotes.
    EXPECT_TRUE(heard->wait(R"(report:["echo:{\"got\":[\"hi\",3,{\"a\":[1]}]}"])", 0ms));
    EXPECT_TRUE(heard->wait(R"(report:["fail:nope"])", 0ms));
    // console.error's arguments reach the log event joined by a space, after a "page: " prefix.
    EXPECT_TRUE(heard->wait("log:page: page said boom", 0ms));
    EXPECT_TRUE(heard->wait(R"(report:["module:7"])"));
    // Broken messages reach neither the app nor an answer, and the page keeps working.
    EXPECT_EQ(echoes.load(), 51);

    // The quotes and the newline must survive the trip into the page and come back through Report
    // unchanged.
    test::onMain(*tk, [&] { win->emit("ping", "pong \"q\"\n"); });
    EXPECT_TRUE(heard->wait(R"(report:["event:pong \"q\"\n"])"));

    // The window manager grants focus asynchronously, so focus is polled for up to 5 s, with each
    // check made on the main thread.
    EXPECT_TRUE(
        test::within(5s, [&] { return test::onMain(*tk, [&] { return win->focused(); }); }));
    test::onMain(*tk, [&] {
      EXPECT_FALSE(win->minimized());
      EXPECT_FALSE(win->maximized());
      EXPECT_EQ(win->size(), (Size{1000, 700}));
      // The work area is the whole 1280 by 800 screen, whose middle is the pixel 640, 400 read
      // below.
      EXPECT_EQ(win->workArea(), (Size{1280, 800}));
      win->setZoom(1.25);
    });
    // The middle of the screen is inside the window wherever the window manager put it.
    std::string pixel;
    // Polls the screen pixel for up to 5 s. pixel keeps the last reading, as "R G B", or the error
    // text, so a failure shows what was seen.
    auto middleBecomes = [&](const std::string& want) {
      return test::within(5s, [&] {
        auto p = test::screenPixel(640, 400);
        pixel = p ? *p : p.error().text();
        return pixel == want;
      });
    };
    // The window and the page show the background asked for: the page draws none of its own.
    EXPECT_TRUE(middleBecomes("8 9 10")) << pixel;
    // The page's own drawing shows too (an empty window would still show the background).
    test::onMain(*tk, [&] { win->emit("paint", "#c80000"); });
    // #c80000 is red 200, green 0, blue 0.
    EXPECT_TRUE(middleBecomes("200 0 0")) << pixel;

    // The page stays where it is: no navigation away, no new windows.
    test::onMain(*tk, [&] { win->emit("leave", ""); });
    // The leave handler calls window.open and then sets location.href. Only the location change is
    // logged as refused, and the ping after it proves the same page still answers.
    EXPECT_TRUE(heard->wait("log:page navigation refused: https://example.com/"));
    test::onMain(*tk, [&] { win->emit("ping", "still here"); });
    EXPECT_TRUE(heard->wait(R"(report:["event:still here"])"));

    // After close, the closed event must arrive, the window must no longer report focus and an
    // emit must be ignored. The Window object is released on the main thread.
    test::onMain(*tk, [&] { win->close(); });
    EXPECT_TRUE(heard->wait("closed"));
    test::onMain(*tk, [&] {
      EXPECT_FALSE(win->focused());
      win->emit("ping", "after close");  // a closed window ignores it
      win.reset();
    });
  });
}

// Floods the bridge while every call thread is stuck: the overflow is refused at once, the page
// still reaches the main thread, and everything queued completes once the calls come free.
constexpr const char* kFloodPage = R"(<!doctype html><html><head><script>
const q = window.quorbel;
let busy = 0, done = 0;
for (let i = 0; i < 400; i++) {
  q.call('Block').then(() => { if (++done === 400 - busy) q.call('Report', 'done:' + done); },
                       (e) => { if (e.message === 'busy') busy++;
                                if (busy === 400 - 4 - 256) console.error('busy:' + busy); });
}
</script></head><body></body></html>)";

// The page fires 400 Block calls at once. The test expects exactly 4 of them running in the app
// and 256 more held, so 400 − 4 − 256 = 140 are refused with "busy" and the page logs busy:140.
// Once released, all 260 running and held calls resolve, and the page reports done:260.
TEST(GtkToolkit, TheBridgeStaysBoundedWhenCallsStall) {
  auto heard = std::make_shared<test::Heard>();
  Events events = heardBy(heard);
  events.asset = [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{kFloodPage, "text/html"};
    return std::nullopt;
  };
  std::mutex mu;
  std::condition_variable freed;
  bool release = false;
  std::atomic<int> blocked = 0;
  // Block counts itself in blocked, then waits on freed until release is set. mu, freed, release
  // and blocked are declared before tk, so they outlive the toolkit that holds this callback.
  events.call = [&](std::string_view method, std::string_view args) -> std::string {
    if (method == "Block") {
      ++blocked;
      std::unique_lock lock(mu);
      freed.wait(lock, [&] { return release; });
    }
    if (method == "Report") heard->add("report:" + std::string(args));
    return R"({"ok":true,"value":null})";
  };
  auto tk = openToolkit(std::move(events));
  ASSERT_TRUE(tk);
  test::driveToolkit(*tk, [&] {
    std::unique_ptr<Window> win = test::onMain(*tk, [&] {
      auto w = tk->openWindow({.title = "flood", .width = 300, .height = 200, .url = "/"});
      w->show();
      return w;
    });
    EXPECT_TRUE(heard->wait("log:page: busy:140", 20s)) << testing::PrintToString(heard->all());
    // Exactly 4 calls got into the callback; the rest were held or refused.
    EXPECT_EQ(blocked.load(), 4);
    {
      // release is set under mu, the same mutex the waiters check their predicate under, so no
      // waiter can miss it between checking and sleeping.
      std::lock_guard lock(mu);
      release = true;
    }
    freed.notify_all();
    EXPECT_TRUE(heard->wait(R"(report:["done:260"])", 20s));
    test::onMain(*tk, [&] { win.reset(); });
  });
}

// The asset callback comes from windowFS, so the page is the app's own. The call answer carries a
// version and a theme, but the test checks only that Hello was asked for with empty args.
TEST(GtkToolkit, ThePlaceholderPageAsksForHello) {
  auto heard = std::make_shared<test::Heard>();
  Events events = heardBy(heard);
  events.asset = windowFS("");
  events.call = [heard](std::string_view method, std::string_view args) -> std::string {
    heard->add("call:" + std::string(method) + std::string(args));
    return R"({"ok":true,"value":{"version":"1.9.50","theme":"dark"}})";
  };
  auto tk = openToolkit(std::move(events));
  ASSERT_TRUE(tk);
  test::driveToolkit(*tk, [&] {
    std::unique_ptr<Window> win = test::onMain(*tk, [&] {
      auto w = tk->openWindow({.title = "Quorbel", .width = 400, .height = 300, .url = "/"});
      w->show();
      return w;
    });
    EXPECT_TRUE(heard->wait("call:Hello[]", 20s)) << testing::PrintToString(heard->all());
    test::onMain(*tk, [&] { win.reset(); });
    // No log line may start with log:page. That rules out both console output from the page and
    // refused navigations, whose lines share that prefix.
    for (const auto& h : heard->all()) EXPECT_FALSE(h.starts_with("log:page")) << h;
  });
}

// The text mixes non-ASCII characters, a newline and a tab. A helper program from the build's
// fakes folder reads the clipboard while the toolkit runs and must print exactly these bytes.
TEST(GtkToolkit, CopiedTextIsOnTheClipboard) {
  auto tk = openToolkit(Events{});
  ASSERT_TRUE(tk);
  const std::string text = "키 #1\n\tline two";
  test::driveToolkit(*tk, [&] {
    test::onMain(*tk, [&] { tk->copyText(text); });
    auto pasted = test::output(std::string(QB_TEST_BINARY_DIR) + "/fakes/clip-text", {});
    ASSERT_TRUE(pasted) << pasted.error().text();
    EXPECT_EQ(*pasted, text);
  });
}

TEST(GtkToolkit, NotificationsReachTheDaemonAndReportClicks) {
  auto heard = std::make_shared<test::Heard>();
  auto tk = openToolkit(heardBy(heard));
  ASSERT_TRUE(tk);
  test::driveToolkit(*tk, [&] {
    // notesOn must report notifications as available before one is sent. The notification's first
    // field, run-7, is the id that comes back in the click event.
    EXPECT_TRUE(test::onMain(*tk, [&] { return tk->notesOn(); }));
    auto sent = test::onMain(*tk, [&] {
      return tk->notify({"run-7", "Run finished", "All good"});
    });
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(test::within(5s, [] {
      auto n = test::output("/usr/bin/dunstctl", {"count", "displayed"});
      return n && n->starts_with("1");
    }));
    // dunstctl invokes the action of the displayed notification, which must come back to the app
    // as note:run-7.
    auto acted = test::output("/usr/bin/dunstctl", {"action", "0"});
    ASSERT_TRUE(acted) << acted.error().text();
    EXPECT_TRUE(heard->wait("note:run-7"));

    (void)test::output("/usr/bin/dunstctl", {"close-all"});
    // After close-all, the notification is looked for in dunst's history for up to 5 s. The
    // history must hold the summary, the body, the app name quorbel-notifications and a path
    // ending in /quorbel.svg.
    std::string history;
    EXPECT_TRUE(test::within(5s, [&] {
      auto h = test::output("/usr/bin/dunstctl", {"history"});
      history = h ? *h : "";
      return history.find("Run finished") != std::string::npos;
    })) << history;
    EXPECT_NE(history.find("All good"), std::string::npos);
    EXPECT_NE(history.find("quorbel-notifications"), std::string::npos);
    EXPECT_NE(history.find("/quorbel.svg"), std::string::npos) << "the app's icon";
  });
}

}  // namespace
}  // namespace qb::shell
