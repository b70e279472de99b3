/*
 * Picks, steps and fits zoom levels from kZoomLevels, sizes windows for a zoom, and carries the
 * app's zoom between the preferences file, the open window and the page. zoomSnap and zoomStep
 * move a raw value onto a level. zoomFit lowers a level until its minimum window fits the work
 * area, and zoomOnWindow applies the result to a live window. App::zoomBy runs one step at a time
 * under zoomMu, applies it through the zoomWin hook, saves what was applied and tells the page
 * through emitWin, always calling hooks outside mu.
 */
#include "app/window/zoom.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <mutex>
#include <ranges>

#include "app/core/app.hpp"
#include "app/window/prefs_read.hpp"
#include "app/window/window_options.hpp"

namespace qb {
namespace {

// Levels are compared with this margin so that a value read back from a file, or computed as
// 720 × 1.1, lands on the level it means.
constexpr double kZoomEps = 0.000001;
// Two distances this close are a tie.
constexpr double kTieEps = 1e-9;

bool usable(double x) { return std::isfinite(x) && x > 0; }

int minSide(int base, double z) {
  // Rounds up so the side never falls below base × z, while kZoomEps keeps a product a hair above
  // a whole number, such as 720 × 1.1, at 792 rather than 793.
  return static_cast<int>(std::ceil(static_cast<double>(base) * z - kZoomEps));
}

}  // namespace

double zoomSnap(double x) {
  if (!usable(x)) return 1;
  double best = kZoomLevels.front();
  double bestDist = std::abs(x - best);
  for (double level : kZoomLevels) {
    const double dist = std::abs(x - level);
    // A later level wins only when it is clearly nearer, so on a tie the earlier, smaller level
    // stays: 0.95 snaps to 0.9.
    if (dist < bestDist - kTieEps) {
      best = level;
      bestDist = dist;
    }
  }
  return best;
}

double zoomStep(int step, double x) {
  if (step == 0) return 1;
  if (!usable(x)) x = 1;
  if (step < 0) {
    // Downward means the last level clearly below x, or the smallest level when there is none: 1.0
    // goes to 0.9, and 0.85 goes to 0.8.
    double out = kZoomLevels.front();
    for (double level : kZoomLevels) {
      if (level < x - kZoomEps) out = level;
    }
    return out;
  }
  for (double level : kZoomLevels) {
    // Upward means the first level clearly above x, so 1.1000000001 read back from a file steps to
    // 1.25, not to 1.1 again.
    if (level > x + kZoomEps) return level;
  }
  return kZoomLevels.back();
}

shell::Size zoomMinSize(double z) {
  return {minSide(kWindowMinWidth, z), minSide(kWindowMinHeight, z)};
}

double zoomFit(int workWidth, int workHeight, double x) {
  // Zooms at or below 1 need no check, and an unknown work area leaves x unchanged.
  if (workWidth < 1 || workHeight < 1 || x <= 1 + kZoomEps) return x;
  for (double level : kZoomLevels | std::views::reverse) {
    // Levels are tried from the largest down, skipping those above x or below 1, and the first
    // that fits wins: 1.5 on a small screen may come out as 1.25.
    if (level > x + kZoomEps || level < 1 - kZoomEps) continue;
    const shell::Size min = zoomMinSize(level);
    if (min.width <= workWidth && min.height <= workHeight) return level;
  }
  return 1;
}

shell::WindowOptions zoomWindowOptions(double z, shell::WindowOptions options) {
  const shell::Size min = zoomMinSize(z);
  options.minWidth = min.width;
  options.minHeight = min.height;
  options.width = std::max(options.width, min.width);
  options.height = std::max(options.height, min.height);
  return options;
}

double zoomOnWindow(shell::Window& window, double z) {
  // A window without a known work area gets z unreduced.
  if (auto area = window.workArea()) z = zoomFit(area->width, area->height, z);
  window.setMinSize(zoomMinSize(z));
  zoomGrowWindow(window, z);
  window.setZoom(z);
  return z;
}

void zoomGrowWindow(shell::Window& window, double z) {
  if (window.maximized() || window.minimized()) return;
  const shell::Size now = window.size();
  const shell::Size min = zoomMinSize(z);
  const shell::Size grown{std::max(now.width, min.width), std::max(now.height, min.height)};
  // Each side only grows, and a window already large enough is not resized.
  if (grown != now) window.resize(grown);
}

std::string zoomText(double z) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), z);
  if (ec != std::errc()) return "1";
  return {buf.data(), end};
}

double App::zoom() {
  const boost::json::object prefs = readWindowPrefs(windowFile());
  const auto* stored = prefs.if_contains("zoom");
  // A missing, non-numeric, unconvertible or zero stored zoom means actual size; any other value
  // is snapped to a level.
  if (!stored || !stored->is_number()) return 1;
  boost::system::error_code ec;
  const double z = stored->to_number<double>(ec);
  if (ec || z == 0) return 1;
  return zoomSnap(z);
}

double App::applyZoom(double z) {
  std::function<double(double)> onWindow;
  {
    std::lock_guard lock(mu);
    // The hook is copied under mu and called after the lock is released.
    onWindow = zoomWin;
  }
  if (onWindow) z = onWindow(z);
  std::lock_guard lock(mu);
  // zoomAt holds the zoom actually applied, which can be lower than the one asked for.
  zoomAt = z;
  return z;
}

Result<double> App::zoomBy(int step) {
  if (step < -1 || step > 1) return fail("모르는 확대 방향");
  // zoomMu orders whole steps, so two quick steps cannot both start from the same zoomAt.
  std::lock_guard order(zoomMu);
  double current = 0;
  {
    std::lock_guard lock(mu);
    current = zoomAt;
  }
  // A zoomAt of 0 means nothing has been applied yet, so the stored preference is the starting
  // point.
  if (current == 0) current = zoom();
  const double applied = applyZoom(zoomStep(step, current));
  // What is kept is what the screen allowed, so the next start does not ask for more again.
  const Status saved = saveWindow("zoom", applied);
  std::function<void(std::string_view, std::string_view)> emit;
  {
    std::lock_guard lock(mu);
    emit = emitWin;
  }
  if (emit) emit("zoom", zoomText(applied));
  // The page is told the new zoom even when saving failed; the error is returned only after that.
  if (!saved) return fail(saved.error());
  return applied;
}

}  // namespace qb
