#pragma once
// Whether the `app` a caller named is a given running app. People and models name apps by
// what they see ("Mousepad"), by the desktop entry id ("org.xfce.mousepad") or by the program
// ("mousepad"); any of them matches, ignoring case and a ".desktop" ending.

#include <string>
#include <string_view>

namespace qb::agentdesktop {

struct AppIdentity {
  std::string name;      // shown name
  std::string bundleId;  // desktop entry id without ".desktop", or the window class
  std::string exe;       // program file name (/proc/<pid>/comm or exe base name)
};

std::string normAppName(std::string_view name);
bool appMatches(std::string_view query, const AppIdentity& app);

}  // namespace qb::agentdesktop
