// Computer control against the scripted stand-in engine, which answers at once:
//
// - The pipeline's own cost per call: p50 and p99 of `Pipeline::call` over 10,000 calls, and the
//   same percentiles of raw `Engine::callTool` round trips on the same engine. The difference is
//   what the pipeline adds (checks, admission, the turn, preflight, finishing, the call log).
// - Resident memory while answers of just under 8 MiB keep coming: after 10 and after 100 calls.
// - A fresh engine session: a new Control, and the time from its first call to the answer.
//
// Percentiles are counters in microseconds (p50_us, p99_us); memory counters are in MiB. Run the
// 8 MiB benchmark alone (--benchmark_filter=bmHugeResults) for a peak that is its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/consent.hpp"
#include "desktop/control.hpp"
#include "desktop/service.hpp"

#ifndef QB_FAKES_DIR
#error "QB_FAKES_DIR must name the folder of the fake programs"
#endif

namespace {

using namespace qb;
using namespace qb::desktop;
using namespace std::chrono_literals;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

constexpr int kLatencyCalls = 10000;
// Just under the 8 MiB cap once the envelope item is counted too.
constexpr std::size_t kHugeBytes = (8u << 20) - (4u << 10);

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Resident set size of this process from /proc/self/statm, in MiB.
double rssMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The peak resident set so far (VmHWM), in MiB: what one answer costs while it is in flight.
double peakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return double(std::stol(line.substr(6))) / 1024.0;
  }
  return -1;
}

// An app folder with consent given, the service over it and a Control over the stand-in engine.
class Rig {
 public:
  // Without `callLog`, the pipeline writes no call log: what is left is the pipeline alone.
  explicit Rig(std::string dir, bool callLog = true) : dir_(std::move(dir)), callLog_(callLog) {
    if (!saveConsent(dir_, "allowed", "", false)) std::abort();
    state_ = std::make_unique<Service>(Config{.os = Os::kLinux, .dir = dir_, .available = true});
    control_ = newControl();
  }
  ~Rig() {
    control_.reset();
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Replaces the control (and so the engine session) with a fresh one.
  void renew() {
    control_.reset();
    control_ = newControl();
  }
  void script(const json::value& s) const {
    const std::string tmp = dir_ + "/script.json.tmp";
    std::ofstream(tmp) << json::serialize(s);
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }
  CallResult call(std::string_view tool, std::string_view args) {
    return control_->pipeline().call(Context::background(), tool, args);
  }
  Control& control() { return *control_; }

 private:
  std::unique_ptr<Control> newControl() {
    ControlConfig c;
    c.engines.os = Os::kLinux;
    c.engines.dir = dir_;
    c.engines.appEnv = {"PATH=/usr/bin:/bin"};
    c.engines.locate = []() -> Result<std::string> {
      return std::string(QB_FAKES_DIR) + "/agent-desktop";
    };
    c.engines.env = {"AGENT_DESKTOP_FAKE_SCRIPT=" + dir_ + "/script.json"};
    c.perms.os = Os::kLinux;
    c.perms.available = true;
    c.pipeline.os = Os::kLinux;
    if (callLog_) c.pipeline.dir = dir_;
    c.pipeline.available = true;
    return std::make_unique<Control>(std::move(c), *state_);
  }

  std::string dir_;
  bool callLog_ = true;
  std::unique_ptr<Service> state_;
  std::unique_ptr<Control> control_;
};

double percentileUs(std::vector<double>& us, double p) {
  if (us.empty()) return 0;
  const auto k = std::size_t(p * double(us.size() - 1));
  std::nth_element(us.begin(), us.begin() + std::ptrdiff_t(k), us.end());
  return us[k];
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = percentileUs(us, 0.50);
  state.counters["p99_us"] = percentileUs(us, 0.99);
  state.counters["max_us"] = *std::max_element(us.begin(), us.end());
}

template <class F>
void timeCalls(benchmark::State& state, F once) {
  std::vector<double> us;
  us.reserve(kLatencyCalls);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    if (!once()) {
      state.SkipWithError("a call failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  reportPercentiles(state, us);
}

// The ref of the snapshot's "Save" button, for clicks.
std::string saveRef(Rig& rig) {
  const CallResult snap = rig.call("desktop_snapshot", R"({"app":"gedit"})");
  if (!snap.ok || snap.content.empty()) return {};
  const json::value v = json::parse(snap.content.front().text);
  return "@" + std::string(v.at("data").at("snapshot_id").as_string()) + ":e3";
}

// `desktop_list_apps` through the whole pipeline, with or without the call log.
void pipelineListApps(benchmark::State& state, bool log) {
  Rig rig(tempDir(), log);
  if (!rig.call("desktop_list_apps", "{}").ok) {
    state.SkipWithError("the stand-in engine did not answer");
    return;
  }
  timeCalls(state, [&] {
    const CallResult r = rig.call("desktop_list_apps", "{}");
    return r.ok && !r.isError;
  });
}

void bmPipelineListApps(benchmark::State& state) { pipelineListApps(state, true); }
void bmPipelineListAppsNoLog(benchmark::State& state) { pipelineListApps(state, false); }

void bmEngineListApps(benchmark::State& state) {
  Rig rig(tempDir());
  auto [eng, failed] = rig.control().engines().engine();
  if (!eng) {
    state.SkipWithError(failed.message.c_str());
    return;
  }
  const json::object args;
  timeCalls(state, [&] {
    auto a = eng->callTool("desktop_list_apps", args, 10s);
    return a && !a->isError;
  });
}

void bmPipelineClick(benchmark::State& state) {
  Rig rig(tempDir());
  const std::string ref = saveRef(rig);
  if (ref.empty()) {
    state.SkipWithError("no snapshot from the stand-in engine");
    return;
  }
  const std::string args = R"({"ref_id":")" + ref + R"("})";
  timeCalls(state, [&] {
    const CallResult r = rig.call("desktop_click", args);
    return r.ok && !r.isError;
  });
}

void bmEngineClick(benchmark::State& state) {
  Rig rig(tempDir());
  const std::string ref = saveRef(rig);
  auto [eng, failed] = rig.control().engines().engine();
  if (ref.empty() || !eng) {
    state.SkipWithError("no snapshot from the stand-in engine");
    return;
  }
  const json::object args{{"ref_id", ref}};
  timeCalls(state, [&] {
    auto a = eng->callTool("desktop_click", args, 10s);
    return a && !a->isError;
  });
}

// 100 answers of just under 8 MiB each; resident memory after the 10th and the 100th.
void bmHugeResults(benchmark::State& state) {
  Rig rig(tempDir());
  rig.script(json::object{
      {"tools", json::object{{"desktop_list_apps", json::object{{"hugeBytes", kHugeBytes}}}}}});
  double after10 = 0;
  double after100 = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 1; i <= 100; ++i) {
      const auto t0 = Steady::now();
      const CallResult r = rig.call("desktop_list_apps", "{}");
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      if (!r.ok || r.content.size() != 2 || r.content[1].text.size() != kHugeBytes) {
        state.SkipWithError(("an 8 MiB answer did not come through: " + r.error).c_str());
        return;
      }
      if (i == 10) after10 = rssMiB();
    }
    after100 = rssMiB();
  }
  state.counters["rss10_MiB"] = after10;
  state.counters["rss100_MiB"] = after100;
  state.counters["peak_MiB"] = peakMiB();
  std::sort(ms.begin(), ms.end());
  state.counters["call_p50_ms"] = ms[ms.size() / 2];
}

// The same answers straight from the engine, for what the pipeline adds to each.
void bmEngineHugeResults(benchmark::State& state) {
  Rig rig(tempDir());
  rig.script(json::object{
      {"tools", json::object{{"desktop_list_apps", json::object{{"hugeBytes", kHugeBytes}}}}}});
  auto [eng, failed] = rig.control().engines().engine();
  if (!eng) {
    state.SkipWithError(failed.message.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    auto a = eng->callTool("desktop_list_apps", json::object{}, 60s);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (!a || a->content.size() != 2) {
      state.SkipWithError("an 8 MiB answer did not come through");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["call_p50_ms"] = ms[ms.size() / 2];
}

// A new engine session each time: from the first call of a fresh Control to its answer.
void bmFreshSession(benchmark::State& state) {
  Rig rig(tempDir());
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    rig.renew();
    state.ResumeTiming();
    const auto t0 = Steady::now();
    const CallResult r = rig.call("desktop_list_apps", "{}");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!r.ok) {
      state.SkipWithError(("no first answer: " + r.error + " " + r.message).c_str());
      return;
    }
  }
  reportPercentiles(state, us);
}

}  // namespace

BENCHMARK(bmPipelineListApps)
    ->Iterations(kLatencyCalls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bmPipelineListAppsNoLog)
    ->Iterations(kLatencyCalls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bmEngineListApps)
    ->Iterations(kLatencyCalls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bmPipelineClick)->Iterations(kLatencyCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bmEngineClick)->Iterations(kLatencyCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bmHugeResults)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bmEngineHugeResults)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bmFreshSession)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
