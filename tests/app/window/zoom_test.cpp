/*
 * Pins down the zoom rules. A value is snapped to a fixed ladder of levels from 0.8 to 1.5, moved
 * one level at a time, and lowered to the largest level whose scaled minimum window (720×520 at 1)
 * fits the work area. The window helpers apply a level to a window without shrinking what the
 * person chose. The App tests cover reading the stored zoom from app/window.json, zoomBy stepping
 * from the applied value, the hook that may lower it, and what is then stored and emitted.
 */
#include "app/window/zoom.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/core/app_core.hpp"
#include "support/fake_toolkit.hpp"

namespace qb {
namespace {

// NaN and infinity check that non-finite input falls back to actual size 1 rather than to a level
// at either end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Zoom, SnapPicksTheNearestLevelAndTheSmallerOnATie) {
  struct Case {
    double x, want;
  };
  // The ladder implied here is 0.8, 0.9, 1, 1.1, 1.25, 1.5. 1.175 lies midway between 1.1 and 1.25
  // and goes to 1.1. Positive values outside the ladder clamp to its ends (0.1 to 0.8, 9 to 1.5),
  // while zero, negatives, NaN and infinity give 1.
  const Case cases[] = {
      {1.2, 1.25}, {1.05, 1.0}, {1.175, 1.1}, {0.85, 0.8}, {0.1, 0.8}, {9, 1.5},
      {1.5, 1.5},  {0, 1},      {-1, 1},      {kNaN, 1},   {kInf, 1},  {1.3749, 1.25},
  };
  for (const Case& c : cases) EXPECT_EQ(zoomSnap(c.x), c.want) << c.x;
}

TEST(Zoom, StepMovesOneLevelAndStopsAtTheEnds) {
  struct Case {
    int step;
    double x, want;
  };
  // Step 0 resets to 1 from anywhere. A value between levels moves to the next level in the step's
  // direction, so 1.2 goes up to 1.25 and down to 1.1. Invalid input counts as 1 before stepping,
  // so NaN with +1 gives 1.1 and -3 with -1 gives 0.9.
  const Case cases[] = {
      {+1, 1.5, 1.5},
      {-1, 0.8, 0.8},
      {0, 1.5, 1},
      {0, 0.8, 1},
      {+1, 1.0, 1.1},
      {-1, 1.0, 0.9},
      {+1, 1.1, 1.25},
      {-1, 1.25, 1.1},
      {+1, 1.2, 1.25},
      {-1, 1.2, 1.1},
      {+1, 1.0000005, 1.1},  // a value read back a hair
                             // above a level is still that
                             // level
      {-1, 0.9999995, 0.9},
      {+1, kNaN, 1.1},
      {-1, -3, 0.9},
      {+1, 0, 1.1},
  };
  for (const Case& c : cases) EXPECT_EQ(zoomStep(c.step, c.x), c.want) << c.step << " " << c.x;
}

TEST(Zoom, FitKeepsTheLargestLevelWhoseMinimumWindowFits) {
  struct Case {
    int w, h;
    double x, want;
  };
  // A level fits when both sides of its minimum are at most the work area, inclusive: 792×572
  // keeps 1.1 and 791×572 drops it to 1. Only levels above 1 are lowered, and never below 1. A
  // zero side means the area is unknown and the zoom is left as asked.
  const Case cases[] = {
      {1000, 700, 1.5, 1.25},  // 900 × 650 fits, 1080 × 780 does not
      {1080, 780, 1.5, 1.5},  {1079, 780, 1.5, 1.25}, {1000, 700, 1.25, 1.25},
      {700, 500, 1.5, 1},    // nothing above 1 fits: actual size
      {700, 500, 0.8, 0.8},  // below 1 is never reduced
      {0, 700, 1.5, 1.5},    // no known work area
      {1000, 0, 1.5, 1.5},    {792, 572, 1.1, 1.1},   {791, 572, 1.1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(zoomFit(c.w, c.h, c.x), c.want) << c.w << "×" << c.h;
}

TEST(Zoom, MinimumSizeDoesNotRoundAFloatingPointHairUp) {
  struct Case {
    double z;
    shell::Size want;
  };
  // Each side is 720×520 times the level, and the expected values are those exact products, so a
  // floating-point hair above a whole number must not be rounded up to the next pixel.
  const Case cases[] = {
      {1, {720, 520}},    {1.1, {792, 572}}, {1.25, {900, 650}},
      {1.5, {1080, 780}}, {0.8, {576, 416}}, {0.9, {648, 468}},
  };
  for (const Case& c : cases) EXPECT_EQ(zoomMinSize(c.z), c.want) << c.z;
}

TEST(Zoom, WindowOptionsRaiseMinimumAndSize) {
  shell::WindowOptions small{.width = 800, .height = 600, .minWidth = 720, .minHeight = 520};
  // At 1.5 the minimum 1080×780 exceeds both the minimum and the size in small, so both are raised
  // to it.
  const auto out = zoomWindowOptions(1.5, small);
  EXPECT_EQ((shell::Size{out.minWidth, out.minHeight}), (shell::Size{1080, 780}));
  EXPECT_EQ((shell::Size{out.width, out.height}), (shell::Size{1080, 780}));
  // At 0.8 the minimum falls to 576×416, but the 800×600 size is kept, because size is only
  // raised, never lowered.
  const auto kept = zoomWindowOptions(0.8, small);
  EXPECT_EQ((shell::Size{kept.width, kept.height}), (shell::Size{800, 600}));
  EXPECT_EQ((shell::Size{kept.minWidth, kept.minHeight}), (shell::Size{576, 416}));
}

TEST(Zoom, TextIsTheShortestDecimal) {
  EXPECT_EQ(zoomText(1.25), "1.25");
  EXPECT_EQ(zoomText(1), "1");
  EXPECT_EQ(zoomText(1.1), "1.1");
  EXPECT_EQ(zoomText(0.8), "0.8");
}

// A window on its own, apart from any toolkit loop: the calls come from this thread.
struct LoneWindow {
  // The test keeps its own pointers to shell and state, so it can seed size, flags and work area
  // before a call and read them back after it.
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  std::shared_ptr<test::FakeWindowState> state = std::make_shared<test::FakeWindowState>();
  // window is declared last so that it is constructed after shell and state, which it is built
  // from; members initialise in declaration order.
  test::FakeWindow window{shell, state};
};

TEST(Zoom, GrowingKeepsWhatThePersonChose) {
  struct Case {
    std::string name;
    shell::Size size;
    bool maximized, minimized;
    double z;
    shell::Size want;
  };
  // Each side is raised on its own to the minimum for z and never lowered, so 1200×520 at 1.25
  // becomes 1200×650. A maximised or minimised window keeps its size.
  const Case cases[] = {
      {"normal grows", {720, 520}, false, false, 1.1, {792, 572}},
      {"larger stays", {1200, 900}, false, false, 1.1, {1200, 900}},
      {"one side grows", {1200, 520}, false, false, 1.25, {1200, 650}},
      {"maximised stays", {720, 520}, true, false, 1.5, {720, 520}},
      {"minimised stays", {720, 520}, false, true, 1.5, {720, 520}},
  };
  for (const Case& c : cases) {
    LoneWindow w;
    w.state->size = c.size;
    w.state->maximized = c.maximized;
    w.state->minimized = c.minimized;
    zoomGrowWindow(w.window, c.z);
    EXPECT_EQ(w.state->size, c.want) << c.name;
  }
}

TEST(Zoom, OnWindowFitsTheScreenThenAppliesEverything) {
  LoneWindow w;
  w.state->size = {960, 680};
  w.state->workArea = shell::Size{1000, 700};
  // 1.5 needs 1080×780, which the 1000×700 work area cannot hold, so 1.25 is applied instead. Its
  // 900×650 minimum is set, and the 960×680 size, already larger, stays.
  EXPECT_EQ(zoomOnWindow(w.window, 1.5), 1.25);
  EXPECT_EQ(w.state->zoom, 1.25);
  EXPECT_EQ(w.state->minSize, (shell::Size{900, 650}));
  EXPECT_EQ(w.state->size, (shell::Size{960, 680}));

  LoneWindow unknown;
  unknown.state->size = {960, 680};
  // With no work area no fit is done, so 1.5 is applied and the window grows to its minimum.
  EXPECT_EQ(zoomOnWindow(unknown.window, 1.5), 1.5);
  EXPECT_EQ(unknown.state->size, (shell::Size{1080, 780}));
}

class AppZoom : public test::AppCore {};

TEST_F(AppZoom, StoredZoomIsSnappedAndAnythingElseIsActualSize) {
  struct Case {
    std::string file;
    double want;
  };
  // Numbers are snapped, 1.2 to 1.25 and 2 to 1.5. Zero, negatives, a quoted number, a missing
  // key, a non-object and unparsable text all read as 1.
  const Case cases[] = {
      {R"({"zoom":1.2})", 1.25}, {R"({"zoom":1.05})", 1},
      {R"({"zoom":0})", 1},      {R"({"zoom":-2})", 1},
      {R"({"zoom":"1.5"})", 1},  {R"({"zoom":1.5})", 1.5},
      {R"({"zoom":2})", 1.5},    {R"({"theme":"dark"})", 1},
      {"not json", 1},           {"[1.5]", 1},
  };
  App& app = make();
  // zoom() reflects each later write to the file without a new App being made.
  EXPECT_EQ(app.zoom(), 1);  // no file
  for (const Case& c : cases) {
    write("app/window.json", c.file);
    EXPECT_EQ(app.zoom(), c.want) << c.file;
  }
}

TEST_F(AppZoom, ZoomByStepsFromTheAppliedZoomAndStoresIt) {
  write("app/window.json", R"({"zoom":1.1,"head":"codex"})");
  App& app = make();
  std::vector<std::pair<std::string, std::string>> events;
  app.emitWin = [&](std::string_view name, std::string_view arg) {
    events.emplace_back(name, arg);
  };

  auto in = app.zoomBy(+1);  // nothing applied yet: from the stored 1.1
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, 1.25);
  // zoomAt holds the value just applied, and the stored value read back matches it.
  EXPECT_EQ(app.zoomAt, 1.25);
  EXPECT_EQ(app.zoom(), 1.25);
  // Step 0 resets to 1. Like the step before it, it emits a "zoom" event carrying zoomText's form
  // of the value.
  ASSERT_TRUE(app.zoomBy(0));
  EXPECT_EQ(app.zoom(), 1);
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, std::string>>{{"zoom", "1.25"}, {"zoom", "1"}}));
  // Storing rewrites the zoom and leaves other keys such as "head" in place.
  EXPECT_NE(read("app/window.json").find(R"("head":"codex")"), std::string::npos);
}

TEST_F(AppZoom, AnUnknownStepChangesNothing) {
  write("app/window.json", R"({"zoom":1.1})");
  App& app = make();
  bool emitted = false;
  app.emitWin = [&](std::string_view, std::string_view) { emitted = true; };
  // Steps other than -1, 0 and +1 fail with an error and leave the file, zoomAt and the events
  // untouched.
  for (int step : {2, -2, 100}) {
    auto r = app.zoomBy(step);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "모르는 확대 방향");
  }
  EXPECT_EQ(read("app/window.json"), R"({"zoom":1.1})");
  EXPECT_EQ(app.zoomAt, 0);
  EXPECT_FALSE(emitted);
}

TEST_F(AppZoom, TheWindowsHookDecidesWhatIsAppliedAndStored) {
  write("app/window.json", R"({"zoom":1.25})");
  App& app = make();
  std::vector<double> asked;
  // When zoomWin is set, it receives the level zoomBy asks for and returns the level actually
  // applied. That return value is what zoomBy yields, stores and records in zoomAt.
  app.zoomWin = [&](double z) {
    asked.push_back(z);
    return zoomFit(1000, 700, z);  // the screen of the edge case: 1.5 does not fit
  };
  auto r = app.zoomBy(+1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1.25);
  EXPECT_EQ(asked, std::vector<double>{1.5});
  EXPECT_EQ(app.zoom(), 1.25);
  EXPECT_EQ(app.zoomAt, 1.25);
}

}  // namespace
}  // namespace qb
