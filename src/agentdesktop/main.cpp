/*
 * Program entry; all parsing and exit codes come from runCli.
 */
#include "agentdesktop/cli.hpp"

int main(int argc, char** argv) { return qb::agentdesktop::runCli(argc, argv); }
