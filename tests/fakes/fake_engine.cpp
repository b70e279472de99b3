// Fake engine CLIs for tests: small programs named `claude` and `codex` that check the
// arguments they are given and replay a scenario the test chose.
//
// The scenario is a JSON file named by the environment variable QB_FAKE_SCENARIO (absent:
// built-in answers only). Members, all optional:
//
//   "version":  "2.1.317"      what `--version` reports ("<v> (Claude Code)", "codex-cli <v>")
//   "loggedIn": false          what `claude auth status` / `codex login status` report
//   "models":   [ {...} ]      the `data` of codex app-server's model/list reply
//   "record":   "/path"        every call appends one JSON line:
//                              {"argv":[...],"cwd":"...","env":{...},"stdin":"...","grandchild":pid}
//   "cases":    [ case... ]    the first case whose arguments match is played
//
// A case:
//   "args":       [...]        the exact arguments expected (after the program name), or
//   "argsPrefix": [...]        only the first ones
//   "env":        {"NAME": "value" | null}   required values; null = must be absent
//   "stdin":      "text"       the exact standard input expected
//   "readStdin":  true         read standard input to its end before playing (default true)
//   "ignoreTerm": false        ignore SIGTERM
//   "grandchild": {"ms": 5000, "session": true}
//                              start a grandchild that holds stdout and stderr for ms; with
//                              "session" it is in a session of its own, out of reach of a
//                              group kill
//   "out":        [ {"line": "..."} | {"text": "..."} | {"bytes": N, "char": "x"} ]
//                              written in order to stdout ("line" adds a line feed); each item
//                              may carry "delayMs" (slept before it)
//   "stderr":     "text"       written to stderr after the output
//   "stall":      false        after that, wait until killed
//   "exit":       0            exit code (or "signal": N to raise a signal)
//
// Arguments that match no case and no built-in answer end with exit code 97 and
// "fake <name>: unexpected arguments: [...]" on stderr; a case whose "env" or "stdin" does
// not hold ends with exit code 98 and the reason on stderr.

#include "fake_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

extern char** environ;

namespace json = boost::json;

namespace fake {
namespace {

void sleepMs(long long ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

json::object loadScenario() {
  const char* path = std::getenv("QB_FAKE_SCENARIO");
  if (!path || !*path) return {};
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) {
    put(2, std::string("fake: bad scenario file ") + path + "\n");
    std::exit(96);
  }
  return v.as_object();
}

std::vector<std::string> strings(const json::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& e : v->as_array())
      out.emplace_back(e.is_string() ? std::string(e.as_string()) : "");
  }
  return out;
}

bool matches(const json::object& c, const std::vector<std::string>& args) {
  if (const auto* exact = c.if_contains("args")) return strings(exact) == args;
  if (const auto* prefix = c.if_contains("argsPrefix")) {
    const auto want = strings(prefix);
    return want.size() <= args.size() && std::equal(want.begin(), want.end(), args.begin());
  }
  return false;
}

json::array toJson(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

void record(const json::object& scenario, const std::vector<std::string>& args,
            const std::string& stdinText, pid_t grandchild) {
  const auto* path = scenario.if_contains("record");
  if (!path || !path->is_string()) return;
  json::object env;
  for (char** e = ::environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[4096];
  json::object r{{"argv", toJson(args)},
                 {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                 {"env", std::move(env)},
                 {"stdin", stdinText}};
  if (grandchild > 0) r["grandchild"] = grandchild;
  const std::string line = json::serialize(r) + "\n";
  const int fd = ::open(std::string(path->as_string()).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    put(fd, line);
    ::close(fd);
  }
}

pid_t startGrandchild(const json::object& g) {
  const long long ms = g.contains("ms") ? g.at("ms").to_number<long long>() : 5000;
  const bool session = g.contains("session") && g.at("session").as_bool();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (session) ::setsid();
    sleepMs(ms);
    ::_exit(0);
  }
  return pid;
}

int play(const std::string& name, const json::object& scenario, const json::object& c,
         const std::vector<std::string>& args) {
  if (c.contains("ignoreTerm") && c.at("ignoreTerm").as_bool()) ::signal(SIGTERM, SIG_IGN);
  if (const auto* env = c.if_contains("env"); env && env->is_object()) {
    for (const auto& [k, v] : env->as_object()) {
      const char* have = std::getenv(std::string(k).c_str());
      const bool ok =
          v.is_null() ? have == nullptr : (have && v.is_string() && v.as_string() == have);
      if (!ok) {
        put(2, "fake " + name + ": environment " + std::string(k) + " is " +
                   (have ? "\"" + std::string(have) + "\"" : "absent") + "\n");
        return 98;
      }
    }
  }
  const bool readIn = !c.contains("readStdin") || c.at("readStdin").as_bool();
  const std::string in = readIn ? readAll(0) : std::string();
  if (const auto* want = c.if_contains("stdin");
      want && want->is_string() && want->as_string() != in) {
    put(2, "fake " + name + ": unexpected stdin: " + json::serialize(json::string(in)) + "\n");
    return 98;
  }
  pid_t grandchild = 0;
  if (const auto* g = c.if_contains("grandchild"); g && g->is_object())
    grandchild = startGrandchild(g->as_object());
  record(scenario, args, in, grandchild);
  if (const auto* out = c.if_contains("out"); out && out->is_array()) {
    for (const auto& item : out->as_array()) {
      const auto& o = item.as_object();
      if (const auto* d = o.if_contains("delayMs")) sleepMs(d->to_number<long long>());
      if (const auto* l = o.if_contains("line")) put(1, std::string(l->as_string()) + "\n");
      if (const auto* t = o.if_contains("text")) put(1, std::string(t->as_string()));
      if (const auto* b = o.if_contains("bytes")) {
        const char ch = o.contains("char") ? o.at("char").as_string()[0] : 'x';
        std::size_t left = b->to_number<std::size_t>();
        const std::string chunk(65536, ch);
        while (left > 0) {
          const std::size_t n = std::min(left, chunk.size());
          put(1, std::string_view(chunk).substr(0, n));
          left -= n;
        }
      }
    }
  }
  if (const auto* e = c.if_contains("stderr"); e && e->is_string())
    put(2, std::string(e->as_string()));
  if (c.contains("stall") && c.at("stall").as_bool()) {
    for (;;) ::pause();
  }
  if (const auto* s = c.if_contains("signal")) ::raise(static_cast<int>(s->to_number<long long>()));
  return c.contains("exit") ? static_cast<int>(c.at("exit").to_number<long long>()) : 0;
}

}  // namespace

void put(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

int run(const Engine& engine, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const json::object scenario = loadScenario();
  if (const auto* cases = scenario.if_contains("cases"); cases && cases->is_array()) {
    for (const auto& c : cases->as_array()) {
      if (c.is_object() && matches(c.as_object(), args))
        return play(engine.name, scenario, c.as_object(), args);
    }
  }
  if (args == std::vector<std::string>{"--version"}) {
    record(scenario, args, "", 0);
    const std::string v = scenario.contains("version")
                              ? std::string(scenario.at("version").as_string())
                              : engine.defaultVersion;
    put(1, engine.name == "codex" ? "codex-cli " + v + "\n" : v + " (Claude Code)\n");
    return 0;
  }
  if (engine.builtin) {
    const int rc = engine.builtin(args, scenario);
    if (rc >= 0) {
      record(scenario, args, "", 0);
      return rc;
    }
  }
  put(2, "fake " + engine.name + ": unexpected arguments: " + json::serialize(toJson(args)) + "\n");
  return 97;
}

bool loggedIn(const json::object& scenario) {
  return scenario.contains("loggedIn") && scenario.at("loggedIn").as_bool();
}

}  // namespace fake
