#pragma once
// Shared core of the fake engine CLIs `claude` and `codex` (see fake_engine.cpp for the
// scenario format). Each executable supplies its own built-in answers.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// Writes all of `s` to `fd` with write(2), so nothing waits in a buffer when killed.
void put(int fd, std::string_view s);
// Standard input up to its end.
std::string readAll(int fd);
// One line of standard input without its line feed; false at the end.
bool readLine(std::string& line);

struct Engine {
  std::string name;            // "claude" or "codex"
  std::string defaultVersion;  // answer of --version when the scenario names none
  // Plays a built-in command; returns the exit code, or -1 when `args` is not one of them.
  std::function<int(const std::vector<std::string>& args, const boost::json::object& scenario)>
      builtin;
};

// The scenario's "loggedIn" (false when absent).
bool loggedIn(const boost::json::object& scenario);

int run(const Engine& engine, int argc, char** argv);

}  // namespace fake
