#pragma once
// What the app and the GTK module agree on across dlopen: the module exports one C function
// that builds the toolkit. Both sides come from the same build, so C++ types may cross it.

#include <memory>
#include <string>

#include "shell/toolkit.hpp"

namespace qb::shell {

inline constexpr const char* kShellFactoryName = "quorbelShellOpen";
inline constexpr const char* kShellModuleName = "quorbel-shell.so";

// Fills `out` and returns true, or fills `error` and returns false.
using ShellFactory = bool (*)(Events* events, std::unique_ptr<Toolkit>* out, std::string* error);

}  // namespace qb::shell
