// Placeholder until the service's notification switch lands with the run notifications.
#include "app/core/app.hpp"

namespace qb {

void App::gotQuickSettings(const link::in::QuickSettings&) {}

}  // namespace qb
