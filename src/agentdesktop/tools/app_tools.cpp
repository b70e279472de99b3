#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

std::span<const ToolDef> appTools() { return {}; }

}  // namespace qb::agentdesktop
