// Tool calls through the whole Linux desktop engine, as the app makes them: `agent-desktop mcp`
// started by the app's engine client, one JSON-RPC round trip per call.
//
// - A click by ref on the GTK test app's "Say Hello" button: the ref lookup, the action and the
//   read-back of the element's state.
// - A snapshot of mousepad: the same work agentdesktop_bench measures in-process, plus the
//   engine's envelope and the pipe.
// Counters: bytes is the size of the answer's envelope text.
//
// Run it inside a desktop:
//   tests/support/desktop-world build/release/bench/engine_calls_bench

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "desktop/call/envelope.hpp"
#include "support/engine.hpp"

#ifndef QB_GTK_TESTAPP
#error "QB_GTK_TESTAPP must name the GTK test app"
#endif

extern char** environ;

namespace {

using namespace qb;
namespace json = boost::json;
using namespace std::chrono_literals;

// A tool's envelope, or nullopt when the call or the tool failed.
std::optional<desktop::Envelope> callOk(desktop::Engine& engine, std::string_view tool,
                                        const json::object& args, std::size_t* bytes = nullptr) {
  auto got = engine.callTool(tool, args, 10s);
  if (!got || got->isError) return std::nullopt;
  if (bytes != nullptr && !got->content.empty()) *bytes = got->content.front().text.size();
  auto env = desktop::readEnvelope(got->content);
  if (!env || !env->data.is_object()) return std::nullopt;
  return env;
}

// One engine and one running app for a benchmark; `ready` once the app shows a window.
struct EngineWithApp {
  std::shared_ptr<desktop::Engine> engine;
  std::unique_ptr<base::Process> app;
  std::string error;

  EngineWithApp(const std::string& program, std::vector<std::string> args, const std::string& name,
                std::vector<std::string> extraEnv = {}) {
    auto eng = desktop::startEngine(bench::engineStart());
    if (!eng) {
      error = eng.error().text();
      return;
    }
    engine = *eng;
    base::SpawnSpec spec{.path = program, .args = std::move(args), .env = {}, .dir = "/"};
    for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
    spec.env.insert(spec.env.end(), extraEnv.begin(), extraEnv.end());
    spec.stderrMode = base::StderrMode::kDiscard;
    auto p = base::Process::spawn(spec);
    if (!p) {
      error = "cannot start " + program;
      return;
    }
    app = std::make_unique<base::Process>(std::move(*p));
    for (int i = 0; i < 200; ++i) {
      auto found =
          callOk(*engine, "desktop_find", {{"app", name}, {"role", "window"}, {"count", true}});
      if (found && found->data.at("count").to_number<int>() > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    error = name + " is not on the accessibility bus (run inside tests/support/desktop-world)";
  }
  ~EngineWithApp() {
    if (engine) engine->stop();
  }
  EngineWithApp(const EngineWithApp&) = delete;
  EngineWithApp& operator=(const EngineWithApp&) = delete;
};

// Calls `tool` with `args` once per iteration.
void timeCalls(benchmark::State& state, desktop::Engine& engine, std::string_view tool,
               const json::object& args) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!callOk(engine, tool, args, &bytes)) {
      state.SkipWithError((std::string(tool) + " failed").c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void bmClickByRef(benchmark::State& state) {
  EngineWithApp d(QB_GTK_TESTAPP, {}, "gtk-testapp",
                  {"GTK_TESTAPP_STATE=" + bench::scratchDir() + "/testapp-state.json"});
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  auto found = callOk(*d.engine, "desktop_find",
                      {{"app", "gtk-testapp"}, {"role", "button"}, {"name", "Say Hello"}});
  if (!found || found->data.at("matches").as_array().empty()) {
    state.SkipWithError("no Say Hello button");
    return;
  }
  const json::value ref = found->data.at("matches").at(0).at("ref_id");
  timeCalls(state, *d.engine, "desktop_click", {{"ref_id", ref}});
}
BENCHMARK(bmClickByRef)->Unit(benchmark::kMillisecond)->UseRealTime();

void bmSnapshotOfMousepad(benchmark::State& state) {
  EngineWithApp d("/usr/bin/mousepad", {}, "mousepad");
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  timeCalls(state, *d.engine, "desktop_snapshot", {{"app", "mousepad"}});
}
BENCHMARK(bmSnapshotOfMousepad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
