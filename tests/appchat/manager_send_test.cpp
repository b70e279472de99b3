// Every refusal of a new message, in the order the checks are made.

#include <string>

#include "appchat/attach.hpp"
#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

// Each emoji counts two units, so 4,001 of them is 8,002 units, which is over the 8,000 limit.
std::string emoji(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  return s;
}

// The data starts with the PNG signature, so the bytes match the declared mime.
Attach png(std::string id) {
  Attach a;
  a.id = std::move(id);
  a.name = "p.png";
  a.type = "image/png";
  a.size = 10;
  a.width = 1;
  a.height = 1;
  a.view.mime = "image/png";
  a.view.data = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
  return a;
}

class SendTest : public ManagerTest {
 protected:
  // Three chats that run until stopped: a-chat (claude), b-chat, c-chat.
  void threeRunning() {
    // Three runs kept in progress use up the run limit, so the cases below reach kTooMany for a
    // fourth.
    autoToken();
    readyMsg();
    for (const char* id : {"a-chat", "b-chat", "c-chat"}) {
      auto r = req("hi");
      // newId fixes the new chat's id, so later cases can address these chats by name.
      r.newId = id;
      ASSERT_TRUE(m_->send(r)) << id;
    }
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(runner_.waitRun(runID(i)));
  }
};

// The seeded chats each trigger one refusal: stopped "full" gives too long, stopped "gone" gives
// missing, and codex uses another engine. big is ten characters under kMaxChatChars, and pic-chat
// already holds img-1.
TEST_F(SendTest, RefusalsInOrder) {
  Chat full{.id = "full-chat",
            .engine = "claude",
            .title = "t",
            .items = {{.kind = "user", .text = "x"}},
            .updated = clock_.load(),
            .stopped = "full"};
  Chat goneChat = full;
  goneChat.id = "gone-chat";
  goneChat.stopped = "gone";
  Chat codex{.id = "codex-chat", .engine = "codex", .title = "t", .updated = clock_.load()};
  Chat big{.id = "big-chat", .engine = "claude", .title = "t", .updated = clock_.load()};
  big.items.push_back({.kind = "assistant", .text = std::string(kMaxChatChars - 10, 'a')});
  Chat picChat{.id = "pic-chat", .engine = "claude", .title = "t", .updated = clock_.load()};
  picChat.items.push_back({.kind = "user", .text = "", .attachments = {{.id = "img-1"}}});
  for (const Chat* c : {&full, &goneChat, &codex, &big, &picChat}) seed(*c);
  start();
  threeRunning();

  struct Case {
    const char* name;
    std::function<void(SendReq&)> edit;
    const Sentinel* want;  // null: accepted
  };
  auto chat = [](const char* id) { return [id](SendReq& r) { r.chatId = id; }; };
  // Many cases break two checks at once, and the expected error shows which check comes first.
  const Case cases[] = {
      {"bad target kind, before everything else",
       [](SendReq& r) {
         r.target = link::RunTarget{"tab", "1"};
         r.text = std::string(9000, 'x');
       },
       &kBad},
      {"target id of 129",
       [](SendReq& r) {
         r.target = link::RunTarget{"browser", std::string(129, 'i')};
       },
       &kBad},
      {"unknown engine beats too long",
       [](SendReq& r) {
         r.engine = "gpt";
         r.text = std::string(9000, 'x');
       },
       &kBad},
      {"bad model", [](SendReq& r) { r.model = "-x"; }, &kBad},
      {"bad chat id", [](SendReq& r) { r.chatId = "a/b"; }, &kBad},
      {"only spaces", [](SendReq& r) { r.text = " \t\xE3\x80\x80\n"; }, &kBad},
      {"new id with chat id",
       [](SendReq& r) {
         r.chatId = "a-chat";
         r.newId = "n";
       },
       &kBad},
      {"bad new id", [](SendReq& r) { r.newId = "a b"; }, &kBad},
      {"8,001 characters", [](SendReq& r) { r.text = std::string(8001, 'x'); }, &kTooLong},
      {"4,001 emoji", [](SendReq& r) { r.text = emoji(4001); }, &kTooLong},
      {"too long beats missing",
       [](SendReq& r) {
         r.chatId = "nope";
         r.text = emoji(4001);
       },
       &kTooLong},
      {"missing chat", chat("nope"), &kMissing},
      {"new id of a listed chat", [](SendReq& r) { r.newId = "codex-chat"; }, &kBad},
      {"panel, stopped full, beats busy",
       [](SendReq& r) {
         r.chatId = "full-chat";
         r.panel = true;
       },
       &kTooLong},
      {"panel, stopped gone",
       [](SendReq& r) {
         r.chatId = "gone-chat";
         r.panel = true;
       },
       &kMissing},
      {"running chat: busy before too_many", chat("a-chat"), &kBusy},
      {"fourth run", chat("full-chat"), &kTooMany},
      {"fourth run, new chat", [](SendReq&) {}, &kTooMany},
  };
  for (const auto& c : cases) {
    SendReq r = req("hello");
    c.edit(r);
    auto got = m_->send(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
  }

  // One run fewer: the checks that come after the run count.
  m_->stop("c-chat");
  // Waits until the list shows c-chat as no longer running, which leaves room for a run so the
  // later checks are reached.
  ASSERT_TRUE(eventually([&] {
    for (const auto& x : m_->list())
      if (x.id == "c-chat") return !x.running;
    return false;
  }));
  const Case later[] = {
      {"other engine", chat("codex-chat"), &kBad},
      {"chat above 4,194,304 characters",
       [](SendReq& r) {
         r.chatId = "big-chat";
         // Eleven characters take big-chat one over its limit.
         r.text = std::string(11, 'y');
       },
       &kTooLong},
      {"bad picture: mime does not match the bytes",
       [](SendReq& r) {
         r.chatId = "big-chat";
         r.text = "";
         auto a = png("img-1");
         // JPEG bytes sent under the image/png mime.
         a.view.data = "\xFF\xD8\xFF" + std::string("jpeg");
         r.images = {a};
       },
       &kBad},
      {"bad picture: id already in the chat",
       [](SendReq& r) {
         r.chatId = "pic-chat";
         r.images = {png("img-1")};
       },
       &kBad},
  };
  for (const auto& c : later) {
    SendReq r = req("hello");
    c.edit(r);
    auto got = m_->send(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
  }

  // Exactly at the chat's limit is accepted.
  EXPECT_TRUE(m_->send(req(std::string(10, 'y'), "big-chat")));
  m_->close();
}

// After close the request is still checked first: empty text is kBad and too long is kTooLong.
// Only a valid request gets kClosed.
TEST_F(SendTest, ClosedAfterChecksOfTheRequest) {
  start();
  m_->close();
  EXPECT_TRUE(m_->send(req("")).error().is(kBad));
  EXPECT_TRUE(m_->send(req(std::string(8001, 'x'))).error().is(kTooLong));
  EXPECT_TRUE(m_->send(req("hi")).error().is(kClosed));
}

TEST_F(SendTest, AcceptedMessage) {
  start();
  autoToken();
  readyMsg();
  // 7,998 units plus one emoji (2 units) is exactly 8,000, which is accepted.
  ASSERT_TRUE(m_->send(req(std::string(7998, 'x') + emoji(1))));  // 8,000 characters
  auto pics = req("");
  pics.images = {png("img-1"), png("img-2")};
  pics.model = "sonnet";
  pics.lang = "ko";
  auto id = m_->send(pics);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 22u);
  ASSERT_TRUE(eventually([&] { return runner_.specs().size() == 2; }));
  auto specs = runner_.specs();
  // The two runs may reach the driver in either order, so the run with pictures is picked out by
  // its images.
  auto spec = specs[0].images.empty() ? std::vector{specs[1]} : std::vector{specs[0]};
  EXPECT_EQ(spec[0].lang, "ko");
  EXPECT_EQ(spec[0].images.size(), 2u);
  EXPECT_EQ(spec[0].runToken, "tok-1");
  EXPECT_EQ(spec[0].mcpUrl, "https://svc/mcp");
  EXPECT_EQ(spec[0].memo, "memo");
  EXPECT_EQ(spec[0].model, "claude-sonnet-full");  // the alias table gives the full id
  auto view = m_->open(*id);
  ASSERT_TRUE(view);
  // The title comes from Options' language, which is English here, even though the run's language
  // is ko.
  EXPECT_EQ(view->title, "2 photos");
  EXPECT_TRUE(view->running);
  ASSERT_EQ(view->items.size(), 1u);
  EXPECT_EQ(view->items[0].attachments.size(), 2u);
  EXPECT_EQ(view->model, spec[0].model);
  auto names = emitNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[2], "chat");
  EXPECT_EQ(names[3], "chats");
  m_->close();
  std::lock_guard l(mu_);
  // The window's steered event carries each attachment's metadata without the picture bytes.
  EXPECT_EQ(
      json::serialize(emits_[2].second.at("ev")),
      R"({"type":"steered","attachments":[{"id":"img-1","name":"p.png","type":"image/png","size":10,"width":1,"height":1},{"id":"img-2","name":"p.png","type":"image/png","size":10,"width":1,"height":1}]})");
}

// With no token answers and no Ready, the runs wait. close ends them.
TEST_F(SendTest, KoreanPhotosTitleAndLongTitleCut) {
  start([](Options& o) { o.lang = [] { return std::string("ko"); }; });
  auto r = req("");
  r.images = {png("img-1")};
  auto id = m_->send(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(m_->open(*id)->title, "사진 1장");
  auto id2 = m_->send(req(emoji(50)));
  ASSERT_TRUE(id2);
  // A title of 50 emoji is cut to 40.
  EXPECT_EQ(m_->open(*id2)->title, emoji(40));
  m_->close();
}

}  // namespace
}  // namespace qb::appchat::test
