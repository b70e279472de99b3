#pragma once
// Opening a page in the person's default browser.

#include <string>

#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb {

// Linux and others: starts `xdg-open <url>` (found on `path`, a PATH value) and does not wait
// for it; macOS: runs `/usr/bin/open <url>` and waits. The child gets `env` as its whole
// environment and `home` (or /) as its folder. An error means the browser could not be asked,
// so the caller shows the URL instead.
Status openURL(std::string_view os, const std::string& home, std::string_view path, std::vector<std::string> env,
               const std::string& url);

}  // namespace qb
