#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

std::span<const ToolDef> treeTools() { return {}; }

}  // namespace qb::agentdesktop
