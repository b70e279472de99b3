#include "agentdesktop/tool.hpp"

namespace qb::agentdesktop {

std::span<const ToolDef> windowTools() { return {}; }

}  // namespace qb::agentdesktop
