#pragma once
// Zooming the window's content in fixed steps. The page is laid out for a minimum window size,
// so that minimum grows with the zoom, and a zoom is only applied when the grown window still
// fits the screen's work area.

#include <array>
#include <string>

#include "shell/toolkit.hpp"

namespace qb {

inline constexpr std::array<double, 6> kZoomLevels = {0.8, 0.9, 1.0, 1.1, 1.25, 1.5};

// The level nearest to `x` (on a tie the smaller one); 1 for anything but a finite positive
// number.
double zoomSnap(double x);
// One step from `x`: -1 down, +1 up (staying at the ends), 0 actual size.
double zoomStep(int step, double x);
// The largest level up to `x` whose minimum window fits the work area; zooms up to 1 are kept
// as they are, and so is `x` when the work area is unknown (a size below 1).
double zoomFit(int workWidth, int workHeight, double x);
// The minimum window size at zoom `z`.
shell::Size zoomMinSize(double z);
// New-window options for zoom `z`: the minimum size raised, the size at least that minimum.
shell::WindowOptions zoomWindowOptions(double z, shell::WindowOptions options);
// Applies `z` to an open window, reduced to what its screen fits; the zoom applied. Main thread.
double zoomOnWindow(shell::Window& window, double z);
// Grows a window the person has not maximised, minimised or made full screen to the minimum
// size of `z`.
void zoomGrowWindow(shell::Window& window, double z);
// The zoom as the page reads it: the shortest decimal text (`1.25`, `1`).
std::string zoomText(double z);

}  // namespace qb
