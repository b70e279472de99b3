// The run driver's added cost per engine output line, from the engine's pipe to the sink:
// the reader task, the 64-line queue, the parser and the sink call.
//
// - Latency: one line at a time through `cat` standing in for the engine; the round trip
//   through the whole run driver against the same trip read straight from the pipe. Their
//   difference is what the driver adds to each line.
// - Throughput: the fake claude printing many text_delta lines at once, through the run
//   driver against the same output read straight from the pipe.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/run/runner.hpp"
#include "support/fake_platform.hpp"

namespace {

using namespace qb;
using namespace qb::agent;

const std::string kDelta =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"확인해 볼게요. The build passed, "}},"session_id":"5b2f6f7e-3c1a-4d8e-9f20-7a6b5c4d3e2f","parent_tool_use_id":null,"uuid":"0b9e1c2d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"})";

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Counts events, notes when the last one arrived (on the run's own task, where a real sink
// runs), and lets one waiter block for the next.
class CountingSink final : public Sink {
 public:
  void event(const std::string&, const agent::Event& e) override {
    if (e.type != kTextDelta) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      ++n_;
      at_ = now;
    }
    cv_.notify_one();
  }
  void session(const std::string&, const std::string&) override {}
  std::chrono::steady_clock::time_point waitFor(long long n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long long n_ = 0;
  std::chrono::steady_clock::time_point at_;
};

Runner& benchRunner(const std::string& root, SpawnFn spawn) {
  static Runner r;
  r.paths = newPaths(root);
  auto fake = std::make_shared<qb::test::FakePlatform>();
  // The engine is taken as found wherever the search looks first; the spawn stands in for it.
  for (const char* engine : {"claude", "codex"})
    fake->files[root + "/.local/bin/" + engine] = FileInfo{false, 0755};
  r.sys.os = qb::Os::kLinux;
  r.sys.home = root;
  r.sys.platform = fake;
  r.sys.spawn = std::move(spawn);
  return r;
}

Spec benchSpec() {
  Spec s;
  s.runId = "bench";
  s.engine = "claude";
  s.text = "x";
  s.runToken = "tok-bench";
  s.mcpUrl = "http://127.0.0.1:9/mcp";
  return s;
}

// `cat` fed from a pipe the benchmark writes to.
std::shared_ptr<InputPipe> catPipe;
Result<std::unique_ptr<Proc>> spawnCat(const Cmd& c) {
  return spawn(Cmd{"/bin/cat", {}, {}, c.dir, "", catPipe});
}

void bmPumpLatency(benchmark::State& state) {
  const std::string root = tempDir();
  catPipe = std::make_shared<InputPipe>();
  Runner& r = benchRunner(root, spawnCat);
  CountingSink sink;
  std::thread run([&] { r.run(Context::background(), benchSpec(), sink); });
  const std::string line = kDelta + "\n";
  long long n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    catPipe->write(line);
    const auto at = sink.waitFor(++n);
    state.SetIterationTime(std::chrono::duration<double>(at - t0).count());
  }
  r.stop("bench");
  catPipe->close();
  run.join();
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bmPumpLatency)->UseManualTime();

void bmPipeLatencyBaseline(benchmark::State& state) {
  auto pipe = std::make_shared<InputPipe>();
  auto p = spawn(Cmd{"/bin/cat", {}, {}, "/", "", pipe});
  if (!p) std::abort();
  const std::string line = kDelta + "\n";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pipe->write(line);
    auto l = (*p)->readLine(1 << 20, Context::background());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(l);
  }
  pipe->close();
  (void)(*p)->wait(Context::background());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bmPipeLatencyBaseline)->UseManualTime();

// The fake claude replays `lines` text_delta lines written in one go.
std::string fakeScenario(const std::string& root, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += kDelta + "\n";
  out += R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})"
         "\n";
  std::string esc;
  for (char c : out) {
    if (c == '\n')
      esc += "\\n";
    else if (c == '"')
      esc += "\\\"";
    else
      esc += c;
  }
  const std::string path = root + "/scenario.json";
  std::ofstream(path) << R"({"cases":[{"argsPrefix":["-p"],"out":[{"text":")" << esc << R"("}]}]})";
  return path;
}

constexpr int kLines = 20000;

void bmPumpThroughput(benchmark::State& state) {
  const std::string root = tempDir();
  const std::string scenario = fakeScenario(root, kLines);
  Runner& r = benchRunner(root, [scenario](const Cmd& c) {
    Cmd cmd = c;
    cmd.path = QB_FAKE_CLAUDE;
    cmd.env = {"QB_FAKE_SCENARIO=" + scenario};
    return spawn(cmd);
  });
  for (auto _ : state) {
    CountingSink sink;
    r.run(Context::background(), benchSpec(), sink);
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(bmPumpThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void bmPipeThroughputBaseline(benchmark::State& state) {
  const std::string root = tempDir();
  const std::string scenario = fakeScenario(root, kLines);
  for (auto _ : state) {
    auto p =
        spawn(Cmd{QB_FAKE_CLAUDE, {"-p"}, {"QB_FAKE_SCENARIO=" + scenario}, root, "x", nullptr});
    if (!p) std::abort();
    for (;;) {
      auto l = (*p)->readLine(8 << 20, Context::background());
      if (!l || l->kind == base::Line::kEnd) break;
      benchmark::DoNotOptimize(l);
    }
    (void)(*p)->wait(Context::background());
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(bmPipeThroughputBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
