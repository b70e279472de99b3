// Placeholders until the window's hello, devices and run notifications land.
#include "app/core/app.hpp"

namespace qb {

std::string App::windowHello() { return "{}"; }
void App::showComputer() {}
void App::raise() {}
std::string App::chatHead() { return "quorbel"; }
Status App::setChatHead(std::string_view) { return {}; }
void App::runEndNotice(const std::string&, std::string_view, std::string_view, const std::string&) {
}
bool App::runNoteClicked(std::string_view) { return false; }
std::string App::takeOpenChat() { return ""; }

}  // namespace qb
