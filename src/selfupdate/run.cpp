/*
 * Adapts a Runner into the Exec and Out callables that Self uses to run programs. Both count a
 * start failure and an unsuccessful exit alike through failure, and prefix the message with the
 * program's file name on the host OS. execWith asks for standard error too and appends the trimmed
 * combined output; outWith returns standard output untouched.
 */
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "platform/look_path.hpp"
#include "selfupdate/self.hpp"

namespace qb::selfupdate {
namespace {

// The failure of a run, or nothing when it ended well.
std::optional<std::string> failure(const Result<platform::Ran>& ran) {
  if (!ran) return ran.error().text();
  if (!ran->status.success()) return ran->status.describe();
  return std::nullopt;
}

}  // namespace

Exec execWith(Runner run) {
  return [run = std::move(run)](const std::string& program,
                                const std::vector<std::string>& args) -> Status {
    // true asks the runner to capture standard error with the output, so the failure text shows
    // what the program complained about.
    auto ran = run(program, args, true);
    auto why = failure(ran);
    if (!why) return {};
    // When the program never started there is no output, so an empty string is appended.
    const std::string_view output = ran ? base::trimUnicodeSpace(ran->output) : "";
    return fail(std::string(platform::baseName(platform::kHostOs, program)) + ": " + *why + " " +
                std::string(output));
  };
}

Out outWith(Runner run) {
  return [run = std::move(run)](const std::string& program,
                                const std::vector<std::string>& args) -> Result<std::string> {
    auto ran = run(program, args, false);
    if (auto why = failure(ran))
      return fail(std::string(platform::baseName(platform::kHostOs, program)) + ": " + *why);
    return std::move(ran->output);
  };
}

}  // namespace qb::selfupdate
