#include "agentdesktop/cli.hpp"

namespace qb::agentdesktop {
int runCli(int /*argc*/, char** /*argv*/) { return 2; }
}  // namespace qb::agentdesktop
