// The wording of a system program's failure, shared by every registration step so a log line
// always names the program, what it was asked and what it answered.

#include <string>
#include <utility>

#include "base/strings.hpp"
#include "base/text.hpp"
#include "platform/look_path.hpp"
#include "schedule/scheduler.hpp"

namespace qb::schedule {
namespace {

constexpr std::size_t kOutputMax = 300;

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

Exec execWith(Runner run) {
  return [run = std::move(run)](const std::string& program,
                                const std::vector<std::string>& args) -> Status {
    auto ran = run(program, args);
    if (ran && ran->status.success()) return {};
    const std::string failure = ran ? ran->status.describe() : ran.error().text();
    const std::string_view output =
        ran ? base::cutBytes(base::trimUnicodeSpace(ran->output), kOutputMax) : std::string_view();
    return fail(std::string(platform::baseName(platform::kHostOs, program)) + " " + joined(args) +
                ": " + failure + " " + std::string(output));
  };
}

}  // namespace qb::schedule
