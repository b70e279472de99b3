// The Linux desktop engine as the app starts it: the time from spawning `agent-desktop mcp` to
// its answer to `initialize`, and to its first tool answer (`desktop_list_apps`, which opens
// the accessibility bus), and the engine's resident memory once it has answered and sits idle.
//
// Run it inside a desktop: tests/support/desktop-world build/release/bench/engine_start_bench
// Memory is the counter idle_rss_mib, read from /proc/<pid>/status of the engine.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/engine.hpp"

namespace {

using namespace qb;
using namespace std::chrono_literals;
using bench::engineStart;

// The running engine's pid: the engine starts below a keeper process, so it is found by its
// program file.
int enginePid() {
  const auto engine = std::filesystem::canonical(QB_AGENT_DESKTOP_EXE);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) == engine)
      return std::atoi(e.path().filename().c_str());
  }
  return 0;
}

// VmRSS of a process, in MiB.
double rssMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void bmStartToInitialized(benchmark::State& state) {
  const auto start = engineStart();
  for (auto _ : state) {
    auto eng = desktop::startEngine(start);
    if (!eng) {
      state.SkipWithError(eng.error().text().c_str());
      return;
    }
    state.PauseTiming();
    (*eng)->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(bmStartToInitialized)->Unit(benchmark::kMillisecond)->UseRealTime();

void bmStartToFirstToolAnswer(benchmark::State& state) {
  const auto start = engineStart();
  double rss = 0;
  for (auto _ : state) {
    auto eng = desktop::startEngine(start);
    if (!eng) {
      state.SkipWithError(eng.error().text().c_str());
      return;
    }
    auto got = (*eng)->callTool("desktop_list_apps", boost::json::object{}, 10s);
    if (!got || got->isError) {
      state.SkipWithError("desktop_list_apps failed: is this inside a desktop?");
      return;
    }
    state.PauseTiming();
    rss = rssMiB(enginePid());
    (*eng)->stop();
    state.ResumeTiming();
  }
  state.counters["idle_rss_mib"] = rss;
}
BENCHMARK(bmStartToFirstToolAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
