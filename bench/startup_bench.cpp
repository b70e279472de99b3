// Start-up cost of command invocations as whole processes: wall time per run and peak
// resident memory, next to /bin/true as the floor a process cannot go below.
//
//   build/release/bench/startup_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string sandboxHome() {
  static std::string home = [] {
    char tmpl[] = "/tmp/qb-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return home;
}

// Runs the program once with stdout to /dev/null; returns its peak resident set in KiB.
long runOnce(const char* exe, const std::vector<const char*>& args) {
  std::string home = "HOME=" + sandboxHome();
  std::string data = "XDG_DATA_HOME=" + sandboxHome() + "/data";
  std::vector<char*> envp{home.data(), data.data(), const_cast<char*>("QUORBEL_UPDATER_LANG=en"),
                          nullptr};
  std::vector<char*> argv{const_cast<char*>(exe)};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

void runProcess(benchmark::State& state, const char* exe, std::vector<const char*> args) {
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, runOnce(exe, args));
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

void bmTrue(benchmark::State& s) { runProcess(s, "/bin/true", {}); }
void bmVersion(benchmark::State& s) { runProcess(s, QB_APP_EXE, {"--version"}); }
void bmStatus(benchmark::State& s) { runProcess(s, QB_APP_EXE, {"status"}); }
void bmUsage(benchmark::State& s) { runProcess(s, QB_APP_EXE, {"bogus"}); }

BENCHMARK(bmTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bmVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bmStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bmUsage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
