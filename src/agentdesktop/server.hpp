#pragma once
// The engine's MCP side: JSON-RPC 2.0, one object per line, over the standard streams.

#include <span>

#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"

namespace qb::agentdesktop {

// Every tool the engine serves, listed ones first.
std::span<const ToolDef> listedTools();
const ToolDef* findTool(std::string_view name);

// Serves requests read from `inFd`, answering on `outFd`, until the input ends. Tool calls run
// on a worker thread, one at a time; pings are answered at once, even while a call runs.
int serveMcp(EngineConfig config, int inFd, int outFd);

}  // namespace qb::agentdesktop
