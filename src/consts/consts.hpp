#pragma once
// Built-in settings of this build.
#include <functional>
#include <string>

#include "consts/settings.hpp"

namespace qb::consts {

// The service's API base URL. Only development builds let QUORBEL_API_URL override it, so
// tests can point the app at a service of their own; release builds ignore the variable.
std::string apiBase(const std::function<std::string(const std::string&)>& getenv);

}  // namespace qb::consts
