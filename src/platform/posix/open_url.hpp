#pragma once
// Opening a page in the person's default browser.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::platform::posix {

// Linux and others: starts `xdg-open <url>` (found on `pathList`, a PATH value) and does not
// wait for it; macOS: runs `/usr/bin/open <url>` and waits. The child gets `env` as its whole
// environment and `home` (or /) as its folder. An error means the browser could not be asked,
// so the caller shows the URL instead.
//
// The opener is started detached (a session of its own, only descriptors 0..2, no keeper):
// the browser it launches belongs to the person, not to the app, and must outlive both the
// opener and the app. Every other child of the app is ended with its whole tree.
Status openUrl(Os os, const std::string& home, std::string_view pathList,
               std::vector<std::string> env, const std::string& url);

// Starts `program args` so that it outlives this process: detached, standard streams on
// /dev/null, `env` as its whole environment, `dir` as its folder. Waits only for the start.
// `what` names it in errors.
Status startDetached(std::vector<std::string> env, const std::string& dir,
                     const std::string& program, const std::vector<std::string>& args,
                     std::string_view what);

}  // namespace qb::platform::posix
