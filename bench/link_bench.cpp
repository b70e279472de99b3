// Decoding of service messages: throughput of the kinds that make up a normal session, and
// the time for one message at the 20 MiB limit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "link/client.hpp"

namespace {

// Built on first use and kept for the process, so building the strings stays out of the timed
// loop; adjacent raw literals join, so the list holds ten messages, one per kind.
const std::vector<std::string>& typical() {
  static const std::vector<std::string> kMsgs = {
      R"({"t":"pong"})",
      R"({"t":"ready","userEmail":"dev@quorbel.test","latestVersion":"1.9.50","bootId":"b-7f3a2c"})",
      R"({"t":"panel_send","reqId":"q-1842","chatId":"c-5d1e","engine":"claude","model":"sonnet",)"
      R"("text":"이 폴더의 테스트를 실행하고 실패한 것을 고쳐 줘","lang":"ko","isNew":false})",
      R"({"t":"desktop_call","id":"dc-19","tool":"click","args":{"x":412,"y":208,"button":"left","app":"Finder"}})",
      R"({"t":"terminal_call","id":"tc-4","args":{"command":"ls -la","cwd":"/home/u/src","timeoutMs":30000}})",
      R"({"t":"chat_put_ack","chatId":"c-5d1e","reqId":"p-88","ok":true,"have":42})",
      R"({"t":"run_token_ack","runId":"r-77","ok":true,"token":"rt_5b0c9e","mcpUrl":"https://api.quorbel.com/mcp","memo":""})",
      R"({"t":"devices","browsers":[{"id":"b1","name":"Chrome","online":true}],)"
      R"("computers":[{"id":"m1","name":"작업용 PC","os":"windows","online":true,"self":true},)"
      R"({"id":"m2","name":"MacBook","os":"darwin","online":false,"locked":true}]})",
      R"({"t":"space_tabs","tabs":[{"id":1,"title":"Docs","url":"https://example.com/docs"},)"
      R"({"id":2,"title":"Mail","url":"https://mail.example.com/"}]})",
      R"({"t":"quick_settings","rev":12,"settings":{"notify":{"done":true}}})",
  };
  return kMsgs;
}

void bmDecodeTypical(benchmark::State& state) {
  const auto& msgs = typical();
  std::size_t i = 0, bytes = 0;
  // Each iteration decodes the next message in turn and wraps at the end, so throughput reflects
  // the mix rather than one kind.
  for (auto _ : state) {
    const std::string& m = msgs[i];
    auto r = qb::link::decodeServerMsg(m);
    benchmark::DoNotOptimize(r);
    // Summing real sizes lets the bytes rate weigh long and short messages correctly.
    bytes += m.size();
    i = (i + 1) % msgs.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // kIsRate divides the iteration count by elapsed time, giving messages per second.
  state.counters["msgs/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(bmDecodeTypical);

// A chat-sized text member, and a pane message kept whole in Raw, each filling the limit.
std::string atLimit(const std::string& head) {
  // The head opens a string member; filling with 'x' leaves two bytes for the closing quote and
  // brace, so a 10-byte head gets kMaxMessage - 12 fill bytes and the whole message is exactly
  // kMaxMessage.
  std::string m = head;
  m.append(qb::link::kMaxMessage - m.size() - 2, 'x');
  m += "\"}";
  return m;
}

void bmDecodeAtLimit(benchmark::State& state, std::string head) {
  const std::string m = atLimit(head);
  for (auto _ : state) {
    auto r = qb::link::decodeServerMsg(m);
    // A message at the limit is expected to decode, so a failure marks the run as errored.
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(m.size()));
}
// BENCHMARK_CAPTURE registers bmDecodeAtLimit once per head, with the suffix as the benchmark's
// name.
BENCHMARK_CAPTURE(bmDecodeAtLimit, panel_send_20MiB, std::string(R"({"t":"panel_send","text":")"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bmDecodeAtLimit, space_shot_20MiB_raw,
                  std::string(R"({"t":"space_shot","png":")"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
