// Folding run events into a chat: a long answer streamed in small pieces must cost next to
// nothing per piece, whatever the length of the chat and of the answer so far.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "appchat/items.hpp"

namespace {

using qb::agent::Event;
using qb::appchat::applyEvent;
using qb::appchat::Item;

const char* kPieces[] = {"페이지를 열어서 ",  "확인해 볼게요. ",      "The build passed, ",
                         "and the tests ",    "are green. 다음으로 ", "로그인 버튼을 ",
                         "누르겠습니다.\n\n", "- step one\n"};

// A chat with some history before the run.
std::vector<Item> history() {
  std::vector<Item> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back({.kind = "user", .text = "질문 " + std::to_string(i)});
    items.push_back(
        {.kind = "tool", .name = "chrome_navigate", .summary = "github.com 열기", .ok = true});
    items.push_back({.kind = "assistant", .text = std::string(2000, 'a')});
  }
  return items;
}

// One turn of `n` text pieces with a tool call every 500 pieces.
std::vector<Event> turn(int n) {
  std::vector<Event> evs;
  evs.reserve(static_cast<std::size_t>(n + n / 250 + 1));
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 500 == 0) {
      evs.push_back(
          {.type = "tool_start", .name = "chrome_click", .summary = "로그인 버튼 누르기"});
      evs.push_back({.type = "tool_end", .ok = true});
    }
    evs.push_back({.type = "text_delta", .text = kPieces[i % 8]});
  }
  return evs;
}

void bmApplyTextStream(benchmark::State& state) {
  const std::vector<Event> evs = turn(static_cast<int>(state.range(0)));
  const std::vector<Item> base = history();
  std::size_t bytes = 0;
  for (const Event& e : evs) bytes += e.text.size();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Item> items = base;
    state.ResumeTiming();
    for (const Event& e : evs) applyEvent(items, e);
    benchmark::DoNotOptimize(items.data());
    state.PauseTiming();
    items = {};  // freeing is not part of folding
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * evs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(bmApplyTextStream)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
