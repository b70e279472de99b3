// Throughput of a command's output path: the in-memory collector alone, the collector once it
// has spilled to its capped log (every byte then goes to disk, with a trim every ~1 MiB), and
// the capped log alone as background jobs use it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "terminal/caplog.hpp"
#include "terminal/outbuf.hpp"

namespace {

using namespace qb::terminal;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string chunkOf(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 64) s[i] = '\n';
  return s;
}

// Memory only: no log folder, so past 24 KiB every write lands in the ring.
void bmOutBufMemory(benchmark::State& state) {
  const std::string chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  OutBuf b("");
  for (auto _ : state) b.write(chunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(bmOutBufMemory)->Arg(4096)->Arg(65536);

// Spilled: the foreground path of a chatty command.
void bmOutBufSpilled(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  {
    OutBuf b(dir);
    for (auto _ : state) b.write(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(chunk.size()));
    b.close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmOutBufSpilled)->Arg(4096)->Arg(65536);

// The capped log alone: the background-job path.
void bmCapLog(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  {
    auto log = createLog(dir, "bench");
    if (!log) {
      state.SkipWithError(log.error().text().c_str());
      return;
    }
    for (auto _ : state) (*log)->write(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(chunk.size()));
    (*log)->close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmCapLog)->Arg(4096)->Arg(65536);

// Reading new output of a job while it is written: a 100 KiB span each time.
void bmCapLogReadSince(benchmark::State& state) {
  const std::string dir = tempDir();
  {
    auto log = createLog(dir, "bench");
    if (!log) {
      state.SkipWithError(log.error().text().c_str());
      return;
    }
    const std::string chunk = chunkOf(100 * 1024);
    std::uint64_t pos = 0;
    for (auto _ : state) {
      (*log)->write(chunk);
      auto r = (*log)->readSince(pos, false);
      pos = r.next;
      benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(chunk.size()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(bmCapLogReadSince);

}  // namespace

BENCHMARK_MAIN();
