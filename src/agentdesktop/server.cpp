#include "agentdesktop/server.hpp"

namespace qb::agentdesktop {
int serveMcp(EngineConfig /*config*/, int /*inFd*/, int /*outFd*/) { return 1; }
}  // namespace qb::agentdesktop
