#pragma once
// Where the app keeps its files, per operating system.

#include <functional>
#include <string>
#include <string_view>

namespace qb::state {

using Getenv = std::function<std::string(std::string_view)>;

// The app folder.
std::string AppDir(std::string_view os, std::string_view home, const Getenv& getenv);
// The updater folder.
std::string DataDir(std::string_view os, std::string_view home, const Getenv& getenv);
// On Linux an executable installed as `<root>/quorbel/app/quorbel-app` keeps using its own
// folder, whatever XDG_DATA_HOME says now; everywhere else this is AppDir.
std::string AppDirFor(std::string_view os, std::string_view home, const Getenv& getenv,
                      std::string_view executable);

}  // namespace qb::state
