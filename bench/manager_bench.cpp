// The chat manager: loading the index of a full chat folder (300 chats of a realistic size),
// and what an upload costs on the wire per item compared with the item itself.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "appchat/manager.hpp"
#include "appchat/store.hpp"

namespace {

namespace json = boost::json;
using namespace qb::appchat;

const std::int64_t kNow = 1'700'000'000'000;

// A chat as people have them: a dozen turns, each a question, a few tool calls and an answer
// of a couple of thousand characters, some of it Korean.
Chat realistic(std::string id, std::int64_t updated) {
  Chat c{.id = std::move(id),
         .engine = "claude",
         .title = "로그인 페이지 점검",
         .created = updated,
         .updated = updated};
  for (int t = 0; t < 12; ++t) {
    c.items.push_back(
        {.kind = "user",
         .text = "이 페이지에서 로그인 버튼이 왜 안 눌리는지 봐 줘 " + std::to_string(t)});
    for (int k = 0; k < 4; ++k)
      c.items.push_back({.kind = "tool",
                         .name = "chrome_navigate",
                         .summary = "github.com/login 열기",
                         .ok = true});
    std::string answer;
    while (answer.size() < 2400)
      answer += "The button is covered by an overlay. 버튼 위에 다른 요소가 덮여 있습니다. ";
    c.items.push_back({.kind = "assistant", .text = answer});
  }
  c.have = static_cast<std::int64_t>(c.items.size());
  return c;
}

struct Folder {
  std::string dir;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    dir += "/chats";
  }
  ~Folder() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
};

class NullRunner final : public ChatRunner {
 public:
  void run(const qb::Context&, const qb::agent::Spec&, qb::agent::Sink&) override {}
  void stop(const std::string&) override {}
  void stopAll() override {}
};

// Answers every upload with everything confirmed and counts its bytes.
class CountingLink final : public qb::link::Outbound {
 public:
  Manager* m = nullptr;
  // Written by the manager's upload task, read by the benchmark.
  std::atomic<std::size_t> bytes = 0, items = 0, puts = 0;
  qb::Status send(const qb::link::OutMsg& sent) override {
    const auto* p = std::get_if<qb::link::out::ChatPut>(&sent);
    if (!p) return {};
    const json::value& put = p->chat;
    // The message as the link writes it: the put's members under `t`.
    json::object msg{{"t", "chat_put"}};
    for (const auto& kv : put.as_object()) msg[kv.key()] = kv.value();
    bytes += json::serialize(msg).size();
    const auto& o = put.as_object();
    const auto n = o.at("items").as_array().size();
    items += n;
    ++puts;
    qb::link::in::ChatPutAck a;
    a.chatId = std::string(o.at("chatId").as_string());
    a.reqId = std::string(o.at("reqId").as_string());
    a.ok = true;
    a.have = o.at("from").as_int64() + static_cast<std::int64_t>(n);
    m->onServer(a);
    return {};
  }
};

Options opts(const std::string& dir, qb::link::Outbound& link, ChatRunner& runner,
             qb::base::Timers& timers) {
  Options o;
  o.dir = dir;
  o.link = &link;
  o.runner = &runner;
  o.now = [] { return kNow; };
  o.timers = &timers;
  return o;
}

void bmIndexLoad300(benchmark::State& state) {
  Folder f;
  Store st(f.dir);
  std::size_t bytes = 0;
  for (int i = 0; i < 300; ++i) {
    Chat c = realistic("chat-" + std::to_string(i), kNow - i * 60'000);
    bytes += encodeChat(c).size();
    (void)st.save(c);
  }
  CountingLink link;
  NullRunner runner;
  qb::base::ManualTimers timers;
  for (auto _ : state) {
    Manager m(opts(f.dir, link, runner, timers));
    auto list = m.list();
    if (list.size() != 300) state.SkipWithError("not every chat listed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["folder_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["chat_KB"] = static_cast<double>(bytes) / 300 / 1e3;
}
BENCHMARK(bmIndexLoad300)->Unit(benchmark::kMillisecond);

// Uploading one whole chat from nothing confirmed: wire bytes per item against the item's
// own written size.
void bmUploadBytesPerItem(benchmark::State& state) {
  Folder f;
  Chat c = realistic("upload-me", kNow);
  c.have = 0;
  std::size_t own = 0;
  for (const Item& it : c.items) own += json::serialize(toJson(it)).size();
  CountingLink link;
  NullRunner runner;
  qb::base::ManualTimers timers;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir);
    (void)Store(f.dir).save(c);
    link.bytes = link.items = link.puts = 0;
    state.ResumeTiming();
    Manager m(opts(f.dir, link, runner, timers));
    link.m = &m;
    m.onServer(qb::link::in::Ready{});
    // Uploads go out from the manager's own task.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (link.items < c.items.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.counters["items"] = static_cast<double>(link.items);
  state.counters["puts"] = static_cast<double>(link.puts);
  state.counters["wire_B_per_item"] =
      static_cast<double>(link.bytes.load()) / static_cast<double>(link.items.load());
  state.counters["own_B_per_item"] = static_cast<double>(own) / static_cast<double>(c.items.size());
  state.counters["wire_over_own"] =
      static_cast<double>(link.bytes.load()) / static_cast<double>(own);
}
BENCHMARK(bmUploadBytesPerItem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
