// Placeholders until the quick-automation and space panes land.
#include "app/core/app.hpp"

namespace qb {

bool App::quickWatch() { return false; }
bool App::quickSend(std::string_view) { return false; }
void App::unwatchQuick() {}
void App::quickIdle() {}
bool App::spaceWatch(bool) { return false; }
bool App::spaceSendRaw(std::string_view) { return false; }
std::string App::spaceShot(std::string_view) { return R"({"ok":false,"error":"failed"})"; }
void App::unwatchSpace() {}

}  // namespace qb
