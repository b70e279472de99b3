// Placeholders until the window shell's preferences and zoom land.
#include "app/core/app.hpp"

namespace qb {

std::string App::theme() { return ""; }
Status App::setTheme(std::string_view) { return {}; }
double App::zoom() { return 1; }
double App::applyZoom(double z) { return z; }
Result<double> App::zoomBy(int) { return 1.0; }

}  // namespace qb
