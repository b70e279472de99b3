#pragma once
// Where the app keeps its files, per operating system.

#include <functional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace qb::appfiles {

using Getenv = std::function<std::string(std::string_view)>;

// The app folder.
std::string appDir(Os os, std::string_view home, const Getenv& getenv);
// The updater folder.
std::string dataDir(Os os, std::string_view home, const Getenv& getenv);
// On Linux an executable installed as `<root>/quorbel/app/quorbel-app` keeps using its own
// folder, whatever XDG_DATA_HOME says now; everywhere else this is AppDir.
std::string appDirFor(Os os, std::string_view home, const Getenv& getenv,
                      std::string_view executable);

}  // namespace qb::appfiles
