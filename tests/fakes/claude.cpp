// Fake `claude` for tests (scenario format: fake_engine.cpp). Built-in answers besides
// `--version`: `auth status` (JSON with loggedIn; exit 1 when signed out), `auth login`,
// `auth logout` and `update` (exit 0).

#include <boost/json/serialize.hpp>

#include "fake_engine.hpp"

namespace json = boost::json;

int main(int argc, char** argv) {
  fake::Engine e;
  e.name = "claude";
  e.defaultVersion = "2.1.317";
  e.builtin = [](const std::vector<std::string>& args, const json::object& scenario) {
    using V = std::vector<std::string>;
    if (args == V{"auth", "status"}) {
      const bool in = fake::loggedIn(scenario);
      json::object o{{"loggedIn", in}, {"authMethod", in ? "claude.ai" : "none"}};
      fake::put(1, json::serialize(o) + "\n");
      return in ? 0 : 1;
    }
    if (args == V{"auth", "login"} || args == V{"auth", "logout"}) return 0;
    if (args == V{"update"}) {
      fake::put(1, "Claude Code is up to date\n");
      return 0;
    }
    return -1;
  };
  return fake::run(e, argc, argv);
}
