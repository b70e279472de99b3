// The upload task: a slow send holds up neither a run nor its end, a run's end waits for the
// link to be ready again, a confirmed count is on disk before anything depends on it, and a
// side-panel message resumes every chat whose uploading was paused.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "appchat/upload.hpp"
#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

class UploadTaskTest : public ManagerTest {
 protected:
  // The service takes the whole upload.
  static link::in::ChatPutAck okAck(const json::object& put) {
    link::in::ChatPutAck a;
    a.chatId = std::string(put.at("chatId").as_string());
    a.reqId = std::string(put.at("reqId").as_string());
    a.ok = true;
    a.have =
        put.at("from").as_int64() + static_cast<std::int64_t>(put.at("items").as_array().size());
    return a;
  }
  json::object nextPut() {
    std::optional<json::object> p;
    EXPECT_TRUE(eventually([&] { return (p = link_.takePut()).has_value(); }));
    return p.value_or(json::object{});
  }
  // Adds `more` to what the link's hook does with each message.
  void alsoOnSend(std::function<void(const Sent&)> more) {
    link_.hook = [before = link_.hook, more = std::move(more)](const Sent& s) {
      if (before) before(s);
      more(s);
    };
  }
};

// A send that takes seconds (a slow service behind its write limit) must not hold the run: the
// run folds every event and ends with its full text while the first upload is still blocked;
// then everything goes out in order.
TEST_F(UploadTaskTest, ABlockedSendHoldsUpNeitherTheRunNorItsEnd) {
  std::mutex gm;
  std::condition_variable gcv;
  bool released = false;
  std::atomic<bool> blocked{false};
  start();
  autoToken();
  alsoOnSend([&](const Sent& s) {
    if (s.kind != "chat_put") return;
    std::unique_lock l(gm);
    blocked = true;
    gcv.wait_for(l, 8s, [&] { return released; });
    blocked = false;
  });
  readyMsg();
  auto id = m_->send(req("question"));
  ASSERT_TRUE(id);
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  for (const auto& e : {ev(agent::kTextDelta, "first "), toolStart("nav"), toolEnd(true),
                        ev(agent::kTextDelta, "last"), toolStart("read"), toolEnd(false),
                        ev(agent::kTextDelta, " words")})
    runner_.feed(run, e);
  runner_.feed(run, finished());
  ASSERT_TRUE(ended(1));
  EXPECT_TRUE(blocked) << "the run ended only once the upload was let through";
  const auto items = m_->open(*id)->items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items.back().text, " words");

  {
    std::lock_guard l(gm);
    released = true;
  }
  gcv.notify_all();
  std::int64_t have = 0;
  json::array uploaded;
  while (have < 6) {
    auto p = nextPut();
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p.at("from").as_int64(), have) << "in order, nothing twice";
    for (const auto& it : p.at("items").as_array()) uploaded.push_back(it);
    m_->onServer(okAck(p));
    have = okAck(p).have.value();
  }
  json::array mine;
  for (const Item& it : items) mine.push_back(toJson(it.forUpload("en")));
  EXPECT_EQ(uploaded, mine);
  ASSERT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));
  // The last upload tells the service that the run is over.
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : link_.all("chat_put"))
      if (!s.v.at("running").as_bool() &&
          s.v.at("from").as_int64() + std::ssize(s.v.at("items").as_array()) == 6)
        return true;
    return false;
  }));
}

// A run that ends while the link is down keeps its end until the link is ready again, whether
// the manager heard of the outage first, the send found it, or the link came back while the
// failed send was still returning.
TEST_F(UploadTaskTest, ARunEndWaitsForTheLink) {
  enum class Outage { kSeenFirst, kFoundBySend, kOverDuringSend };
  struct Case {
    const char* name;
    Outage outage;
  };
  for (const Case& tc :
       {Case{"link down before the end", Outage::kSeenFirst},
        Case{"send fails before the link is seen down", Outage::kFoundBySend},
        Case{"link back while the failed send returns", Outage::kOverDuringSend}}) {
    SCOPED_TRACE(tc.name);
    link_.reset();
    link_.onFail = nullptr;
    runner_.reopen();
    {
      std::lock_guard l(mu_);
      ends_.clear();
    }
    start();
    autoToken();
    readyMsg();
    const std::size_t runs = runner_.specs().size();
    ASSERT_TRUE(m_->send(req("go")));
    const std::string run = runID(runs);
    ASSERT_TRUE(runner_.waitRun(run));
    link_.failing = {"run_end"};
    std::atomic<bool> backDuringSend{false};
    if (tc.outage == Outage::kSeenFirst) m_->down();
    if (tc.outage == Outage::kOverDuringSend) {
      link_.onFail = [&] {
        if (backDuringSend.exchange(true)) return;
        link_.failing.clear();  // the new link works
        m_->down();
        readyMsg();
      };
    }
    runner_.feed(run, finished({5, 6, 7, 8}));
    ASSERT_TRUE(ended(1));
    ASSERT_TRUE(idle());
    if (tc.outage == Outage::kOverDuringSend) {
      ASSERT_TRUE(eventually([&] { return backDuringSend.load(); }));
    } else {
      // Before this the send was tried and failed, or (outage seen first) held back.
      if (tc.outage == Outage::kFoundBySend) m_->down();
      link_.failing.clear();
      EXPECT_EQ(link_.count("run_end"), 0u);
      readyMsg();
    }
    ASSERT_TRUE(eventually([&] { return link_.count("run_end") == 1; }));
    // The chat's last upload goes too, before the outage or after the reconnect, whichever the
    // failed send left it to.
    ASSERT_TRUE(eventually([&] {
      auto puts = link_.all("chat_put");
      return !puts.empty() && !puts.back().v.at("running").as_bool();
    }));
    const auto end = link_.all("run_end").at(0).v;
    EXPECT_EQ(end.at("runId").as_string(), run);
    EXPECT_EQ(end.at("usage").at("out").as_int64(), 8);
    m_.reset();
  }
}

// The confirmed count is on disk as soon as the answer is taken, before the next upload leaves,
// with no save timer needed: a kill just after cannot make the app send again what the service
// holds.
TEST_F(UploadTaskTest, TheConfirmedCountIsSavedBeforeAnythingDependsOnIt) {
  Chat c{.id = "five", .engine = "claude", .title = "t", .created = clock_, .updated = clock_};
  for (int i = 0; i < 5; ++i) c.items.push_back({.kind = "user", .text = "m" + std::to_string(i)});
  seed(c);
  c.id = "many";
  c.items.assign(150, Item{.kind = "user", .text = "x"});
  seed(c);
  start();
  std::atomic<std::int64_t> haveAtSecondPut{-1};
  alsoOnSend([&](const Sent& s) {
    if (s.kind == "chat_put" && s.v.at("chatId").as_string() == "many" &&
        s.v.at("from").as_int64() == 100)
      haveAtSecondPut = Store(dir_).load("many")->have;
  });
  readyMsg();
  std::map<std::string, json::object> first;
  for (int i = 0; i < 2; ++i) {
    auto p = nextPut();
    first[std::string(p.at("chatId").as_string())] = p;
  }
  m_->onServer(okAck(first["five"]));
  EXPECT_TRUE(eventually([&] { return Store(dir_).load("five")->have == 5; }))
      << "nothing more to send";
  m_->onServer(okAck(first["many"]));
  auto p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 100);
  ASSERT_TRUE(
      eventually([&] { return haveAtSecondPut != -1; }));  // the hook runs after the put is queued
  EXPECT_EQ(haveAtSecondPut.load(), 100) << "saved before the next batch left";
}

// An answer time-out pauses every chat; a side-panel message lifts the pause for all of them,
// not only for its own chat.
TEST_F(UploadTaskTest, APanelMessageResumesEveryPausedChat) {
  for (const char* id : {"a", "b"}) {
    Chat c{.id = id, .engine = "claude", .title = "t", .created = clock_, .updated = clock_};
    c.items = {{.kind = "user", .text = "q"}, {.kind = "assistant", .text = "r"}};
    seed(c);
  }
  start();
  autoToken();
  readyMsg();
  (void)nextPut();
  (void)nextPut();
  timers_.advance(30s);  // neither answer comes
  ASSERT_EQ(logCount("대화 올리기에 서버 답이 없어"), 1u);
  auto r = req("again", "a");
  r.panel = true;
  ASSERT_TRUE(m_->send(r));
  std::set<std::string> resumed;
  ASSERT_TRUE(eventually([&] {
    while (auto p = link_.takePut()) resumed.insert(std::string(p->at("chatId").as_string()));
    return resumed.size() == 2;
  })) << "only "
      << resumed.size() << " chat(s) resumed";
  m_->close();
}

// Stopping the app lets the ends of the runs it stops and their last uploads go out while the
// link is still up, however slow the link is, within the drain limit.
TEST_F(UploadTaskTest, ShutdownLetsTheLastEndAndUploadOut) {
  start();
  autoToken();
  alsoOnSend([&](const Sent& s) {
    if (s.kind == "run_end") std::this_thread::sleep_for(200ms);
    if (s.kind == "chat_put") mp_.load()->onServer(okAck(s.v));
  });
  readyMsg();
  ASSERT_TRUE(m_->send(req("long job")));
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  runner_.feed(run, ev(agent::kTextDelta, "halfway"));
  ASSERT_TRUE(eventually([&] { return runner_.handled == 1; }));
  m_->shutdown(5s);
  EXPECT_EQ(link_.count("run_end"), 1u);
  const auto puts = link_.all("chat_put");
  ASSERT_FALSE(puts.empty());
  const json::object& last = puts.back().v;
  EXPECT_FALSE(last.at("running").as_bool());
  EXPECT_EQ(json::serialize(last.at("items")),
            R"([{"kind":"assistant","text":"halfway"},{"kind":"error","code":"app_closed"}])");
}

}  // namespace
}  // namespace qb::appchat::test
