#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

std::span<const ToolDef> actionTools() { return {}; }

}  // namespace qb::agentdesktop
