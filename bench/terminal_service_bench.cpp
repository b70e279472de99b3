// The terminal service end to end: a foreground `echo` through Call once the environment cache
// is warm (argument parsing, switches, slot, shell start, output, history line), and the
// resident memory of the process while one command streams 100 MB through Call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "terminal/service.hpp"

extern char** environ;

namespace {

using namespace qb::terminal;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::unique_ptr<Service> newService(const std::string& dir) {
  ProcessEnv env;
  env.getenv = [](std::string_view name) {
    const char* v = ::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  for (char** e = environ; e && *e; ++e) env.vars.emplace_back(*e);
  ServiceOptions opt;
  opt.home = [dir] { return dir; };
  return makeService(
      dir, [] { return Gate{.terminalOn = true, .allowed = true}; }, qb::Os::kLinux, env, opt);
}

// Resident set size of this process, in KiB.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void bmCallEchoWarm(benchmark::State& state) {
  const std::string dir = tempDir();
  {
    auto svc = newService(dir);
    const std::string args = R"({"action":"run","command":"echo hi","cwd":")" + dir + R"("})";
    (void)svc->call(qb::Context::background(), args);  // reads the login shell's environment once
    for (auto _ : state) {
      CallResult r = svc->call(qb::Context::background(), args);
      if (!r.ok) state.SkipWithError(r.message.c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmCallEchoWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call whose command prints 100 MB; RSS is sampled every millisecond while it runs.
void bmCall100Mb(benchmark::State& state) {
  const std::string dir = tempDir();
  {
    auto svc = newService(dir);
    const std::string args =
        R"({"action":"run","command":"head -c 100000000 /dev/zero | tr '\\0' x","cwd":")" + dir +
        R"("})";
    (void)svc->call(qb::Context::background(),
                    R"({"action":"run","command":"true","cwd":")" + dir + R"("})");
    const long before = rssKiB();
    long peak = before;
    std::size_t outputBytes = 0;
    std::uintmax_t logBytes = 0;
    for (auto _ : state) {
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done.load()) {
          peak = std::max(peak, rssKiB());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      CallResult r = svc->call(qb::Context::background(), args);
      done = true;
      sampler.join();
      if (!r.ok) state.SkipWithError(r.message.c_str());
      outputBytes = r.data["output"].as_string().size();
      if (auto* log = r.data.if_contains("log"))
        logBytes = std::filesystem::file_size(std::string(log->as_string()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'000);
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_peak_KiB"] = static_cast<double>(peak);
    state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
    state.counters["answer_bytes"] = static_cast<double>(outputBytes);
    state.counters["log_bytes"] = static_cast<double>(logBytes);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmCall100Mb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
