// The desktop engine's reading tools against a real mousepad, run inside the test desktop:
//
//   tests/support/desktop-world build/release/bench/agentdesktop_bench
//
// - A whole snapshot of mousepad (about 320 accessible objects): the bulk read, folding, refs
//   and the JSON, as the engine answers desktop_snapshot.
// - The same with interactive_only, and a desktop_find by role and name.
// Counters: the objects read (objects), the nodes shown (nodes) and the answer's size (bytes).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/tree.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "base/process.hpp"

namespace {

using namespace qb;
namespace json = boost::json;

std::vector<std::string> desktopEnv() {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "GSETTINGS_BACKEND", "PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

agentdesktop::Outcome call(agentdesktop::World& world, std::string_view tool,
                           const json::object& args) {
  for (const auto& t : agentdesktop::treeTools())
    if (t.name == tool) return t.handler(world, args);
  return std::unexpected(agentdesktop::fail(agentdesktop::kInternal, "no such tool"));
}

// One mousepad and one engine World for every benchmark.
struct Desktop {
  std::unique_ptr<base::Process> mousepad;
  agentdesktop::World world{agentdesktop::EngineConfig{}};
  bool ready = false;

  Desktop() {
    auto p = base::Process::spawn(
        base::SpawnSpec{.path = "/usr/bin/mousepad", .args = {}, .env = desktopEnv(), .dir = "/"});
    if (!p) return;
    mousepad = std::make_unique<base::Process>(std::move(*p));
    for (int i = 0; i < 200 && !ready; ++i) {
      auto o =
          call(world, "desktop_find", {{"app", "mousepad"}, {"role", "window"}, {"count", true}});
      ready = o && o->data.at("count").to_number<int>() > 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void runTool(benchmark::State& state, std::string_view tool, const json::object& args) {
  Desktop& d = desktop();
  if (!d.ready) {
    state.SkipWithError("mousepad is not on the accessibility bus (run inside desktop-world)");
    return;
  }
  std::size_t bytes = 0;
  double nodes = 0;
  for (auto _ : state) {
    auto o = call(d.world, tool, args);
    if (!o) {
      state.SkipWithError(o.error().message.c_str());
      return;
    }
    const std::string text = json::serialize(o->data);
    bytes = text.size();
    if (const auto* n = o->data.as_object().if_contains("node_count"))
      nodes = n->to_number<double>();
    benchmark::DoNotOptimize(text);
  }
  auto bus = d.world.bus();
  if (bus) {
    auto app = (*bus)->findApp("mousepad");
    if (app) {
      auto tree = agentdesktop::a11y::fetchTree((*bus)->connection(), *app, {});
      if (tree) state.counters["objects"] = static_cast<double>(tree->nodes.size());
    }
  }
  state.counters["nodes"] = nodes;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void bmSnapshot(benchmark::State& state) {
  runTool(state, "desktop_snapshot", {{"app", "mousepad"}});
}
BENCHMARK(bmSnapshot)->Unit(benchmark::kMillisecond);

void bmSnapshotInteractive(benchmark::State& state) {
  runTool(state, "desktop_snapshot", {{"app", "mousepad"}, {"interactive_only", true}});
}
BENCHMARK(bmSnapshotInteractive)->Unit(benchmark::kMillisecond);

void bmFind(benchmark::State& state) {
  runTool(state, "desktop_find", {{"app", "mousepad"}, {"role", "menu item"}, {"name", "save"}});
}
BENCHMARK(bmFind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
