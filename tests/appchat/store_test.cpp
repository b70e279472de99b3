// Chat files: unreadable files are skipped and kept, saves are never seen half written,
// failed saves retry, old chats are pruned.

#include "appchat/store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

using StoreTest = ManagerTest;

Chat chatOf(std::string id, std::int64_t updated, std::size_t items = 2) {
  Chat c{.id = std::move(id),
         .engine = "claude",
         .title = "t",
         .created = updated,
         .updated = updated};
  for (std::size_t i = 0; i < items; ++i)
    c.items.push_back({.kind = i % 2 ? "assistant" : "user", .text = "x"});
  c.have = static_cast<std::int64_t>(items);
  return c;
}

TEST_F(StoreTest, BrokenFilesSkippedLoggedOnceAndKept) {
  seed(chatOf("good", clock_));
  write("chats/notjson.json", "{oops");
  write("chats/noitems.json", R"({"id":"noitems","engine":"claude"})");
  auto other = chatOf("other", clock_);
  write("chats/renamed.json", encodeChat(other));  // its id is not its name
  write("chats/bad name.json", encodeChat(chatOf("x", clock_)));
  std::filesystem::create_directories(path("chats/dir.json"));
  write("chats/good.json.tmp", "{half");
  start();
  auto list = m_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "good");
  m_->list();
  EXPECT_EQ(logCount("대화 파일을 못 읽어 넘김: "), 3u);
  for (const char* f : {"noitems.json", "notjson.json", "renamed.json"})
    EXPECT_EQ(logCount(std::string("대화 파일을 못 읽어 넘김: ") + f), 1u) << f;
  for (const char* f : {"chats/notjson.json", "chats/noitems.json", "chats/renamed.json"})
    EXPECT_TRUE(exists(f));
  EXPECT_TRUE(m_->open("renamed").error().is(kMissing));
  // A new chat may not take the name of a file that is kept.
  auto r = req("hi");
  r.newId = "renamed";
  EXPECT_TRUE(m_->send(r).error().is(kBad));
}

TEST_F(StoreTest, SavedFilesAreOwnerOnlyAndHaveIsClamped) {
  auto c = chatOf("c1", clock_);
  c.have = 9;
  seed(c);
  struct stat st {};
  ASSERT_EQ(::stat(path("chats/c1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path("chats").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Store(dir_).load("c1")->have, 2);
  EXPECT_TRUE(Store(dir_).load("../x").error().is(kBadChatID));
  EXPECT_TRUE(Store(dir_).remove("gone"));
}

// A process killed at any moment of a saving loop leaves a file that loads; a reader running
// beside it never sees a torn file.
TEST_F(StoreTest, SaveIsAtomicUnderKill) {
  Store st(dir_);
  ASSERT_TRUE(st.save(chatOf("c1", clock_)));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Store s(dir_);
      for (std::size_t i = 1;; ++i) {
        Chat c = chatOf("c1", clock_ + static_cast<std::int64_t>(i), 1 + (i * 37) % 400);
        c.items[0].text = std::string(1 + (i * 7919) % 60000, 'z');
        (void)s.save(c);
      }
    }
    int loads = 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(40 + 30 * round);
    while (std::chrono::steady_clock::now() < until) {
      auto c = st.load("c1");
      ASSERT_TRUE(c) << c.error().text();
      ++loads;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_GT(loads, 0);
    auto c = st.load("c1");
    ASSERT_TRUE(c) << "after kill: " << c.error().text();
  }
  // A temporary left by the kill is no chat.
  start();
  EXPECT_EQ(m_->list().size(), 1u);
}

// A listed chat whose file has since become unreadable is logged when an upload reaches for
// it, leaves the pending set, and nothing is sent for it.
TEST_F(StoreTest, ListedChatUnreadableAtUploadIsLogged) {
  auto c = chatOf("c1", clock_);
  c.have = 0;
  seed(c);
  start();
  ASSERT_EQ(m_->list().size(), 1u);
  write("chats/c1.json", "{oops");
  readyMsg();
  EXPECT_TRUE(eventually([&] { return logCount("대화 파일을 못 읽음: broken chat file") == 1; }));
  ASSERT_TRUE(eventually([&] { return !m_->sending(); }));
  EXPECT_EQ(link_.count("chat_put"), 0u);
  readyMsg();  // no longer pending: not tried, not logged again
  ASSERT_TRUE(eventually([&] { return !m_->sending(); }));
  EXPECT_EQ(logCount("대화 파일을 못 읽음: "), 1u);
  EXPECT_TRUE(exists("chats/c1.json"));
}

TEST_F(StoreTest, FailedSaveRetriesAndLogsOnce) {
  // A file where the chat folder should be: every save fails until it is gone.
  write("chats", "blocker");
  start();
  auto id = m_->send(req("hi"));
  ASSERT_TRUE(id);
  m_->stop(*id);
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(logCount("대화 파일을 못 씀: "), 1u);
  timers_.advance(5s);
  timers_.advance(5s);
  EXPECT_EQ(logCount("대화 파일을 못 씀: "), 1u) << "logged once until a save succeeds";
  std::filesystem::remove(path("chats"));
  timers_.advance(5s);
  EXPECT_EQ(onDisk(*id).items.size(), 1u);
  EXPECT_EQ(timers_.pending(), 0u) << "no retry after success";
}

TEST_F(StoreTest, Pruning) {
  const std::int64_t day = 86'400'000;
  seed(chatOf("old", clock_ - 8 * day));
  seed(chatOf("recent", clock_ - 6 * day));
  for (int i = 0; i < 300; ++i) seed(chatOf("n" + std::to_string(1000 + i), clock_ - i));
  start();
  auto list = m_->list();  // offline: the service hears of it after the next ready
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front().id, "n1000");
  EXPECT_EQ(list.back().id, "n1299");
  EXPECT_FALSE(exists("chats/old.json"));
  EXPECT_FALSE(exists("chats/recent.json")) << "301st in list order";
  EXPECT_EQ(link_.count("chat_del"), 0u);
  readyMsg();
  std::set<std::string> dels;
  for (const auto& s : link_.all("chat_del"))
    dels.insert(std::string(s.v.at("chatId").as_string()));
  EXPECT_EQ(dels, (std::set<std::string>{"old", "recent"}));
}

TEST_F(StoreTest, PruneOnlineTellsAtOnceAndDeleteWhileOffline) {
  const std::int64_t day = 86'400'000;
  seed(chatOf("old", clock_ - 8 * day));
  seed(chatOf("keep", clock_));
  start();
  readyMsg();  // loads the index while online, on the upload task
  ASSERT_TRUE(eventually([&] { return link_.count("chat_del") == 1; }));
  m_->down();
  ASSERT_TRUE(m_->deleteChat("keep"));
  EXPECT_TRUE(m_->deleteChat("keep").error().is(kMissing));
  EXPECT_TRUE(m_->deleteChat("a/b").error().is(kBad));
  EXPECT_EQ(link_.count("chat_del"), 1u);
  link_.failing = {"chat_del"};
  readyMsg();
  link_.failing.clear();
  readyMsg();  // a failed announcement is tried again
  ASSERT_EQ(link_.count("chat_del"), 2u);
  EXPECT_EQ(link_.all("chat_del")[1].v.at("chatId").as_string(), "keep");
}

}  // namespace
}  // namespace qb::appchat::test
