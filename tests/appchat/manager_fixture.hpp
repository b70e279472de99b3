/*
 * Builds a chat Manager for the tests over FakeLink, FakeRunner, manual timers and a clock held in
 * an atomic. FakeLink records each outbound message as JSON, can fail chosen kinds and can answer
 * through a hook. In FakeRunner each run blocks on an event inbox that the test feeds. The Options
 * send log, emit and ended callbacks into vectors guarded by mu_, so tests read them while the
 * manager's own tasks keep running. The usual order is start(), then autoToken() to answer token
 * requests, then readyMsg(), then send. Tests then wait with eventually(), because the manager
 * works on its own tasks.
 */
#pragma once
// A chat manager over a recording fake link, a scripted fake run driver and test time.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appchat/manager.hpp"
#include "base/inbox.hpp"
#include "base/timers.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace qb::appchat::test {
namespace json = boost::json;
using namespace std::chrono_literals;

using ::qb::test::eventually;

// What the manager sent to the service.
struct Sent {
  std::string kind;  // run_token, run_end, chat_put, chat_del
  json::object v;
};

// Its state is read by the test thread and written from the manager's tasks, so every member
// behind mu_ is touched only under the lock.
class FakeLink final : public link::Outbound {
 public:
  // Called (without the fake's lock) after each message is recorded; may answer it.
  std::function<void(const Sent&)> hook;
  std::set<std::string> failing;  // kinds whose send fails
  std::function<void()> onFail;   // called (without the lock) as a send is about to fail

  // Turns each outbound variant into a JSON object holding only the fields the tests check, then
  // passes it to record.
  Status send(const link::OutMsg& msg) override {
    if (const auto* t = std::get_if<link::out::RunToken>(&msg)) {
      json::object o{{"runId", t->runId}, {"chatId", t->chat}, {"engine", t->engine}};
      json::array a;
      for (const auto& x : t->active) a.emplace_back(x);
      o["active"] = std::move(a);
      // Only the number of files is kept, not their contents.
      o["files"] = t->files.size();
      return record({"run_token", std::move(o)});
    }
    if (const auto* e = std::get_if<link::out::RunEnd>(&msg)) {
      json::object o{{"runId", e->runId}};
      if (e->usage)
        o["usage"] = json::object{{"in", e->usage->in},
                                  {"cw", e->usage->cw},
                                  {"cr", e->usage->cr},
                                  {"out", e->usage->out}};
      return record({"run_end", std::move(o)});
    }
    if (const auto* p = std::get_if<link::out::ChatPut>(&msg))
      return record({"chat_put", p->chat.as_object()});
    if (const auto* d = std::get_if<link::out::ChatDel>(&msg))
      return record({"chat_del", {{"chatId", d->chatId}}});
    // A variant kind the chat manager should never send fails the test, and the send also returns
    // a failure.
    ADD_FAILURE() << "the chat manager sent kind " << msg.index();
    return fail("unexpected kind");
  }

  // Returns copies, so the caller can inspect them without holding the lock; an empty kind returns
  // every message.
  std::vector<Sent> all(const std::string& kind = "") const {
    std::lock_guard l(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (kind.empty() || s.kind == kind) out.push_back(s);
    return out;
  }
  std::size_t count(const std::string& kind) const { return all(kind).size(); }
  // The chat_put messages not yet taken, oldest first.
  std::optional<json::object> takePut() {
    std::lock_guard l(mu_);
    if (puts_.empty()) return std::nullopt;
    auto p = std::move(puts_.front());
    puts_.pop_front();
    return p;
  }
  // Drops the chat_put messages not yet taken: lost with the connection.
  void dropPuts() {
    std::lock_guard l(mu_);
    puts_.clear();
  }
  // Clears the record and the put queue, but leaves failing, hook and onFail as they are.
  void reset() {
    std::lock_guard l(mu_);
    sent_.clear();
    puts_.clear();
  }
  std::size_t queuedPuts() const {
    std::lock_guard l(mu_);
    return puts_.size();
  }

 private:
  // A send of a failing kind is neither recorded nor queued. The lock is released before onFail or
  // hook runs, so those callbacks can call into the manager, which may send again and re-enter
  // here without deadlock.
  Status record(Sent s) {
    bool fails;
    {
      std::lock_guard l(mu_);
      fails = failing.contains(s.kind);
      if (!fails) {
        sent_.push_back(s);
        if (s.kind == "chat_put") puts_.push_back(s.v);
      }
    }
    if (fails) {
      if (onFail) onFail();
      return fail("send failed");
    }
    // The hook sees only sends that succeeded.
    if (hook) hook(s);
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::deque<json::object> puts_;
};

// Each run waits for the events the test feeds it; a stop ends it with `done` (not finished),
// as the real driver does.
class FakeRunner final : public ChatRunner {
 public:
  // Per-run state. stop is a context of its own, so a run ends when the manager's context ends,
  // when stop(runId) is called, or when stopAll runs.
  struct Live {
    agent::Spec spec;
    Context stop = Context::background().withCancel();
    // Holds up to 1024 events that the test has fed but the run has not yet read.
    base::Inbox<agent::Event> feed{1024};
  };

  // Registers the run, then hands the test's events to the sink one by one until the run ends.
  void run(const Context& ctx, const agent::Spec& spec, agent::Sink& sink) override {
    auto live = std::make_shared<Live>();
    live->spec = spec;
    {
      std::lock_guard l(mu_);
      // After stopAll every new run starts out stopped, so it ends at once with a done event.
      if (closed_) live->stop.cancel();
      runs_[spec.runId] = live;
      specs_.push_back(spec);
    }
    // Keeps the subscription alive for the loop, so the end of the manager's context cancels this
    // run's stop.
    auto sub = ctx.onDone([live] { live->stop.cancel(); });
    for (;;) {
      // The loop takes an empty result as the stop having been canceled. It then reports done
      // without finished, which the manager treats as a stop rather than a finish.
      auto e = live->feed.pop(live->stop);
      if (!e) {
        agent::Event done;
        done.type = agent::kDone;
        sink.event(spec.runId, done);
        break;
      }
      // A "session" event goes to sink.session instead of sink.event and is not counted in
      // handled.
      if (e->type == "session") {
        sink.session(spec.runId, e->text);
        continue;
      }
      sink.event(spec.runId, *e);
      // Counted only after sink.event returns.
      ++handled;
      // A done or error event ends the run, just as a stop does.
      if (e->type == agent::kDone || e->type == agent::kError) break;
    }
    std::lock_guard l(mu_);
    runs_.erase(spec.runId);
  }
  // Every request is recorded, even for a run that is unknown or has already ended. This lets
  // tests count repeated stops.
  void stop(const std::string& runId) override {
    std::shared_ptr<Live> live;
    {
      std::lock_guard l(mu_);
      stops_.push_back(runId);
      if (auto it = runs_.find(runId); it != runs_.end()) live = it->second;
    }
    if (live) live->stop.cancel();
  }
  std::atomic<int> handled{0};

  // Takes runs again after StopAll, for a test that makes a new manager.
  void reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
  }  // events the sink has taken in full

  // Copies the map under the lock and cancels outside it, because a run's exit takes the same lock
  // to erase itself.
  void stopAll() override {
    std::map<std::string, std::shared_ptr<Live>> all;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      ++stopAlls_;
      all = runs_;
    }
    for (auto& [id, live] : all) live->stop.cancel();
  }

  // Waits for the run of that id to be in the driver.
  bool waitRun(const std::string& runId) {
    return eventually([&] {
      std::lock_guard l(mu_);
      return runs_.contains(runId);
    });
  }
  // runs_.at throws if the run is not yet or no longer in the driver, so tests call waitRun first.
  // A full inbox fails the test.
  void feed(const std::string& runId, agent::Event e) {
    std::shared_ptr<Live> live;
    {
      std::lock_guard l(mu_);
      live = runs_.at(runId);
    }
    ASSERT_TRUE(live->feed.tryPush(std::move(e)));
  }
  std::vector<agent::Spec> specs() const {
    std::lock_guard l(mu_);
    return specs_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard l(mu_);
    return stops_;
  }
  int stopAlls() const {
    std::lock_guard l(mu_);
    return stopAlls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Live>> runs_;
  std::vector<agent::Spec> specs_;
  std::vector<std::string> stops_;
  int stopAlls_ = 0;
  bool closed_ = false;
};

inline agent::Event ev(std::string_view type, std::string text = {}) {
  agent::Event e;
  e.type = std::string(type);
  e.text = std::move(text);
  return e;
}
inline agent::Event toolStart(std::string name) {
  agent::Event e = ev(agent::kToolStart);
  e.name = std::move(name);
  e.summary = "doing " + e.name;
  return e;
}
inline agent::Event toolEnd(bool ok) {
  agent::Event e = ev(agent::kToolEnd);
  e.ok = ok;
  return e;
}
// The only helper that sets finished. Its default usage appears as in 1, cw 2, cr 3 and out 4 in
// the run_end message.
inline agent::Event finished(agent::Usage u = {1, 2, 3, 4}) {
  agent::Event e = ev(agent::kDone);
  e.finished = true;
  e.usage = u;
  return e;
}

class ManagerTest : public qb::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    dir_ = path("chats");
  }
  // The manager is destroyed before the sandbox is torn down, so its tasks and file writes end
  // first.
  void TearDown() override {
    m_.reset();
    Sandbox::TearDown();
  }

  // claudeAlias maps only "sonnet" to a full model id and returns an empty string for anything
  // else.
  Options options() {
    Options o;
    o.dir = dir_;
    o.link = &link_;
    o.runner = &runner_;
    o.lang = [] { return std::string("en"); };
    o.log = [this](std::string_view s) {
      std::lock_guard l(mu_);
      logs_.emplace_back(s);
    };
    o.emit = [this](std::string_view name, const json::value& v) {
      std::lock_guard l(mu_);
      emits_.emplace_back(std::string(name), v);
    };
    o.ended = [this](const End& e) {
      std::lock_guard l(mu_);
      ends_.push_back(e);
    };
    // The manager's clock reads clock_, so a test moves time by storing into it.
    o.now = [this] { return clock_.load(); };
    o.timers = &timers_;
    o.claudeAlias = [](std::string_view m) {
      return m == "sonnet" ? std::string("claude-sonnet-full") : std::string();
    };
    return o;
  }
  void start() {
    start([](Options&) {});
  }
  // The tweak can replace any option before the manager is built.
  void start(const std::function<void(Options&)>& tweak) {
    auto o = options();
    tweak(o);
    // The old manager is destroyed before the new one is made, so two managers never share the
    // directory, link and runner at once.
    m_.reset();
    m_ = std::make_unique<Manager>(std::move(o));
    mp_ = m_.get();
  }

  // The service answers every run_token with a token.
  void autoToken(std::string error = {}) {
    // With no error, each run_token is answered with an ok ack carrying a token, MCP URL and memo.
    // With an error, the ack is a refusal carrying that error. Any other kind is ignored.
    link_.hook = [this, error](const Sent& s) {
      if (s.kind != "run_token") return;
      link::in::RunTokenAck a;
      a.runId = std::string(s.v.at("runId").as_string());
      a.ok = error.empty();
      if (error.empty()) {
        a.token = "tok-1";
        a.mcpUrl = "https://svc/mcp";
        a.memo = "memo";
      } else {
        a.error = error;
      }
      mp_.load()->onServer(a);  // the drive task may still ask while the manager is being closed
    };
  }
  void readyMsg(std::string boot = "b1") {
    link::in::Ready r;
    r.bootId = std::move(boot);
    m_->onServer(r);
  }
  SendReq req(std::string text, std::string chat = {}) {
    SendReq r;
    r.chatId = std::move(chat);
    r.engine = "claude";
    r.text = std::move(text);
    return r;
  }
  // The run id the driver got for the n-th run.
  std::string runID(std::size_t n) {
    // Waits until at least n + 1 runs have reached the driver, then gives the n-th run's id.
    EXPECT_TRUE(eventually([&] { return runner_.specs().size() > n; }));
    return runner_.specs().at(n).runId;
  }
  bool ended(std::size_t n) {
    return eventually([&] {
      std::lock_guard l(mu_);
      return ends_.size() >= n;
    });
  }
  bool idle() {
    return eventually([&] { return !m_->busy(); });
  }
  std::vector<std::string> emitNames() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [n, v] : emits_) out.push_back(n);
    return out;
  }
  std::size_t logCount(std::string_view prefix) {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    // starts_with gives 0 or 1, so n counts the matching lines.
    for (auto& s : logs_) n += s.starts_with(prefix);
    return n;
  }
  // Reads the file through a separate Store. If loading fails, the test fails and an empty Chat
  // comes back.
  Chat onDisk(const std::string& id) {
    auto c = Store(dir_).load(id);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : Chat{};
  }
  // A chat file written directly.
  void seed(const Chat& c) { ASSERT_TRUE(Store(dir_).save(c)); }

  std::string dir_;
  FakeLink link_;
  FakeRunner runner_;
  base::ManualTimers timers_;
  std::atomic<std::int64_t> clock_{1'700'000'000'000};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, json::value>> emits_;
  std::vector<End> ends_;
  // Gives the hook thread a pointer it can read while m_ is being reset.
  std::atomic<Manager*> mp_{nullptr};
  std::unique_ptr<Manager> m_;  // last: goes first
};

}  // namespace qb::appchat::test
