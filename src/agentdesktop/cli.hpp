#pragma once
// The engine's command line: the one-shot commands and `mcp`.

namespace qb::agentdesktop {

int runCli(int argc, char** argv);

}  // namespace qb::agentdesktop
