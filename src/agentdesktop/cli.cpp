/*
 * Parses the command line and runs one subcommand: session start or end, cursor-overlay,
 * permissions, version, help, or mcp. mcp hands stdin and a duplicate of stdout to the MCP server.
 * One-shot commands print a single JSON envelope on stdout and exit 0 on success or 1 on failure.
 * Usage mistakes also print the usage text to stderr and exit 2. Each command parses its own
 * options with parseOptions and rejects the first word it does not know.
 */
#include "agentdesktop/cli.hpp"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/server.hpp"
#include "agentdesktop/sessions.hpp"
#include "agentdesktop/version.hpp"
#include "agentdesktop/world.hpp"

namespace qb::agentdesktop {

namespace json = boost::json;

namespace {

constexpr std::string_view kUsage =
    "usage: agent-desktop <command>\n"
    "  mcp [--headed]                          serve MCP on stdin/stdout\n"
    "  session start [--cursor] [--no-trace]   open a session, print its id\n"
    "  session end --session <id>              end a session\n"
    "  cursor-overlay enable|disable --session <id> [--fill #rrggbb] [--rim #rrggbb] [--accent "
    "#rrggbb]\n"
    "  permissions [--guide]                   what this desktop lets the engine do\n"
    "  --version\n"
    "Environment: AGENT_DESKTOP_HOME (state folder), AGENT_DESKTOP_SESSION (session id).\n";

// An unset variable reads as empty, so callers treat unset and empty alike.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The state folder: AGENT_DESKTOP_HOME, else the XDG state folder.
std::filesystem::path homeFolder() {
  // AGENT_DESKTOP_HOME wins. Otherwise an absolute XDG_STATE_HOME is used, then HOME plus
  // .local/state; the result is empty when none of these is set.
  std::string home = envOr("AGENT_DESKTOP_HOME");
  if (home.empty()) {
    const std::string state = envOr("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/') {
      home = state + "/agent-desktop";
    } else if (const std::string user = envOr("HOME"); !user.empty()) {
      home = user + "/.local/state/agent-desktop";
    }
  }
  if (home.empty()) return {};
  std::error_code ec;
  auto abs = std::filesystem::absolute(home, ec);
  // If the path cannot be made absolute, it is returned as it was given.
  return ec ? std::filesystem::path(home) : abs;
}

int answer(std::string_view command, const Outcome& outcome) {
  std::cout << envelopeText(command, outcome) << '\n' << std::flush;
  // The exit code follows the outcome: 0 for an answer, 1 for a failure.
  return outcome ? 0 : 1;
}

int usage(std::string_view command, std::string message) {
  std::cerr << message << '\n' << kUsage;
  // A usage mistake still prints an INVALID_ARGS envelope on stdout for whoever reads it. The
  // returned exit code is 2, not answer's 1.
  answer(command, std::unexpected(fail(kInvalidArgs, std::move(message))));
  return 2;
}

// Options of the form --name value, and bare --flags.
struct Options {
  std::vector<std::string_view> flags;
  std::vector<std::pair<std::string_view, std::string_view>> values;
  std::string unknown;

  bool flag(std::string_view f) const { return std::ranges::find(flags, f) != flags.end(); }
  std::string_view value(std::string_view name) const {
    for (const auto& [k, v] : values) {
      if (k == name) return v;
    }
    return {};
  }
};

// A valued option takes the next word; as the last word it has no value and is recorded as unknown
// (e.g. "session end --session"). Only the first unrecognised word is kept, and value() returns
// the first of repeated options.
Options parseOptions(std::span<char*> args, std::initializer_list<std::string_view> valued,
                     std::initializer_list<std::string_view> bare) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (std::ranges::find(valued, a) != valued.end() && i + 1 < args.size()) {
      o.values.emplace_back(a, args[++i]);
    } else if (std::ranges::find(bare, a) != bare.end()) {
      o.flags.push_back(a);
    } else if (o.unknown.empty()) {
      o.unknown = a;
    }
  }
  return o;
}

// Empty means the option was not given and is accepted. Otherwise it must be exactly '#' plus six
// hex digits, e.g. "#1a2B3c".
bool colour(std::string_view c) {
  if (c.empty()) return true;
  if (c.size() != 7 || c[0] != '#') return false;
  return c.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

int sessionCommand(std::span<char*> args) {
  if (args.empty()) return usage("session", "session needs start or end");
  const std::string_view sub = args[0];
  const auto home = homeFolder();
  if (sub == "start") {
    // --trace is accepted but changes nothing: tracing is on unless --no-trace is given.
    const Options o = parseOptions(args.subspan(1), {}, {"--cursor", "--no-trace", "--trace"});
    if (!o.unknown.empty())
      return usage("session start", "session start does not take " + o.unknown);
    auto id = startSession(home, {.cursor = o.flag("--cursor"), .trace = !o.flag("--no-trace")});
    // A failure to start is reported as INTERNAL; a failure to end is reported as INVALID_ARGS.
    if (!id) return answer("session start", std::unexpected(fail(kInternal, id.error().text())));
    return answer("session start", Answer{json::object{{"session_id", *id}}, {}});
  }
  if (sub == "end") {
    const Options o = parseOptions(args.subspan(1), {"--session"}, {});
    if (!o.unknown.empty()) return usage("session end", "session end does not take " + o.unknown);
    const std::string_view id = o.value("--session");
    if (id.empty()) return usage("session end", "session end needs --session <id>");
    if (auto ended = endSession(home, id); !ended) {
      return answer("session end", std::unexpected(fail(kInvalidArgs, ended.error().text())));
    }
    return answer("session end", Answer{json::object{{"session_id", id}, {"ended", true}}, {}});
  }
  return usage("session", "unknown session command " + std::string(sub));
}

int overlayCommand(std::span<char*> args) {
  if (args.empty() ||
      (std::string_view(args[0]) != "enable" && std::string_view(args[0]) != "disable")) {
    return usage("cursor-overlay", "cursor-overlay needs enable or disable");
  }
  const bool enable = std::string_view(args[0]) == "enable";
  const Options o = parseOptions(args.subspan(1), {"--session", "--fill", "--rim", "--accent"}, {});
  if (!o.unknown.empty())
    return usage("cursor-overlay", "cursor-overlay does not take " + o.unknown);
  const std::string_view id = o.value("--session");
  if (id.empty()) return usage("cursor-overlay", "cursor-overlay needs --session <id>");
  // All three colours are checked before anything is stored, so a bad one changes nothing.
  for (const char* name : {"--fill", "--rim", "--accent"}) {
    if (!colour(o.value(name)))
      return usage("cursor-overlay", std::string(name) + " takes a colour as #rrggbb");
  }
  // Colours that were not given are passed on as empty strings.
  if (auto set = setOverlay(homeFolder(), id, enable, o.value("--fill"), o.value("--rim"),
                            o.value("--accent"));
      !set) {
    return answer("cursor-overlay", std::unexpected(fail(kInvalidArgs, set.error().text())));
  }
  // Actions here go through the accessibility bus and never move the pointer, so there is no
  // cursor to mark; the colours are kept with the session and the answer says what happened.
  return answer(
      "cursor-overlay",
      Answer{json::object{{"session_id", id},
                          {"enabled", enable},
                          {"shown", false},
                          {"reason", "actions on Linux move no pointer, so no cursor is drawn"}},
             {}});
}

int permissionsCommand(std::span<char*> args) {
  const Options o = parseOptions(args, {}, {"--guide"});
  if (!o.unknown.empty()) return usage("permissions", "permissions does not take " + o.unknown);
  if (o.flag("--guide")) {
    return answer(
        "permissions",
        Answer{json::object{{"shown", false},
                            {"reason", "Linux asks for no permission; there is nothing to guide"}},
               {}});
  }
  // Linux has no per-app permission for either: both are granted. Whether the accessibility
  // bus and a display are reachable right now is told beside it.
  World world(EngineConfig{homeFolder(), envOr("AGENT_DESKTOP_SESSION"), false});
  const bool bus = world.bus().has_value();
  const bool display = world.display().has_value();
  return answer(
      "permissions",
      Answer{json::object{
                 {"platform", "linux"},
                 {"accessibility", json::object{{"state", "granted"}, {"bus", bus}}},
                 {"screen_recording", json::object{{"state", "granted"}, {"display", display}}}},
             {}});
}

int mcpCommand(std::span<char*> args) {
  const Options o = parseOptions(args, {}, {"--headed"});
  if (!o.unknown.empty()) return usage("mcp", "mcp does not take " + o.unknown);
  EngineConfig config{homeFolder(), envOr("AGENT_DESKTOP_SESSION"), o.flag("--headed")};
  // An unusable session id from the environment is dropped with a warning instead of stopping the
  // server.
  if (!config.session.empty() && !validSessionId(config.session)) {
    std::cerr << "agent-desktop: ignoring AGENT_DESKTOP_SESSION, not a session id\n";
    config.session.clear();
  }
  // The protocol owns the real standard output; anything a library prints goes to stderr.
  const int protocolOut = ::dup(STDOUT_FILENO);
  if (protocolOut < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "agent-desktop: cannot set up standard output\n";
    return 1;
  }
  return serveMcp(std::move(config), STDIN_FILENO, protocolOut);
}

}  // namespace

int runCli(int argc, char** argv) {
  // With SIGPIPE ignored, a reader that closed the pipe shows up as a failed write instead of
  // terminating the process.
  std::signal(SIGPIPE, SIG_IGN);
  // argv[0] is skipped, and an argc of 0 gives an empty span.
  std::span<char*> args(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string_view command = args[0];
  const auto rest = args.subspan(1);
  if (command == "mcp") return mcpCommand(rest);
  if (command == "session") return sessionCommand(rest);
  if (command == "cursor-overlay") return overlayCommand(rest);
  if (command == "permissions") return permissionsCommand(rest);
  // The bare word and the flag both print the version and exit 0.
  if (command == "--version" || command == "version") {
    std::cout << "agent-desktop " << kEngineVersion << '\n';
    return 0;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  // An unknown command is echoed as the envelope's command name.
  return usage(command, "unknown command " + std::string(command));
}

}  // namespace qb::agentdesktop
