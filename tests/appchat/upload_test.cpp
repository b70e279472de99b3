// Keeping the service's copy in step: settled items, batches, answers, pauses, link changes.

#include "appchat/upload.hpp"

#include <random>
#include <string>

#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

// The service side of chat_put: its copy of each chat, and every fault it saw.
struct Service {
  std::map<std::string, std::vector<json::value>> copy;
  std::vector<std::string> faults;

  link::in::ChatPutAck answer(const json::object& put, std::string error = {}) {
    link::in::ChatPutAck a;
    a.chatId = std::string(put.at("chatId").as_string());
    a.reqId = std::string(put.at("reqId").as_string());
    auto& c = copy[a.chatId];
    if (!error.empty()) {
      a.ok = false;
      a.error = error;
      return a;
    }
    const auto from = static_cast<std::size_t>(put.at("from").as_int64());
    if (from > c.size()) {
      a.ok = false;
      a.error = "gap";
      a.have = static_cast<std::int64_t>(c.size());
      return a;
    }
    const auto& items = put.at("items").as_array();
    if (from < c.size() && !items.empty())
      faults.push_back(a.chatId + ": item " + std::to_string(from) + " twice");
    c.resize(from);
    for (const auto& it : items) c.push_back(it);
    a.ok = true;
    a.have = static_cast<std::int64_t>(c.size());
    return a;
  }
};

std::vector<json::value> uploadForm(const std::vector<Item>& items) {
  std::vector<json::value> out;
  for (const auto& it : items) out.push_back(toJson(it.forUpload("en")));
  return out;
}

Chat seeded(std::string id, std::size_t n, std::int64_t updated) {
  Chat c{.id = std::move(id),
         .engine = "claude",
         .title = "t",
         .created = updated,
         .updated = updated};
  for (std::size_t i = 0; i < n; ++i)
    c.items.push_back({.kind = i % 2 ? "assistant" : "user", .text = "m" + std::to_string(i)});
  return c;
}

TEST(Upload, SettledAndBatch) {
  std::vector<Item> items = {{.kind = "user", .text = "q"},
                             {.kind = "tool", .name = "a", .ok = true},
                             {.kind = "assistant", .text = "partial"}};
  EXPECT_EQ(settled(items, false), 3u);
  EXPECT_EQ(settled(items, true), 2u) << "the growing answer waits";
  items[1].ok.reset();
  EXPECT_EQ(settled(items, false), 1u) << "an open tool call waits";

  std::vector<Item> many(250, Item{.kind = "user", .text = "x"});
  EXPECT_EQ(batch(many, 0, 250, 0, "en").size(), 100u);
  EXPECT_EQ(batch(many, 0, 250, 500, "en").size(), 100u);
  EXPECT_EQ(batch(many, 240, 250, 0, "en").size(), 10u);
  EXPECT_EQ(batch(many, 0, 250, 7, "en").size(), 7u);
  std::vector<Item> big(6, Item{.kind = "user", .text = std::string(80'000, 'b')});
  auto b = batch(big, 0, 6, 0, "en");
  ASSERT_EQ(b.size(), 4u) << "each cut to 50,000; a fifth would pass 200,000";
  EXPECT_EQ(b[0].text.size(), 50'000u);
  std::vector<Item> photos = {{.kind = "user", .attachments = {{.id = "img-1"}, {.id = "img-2"}}}};
  EXPECT_EQ(batch(photos, 0, 1, 0, "en")[0].text, "(2 photos)");
}

class UploadTest : public ManagerTest {
 protected:
  link::in::ChatPutAck ack(const json::object& put, bool ok, std::optional<std::int64_t> have,
                           std::string error = {}) {
    link::in::ChatPutAck a;
    a.chatId = std::string(put.at("chatId").as_string());
    a.reqId = std::string(put.at("reqId").as_string());
    a.ok = ok;
    a.have = have;
    a.error = std::move(error);
    return a;
  }
  json::object nextPut() {
    std::optional<json::object> p;
    EXPECT_TRUE(eventually([&] { return (p = link_.takePut()).has_value(); }));
    return p.value_or(json::object{});
  }
  static std::size_t n(const json::object& put) { return put.at("items").as_array().size(); }
};

TEST_F(UploadTest, StreamingRunUploadsOnlySettledItems) {
  start();
  autoToken();
  readyMsg();
  auto id = m_->send(req("question"));
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  auto p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 0);
  EXPECT_EQ(p.at("title").as_string(), "question");
  EXPECT_EQ(json::serialize(p.at("items")), R"([{"kind":"user","text":"question"}])");
  EXPECT_TRUE(p.at("running").as_bool());
  // What the service is given is on disk already, before any save timer fires.
  EXPECT_EQ(onDisk(*id).items.size(), 1u);
  m_->onServer(ack(p, true, 1));

  for (int i = 0; i < 20; ++i) runner_.feed(run, ev(agent::kTextDelta, "word "));
  runner_.feed(run, toolStart("nav"));  // the answer stops growing; the tool call is open
  p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 1);
  EXPECT_FALSE(p.contains("title"));
  ASSERT_EQ(n(p), 1u);
  EXPECT_EQ(p.at("items").as_array()[0].at("text").as_string().size(), 100u);
  m_->onServer(ack(p, true, 2));
  runner_.feed(run, toolEnd(true));
  p = nextPut();
  EXPECT_EQ(json::serialize(p.at("items")),
            R"([{"kind":"tool","name":"nav","summary":"doing nav","ok":true}])");
  m_->onServer(ack(p, true, 3));
  runner_.feed(run, ev(agent::kTextDelta, "final"));
  runner_.feed(run, ev(agent::kTextDelta, " words"));
  ASSERT_TRUE(eventually([&] { return m_->open(*id)->items.size() == 4; }));
  EXPECT_EQ(link_.queuedPuts(), 0u) << "text deltas do not upload";
  runner_.feed(run, finished());
  ASSERT_TRUE(ended(1));
  p = nextPut();
  EXPECT_EQ(json::serialize(p.at("items")), R"([{"kind":"assistant","text":"final words"}])");
  EXPECT_FALSE(p.at("running").as_bool());
  m_->onServer(ack(p, true, 4));
  EXPECT_EQ(link_.queuedPuts(), 0u);
  timers_.advance(1s);
  EXPECT_EQ(onDisk(*id).have, 4);
}

TEST_F(UploadTest, AnswersMoveTheCount) {
  seed(seeded("c5", 5, clock_));
  seed(seeded("c200", 200, clock_));
  start();
  readyMsg();
  std::map<std::string, json::object> first;
  for (int i = 0; i < 2; ++i) {
    auto p = nextPut();
    first[std::string(p.at("chatId").as_string())] = p;
  }
  ASSERT_EQ(n(first["c5"]), 5u);
  EXPECT_FALSE(first["c5"].at("running").as_bool());
  // A confirmed count beyond the chat is clamped.
  m_->onServer(ack(first["c5"], true, 7));
  EXPECT_EQ(m_->open("c5")->items.size(), 5u);
  EXPECT_EQ(link_.queuedPuts(), 0u);
  // Too big: 100, then 50, then 25 items.
  ASSERT_EQ(n(first["c200"]), 100u);
  m_->onServer(ack(first["c200"], false, std::nullopt, "too_big"));
  auto p = nextPut();
  EXPECT_EQ(n(p), 50u);
  m_->onServer(ack(first["c200"], true, 100));  // an old request id: ignored
  EXPECT_EQ(link_.queuedPuts(), 0u);
  m_->onServer(ack(p, false, std::nullopt, "too_big"));
  p = nextPut();
  EXPECT_EQ(n(p), 25u);
  EXPECT_EQ(p.at("from").as_int64(), 0);
  m_->onServer(ack(p, true, 25));
  p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 25);
  EXPECT_EQ(n(p), 25u);
  // A gap answer moves the count to the service's.
  m_->onServer(ack(p, false, 10, "gap"));
  p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 10);
  // Busy: nothing until the pause is over.
  m_->onServer(ack(p, false, std::nullopt, "busy"));
  timers_.advance(9s);
  EXPECT_EQ(link_.queuedPuts(), 0u);
  timers_.advance(1s);
  p = nextPut();
  EXPECT_EQ(p.at("from").as_int64(), 10);
  // A refusal stops the chat for good; it stays listed and the panel hears too_long.
  m_->onServer(ack(p, false, std::nullopt, "full"));
  EXPECT_EQ(logCount("대화 올리기 멈춤: full"), 1u);
  timers_.advance(2s);
  EXPECT_EQ(onDisk("c200").stopped, "full");
  readyMsg();
  EXPECT_EQ(link_.queuedPuts(), 0u);
  auto r = req("more", "c200");
  r.panel = true;
  EXPECT_TRUE(m_->send(r).error().is(kTooLong));
  // chat_gone marks the chat; the file stays.
  link::in::ChatGone g;
  g.chatId = "c5";
  m_->onServer(g);
  timers_.advance(2s);
  EXPECT_EQ(onDisk("c5").stopped, "gone");
  r.chatId = "c5";
  EXPECT_TRUE(m_->send(r).error().is(kMissing));
}

TEST_F(UploadTest, SilencePausesEveryChatUntilReady) {
  seed(seeded("a", 150, clock_));
  seed(seeded("b", 3, clock_));
  start();
  readyMsg();
  auto p1 = nextPut();
  auto p2 = nextPut();
  auto& pa = p1.at("chatId").as_string() == "a" ? p1 : p2;
  auto& pb = p1.at("chatId").as_string() == "a" ? p2 : p1;
  m_->onServer(ack(pb, true, 3));
  timers_.advance(30s);  // a's answer never comes
  EXPECT_EQ(logCount("대화 올리기에 서버 답이 없어"), 1u);
  // b changes meanwhile; nothing goes out while paused.
  m_->onServer(ack(pa, true, 100));  // too late: ignored
  auto r = req("new", "b");
  ASSERT_TRUE(m_->send(r));
  timers_.advance(30s);
  EXPECT_EQ(link_.queuedPuts(), 0u);
  EXPECT_EQ(logCount("대화 올리기에 서버 답이 없어"), 1u);
  readyMsg();
  std::map<std::string, std::int64_t> from;
  for (int i = 0; i < 2; ++i) {
    auto p = nextPut();
    from[std::string(p.at("chatId").as_string())] = p.at("from").as_int64();
  }
  EXPECT_EQ(from["a"], 0) << "resumes from the confirmed count";
  EXPECT_EQ(from["b"], 3);
  m_->close();
}

// The service's copy ends equal to the app's chats, never holding an item twice or out of
// order, whatever it answers and however often the link drops.
TEST_F(UploadTest, ScriptedMixKeepsTheCopyExact) {
  for (unsigned round : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(dir_);
    link_.reset();
    runner_.reopen();
    Chat big = seeded("big", 260, clock_);
    for (int i = 0; i < 6; ++i) big.items[100 + i].text = std::string(70'000, 'L');
    seed(big);
    seed(seeded("small", 7, clock_));
    start();
    autoToken();
    readyMsg();
    const std::size_t runs = runner_.specs().size();
    const int handled0 = runner_.handled;
    auto id = m_->send(req("stream please"));
    const std::string run = runID(runs);
    ASSERT_TRUE(runner_.waitRun(run));

    std::mt19937 rng(round);
    Service svc;
    int fed = 0;
    bool runOver = false;
    // Uploads go out from the manager's own task; the service acts only once it has sent what
    // the last step started, as a reconnect comes long after any send that began before it.
    const auto sent = [&] { return eventually([&] { return !m_->sending(); }); };
    for (int step = 0; step < 4000; ++step) {
      ASSERT_TRUE(sent());
      if (!runOver && rng() % 3 == 0) {
        // The engine goes on: text, a tool call, more text; then it finishes.
        const int k = fed++;
        if (k == 40) {
          runner_.feed(run, finished());
          runOver = true;
        } else if (k % 7 == 3) {
          runner_.feed(run, toolStart("t" + std::to_string(k)));
        } else if (k % 7 == 5) {
          runner_.feed(run, toolEnd(k % 2 == 0));
        } else {
          runner_.feed(run, ev(agent::kTextDelta, "d" + std::to_string(k) + " "));
        }
        // The sink is done with it (and with the upload it started) before the service acts.
        if (runOver)
          ASSERT_TRUE(ended(1) && idle());
        else
          ASSERT_TRUE(eventually([&] { return runner_.handled == handled0 + fed; }));
      }
      auto p = link_.takePut();
      if (!p) {
        if (runOver && !eventually([&] { return link_.queuedPuts() > 0; }, 100ms)) {
          timers_.advance(10s);  // a busy pause runs out
          readyMsg("b1");        // a reconnect resumes what an answer time-out paused
          ASSERT_TRUE(sent());
          if (link_.queuedPuts() == 0) break;
        }
        continue;
      }
      // Every other request in flight is answered before time moves, so only the chosen one
      // can time out.
      auto settleOthers = [&] {
        for (bool more = true; more;) {
          more = false;
          while (auto q = link_.takePut()) {
            m_->onServer(svc.answer(*q));
            more = true;
          }
          ASSERT_TRUE(sent());
        }
      };
      switch (rng() % 10) {
        case 0:  // a single item is never too big here: that would stop the chat for good
          m_->onServer(svc.answer(*p, p->at("items").as_array().size() > 1 ? "too_big" : ""));
          break;
        case 1:
          m_->onServer(svc.answer(*p, "busy"));
          settleOthers();
          timers_.advance(10s);
          break;
        case 2:  // silence: the request is lost; the answer timer pauses uploading
          settleOthers();
          timers_.advance(30s);
          // What the timer set going leaves before the link drops, as it would on a real link.
          ASSERT_TRUE(sent());
          link_.dropPuts();
          readyMsg("b1");
          break;
        case 3:  // the link drops before the request arrives
          m_->down();
          ASSERT_TRUE(sent());
          link_.dropPuts();
          readyMsg("b1");
          break;
        case 4: {  // the service misses earlier items and says so
          link::in::ChatPutAck a;
          a.chatId = std::string(p->at("chatId").as_string());
          a.reqId = std::string(p->at("reqId").as_string());
          a.ok = false;
          a.error = "gap";
          a.have = static_cast<std::int64_t>(svc.copy[a.chatId].size());
          m_->onServer(a);
          break;
        }
        default:
          m_->onServer(svc.answer(*p));
      }
    }
    ASSERT_TRUE(ended(1));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(svc.faults.empty()) << svc.faults.front();
    for (const std::string& c : {std::string("big"), std::string("small"), *id}) {
      auto view = m_->open(c);
      ASSERT_TRUE(view);
      EXPECT_EQ(svc.copy[c], uploadForm(view->items)) << c;
    }
    EXPECT_EQ(onDisk("big").have, 260);
    m_.reset();
    std::lock_guard l(mu_);
    ends_.clear();
  }
}

}  // namespace
}  // namespace qb::appchat::test
