#pragma once
// The command-line front of the executable: one function per command, each returning the
// process exit code.

#include <string>
#include <vector>

#include "app/core/deps.hpp"

namespace qb {

inline constexpr std::string_view kUsage =
    "사용: quorbel-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
    "      quorbel-app terminal on|off";

// Drops every argument beginning with `-psn_` (added by some launchers), keeping the order.
std::vector<std::string> cleanArgs(std::vector<std::string> args);

int dispatch(const Context& ctx, Deps& d, const std::vector<std::string>& args);

int setup(const Context& ctx, Deps& d);
int pairAndStart(const Context& ctx, Deps& d);
int installAndStart(Deps& d);
int runApp(const Context& ctx, Deps& d, bool afterUpdate);
int status(Deps& d);
// Asks the running app to end and waits (bounded) until its lock is free; 1 when it is still
// running then.
int stop(const Context& ctx, Deps& d);
// True once no app holds the lock.
bool stopRunning(const Context& ctx, Deps& d);
int uninstall(const Context& ctx, Deps& d);

// This build is newer than the copy installed in `appDir`.
bool newerThanInstalled(const Deps& d, const std::string& appDir);
bool newerThan(std::string_view installedVersion);

// Pairs this computer with the service (the pairing flow); an error tells why not.
Status pair(const Context& ctx, Deps& d);

}  // namespace qb
