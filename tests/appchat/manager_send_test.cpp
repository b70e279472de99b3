// Every refusal of a new message, in the order the checks are made.

#include <string>

#include "appchat/attach.hpp"
#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

std::string emoji(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  return s;
}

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
    autoToken();
    readyMsg();
    for (const char* id : {"a-chat", "b-chat", "c-chat"}) {
      auto r = req("hi");
      r.NewID = id;
      ASSERT_TRUE(m->Send(r)) << id;
    }
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(runner.waitRun(runID(i)));
  }
};

TEST_F(SendTest, RefusalsInOrder) {
  Chat full{.id = "full-chat", .engine = "claude", .title = "t", .items = {{.kind = "user", .text = "x"}},
            .updated = clock.load(), .stopped = "full"};
  Chat goneChat = full;
  goneChat.id = "gone-chat";
  goneChat.stopped = "gone";
  Chat codex{.id = "codex-chat", .engine = "codex", .title = "t", .updated = clock.load()};
  Chat big{.id = "big-chat", .engine = "claude", .title = "t", .updated = clock.load()};
  big.items.push_back({.kind = "assistant", .text = std::string(kMaxChatChars - 10, 'a')});
  Chat picChat{.id = "pic-chat", .engine = "claude", .title = "t", .updated = clock.load()};
  picChat.items.push_back({.kind = "user", .text = "", .attachments = {{.id = "img-1"}}});
  for (const Chat* c : {&full, &goneChat, &codex, &big, &picChat}) seed(*c);
  start();
  threeRunning();

  struct Case {
    const char* name;
    std::function<void(SendReq&)> edit;
    const Sentinel* want;  // null: accepted
  };
  auto chat = [](const char* id) { return [id](SendReq& r) { r.ChatID = id; }; };
  const Case cases[] = {
      {"bad target kind, before everything else",
       [](SendReq& r) {
         r.Target = link::RunTarget{"tab", "1"};
         r.Text = std::string(9000, 'x');
       },
       &kBad},
      {"target id of 129", [](SendReq& r) { r.Target = link::RunTarget{"browser", std::string(129, 'i')}; }, &kBad},
      {"unknown engine beats too long",
       [](SendReq& r) {
         r.Engine = "gpt";
         r.Text = std::string(9000, 'x');
       },
       &kBad},
      {"bad model", [](SendReq& r) { r.Model = "-x"; }, &kBad},
      {"bad chat id", [](SendReq& r) { r.ChatID = "a/b"; }, &kBad},
      {"only spaces", [](SendReq& r) { r.Text = " \t\xE3\x80\x80\n"; }, &kBad},
      {"new id with chat id",
       [](SendReq& r) {
         r.ChatID = "a-chat";
         r.NewID = "n";
       },
       &kBad},
      {"bad new id", [](SendReq& r) { r.NewID = "a b"; }, &kBad},
      {"8,001 characters", [](SendReq& r) { r.Text = std::string(8001, 'x'); }, &kTooLong},
      {"4,001 emoji", [](SendReq& r) { r.Text = emoji(4001); }, &kTooLong},
      {"too long beats missing",
       [](SendReq& r) {
         r.ChatID = "nope";
         r.Text = emoji(4001);
       },
       &kTooLong},
      {"missing chat", chat("nope"), &kMissing},
      {"new id of a listed chat", [](SendReq& r) { r.NewID = "codex-chat"; }, &kBad},
      {"panel, stopped full, beats busy",
       [](SendReq& r) {
         r.ChatID = "full-chat";
         r.Panel = true;
       },
       &kTooLong},
      {"panel, stopped gone",
       [](SendReq& r) {
         r.ChatID = "gone-chat";
         r.Panel = true;
       },
       &kMissing},
      {"running chat: busy before too_many", chat("a-chat"), &kBusy},
      {"fourth run", chat("full-chat"), &kTooMany},
      {"fourth run, new chat", [](SendReq&) {}, &kTooMany},
  };
  for (const auto& c : cases) {
    SendReq r = req("hello");
    c.edit(r);
    auto got = m->Send(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
  }

  // One run fewer: the checks that come after the run count.
  m->Stop("c-chat");
  ASSERT_TRUE(eventually([&] {
    for (const auto& x : m->List())
      if (x.id == "c-chat") return !x.running;
    return false;
  }));
  const Case later[] = {
      {"other engine", chat("codex-chat"), &kBad},
      {"chat above 4,194,304 characters", [](SendReq& r) {
         r.ChatID = "big-chat";
         r.Text = std::string(11, 'y');
       }, &kTooLong},
      {"bad picture: mime does not match the bytes", [](SendReq& r) {
         r.ChatID = "big-chat";
         r.Text = "";
         auto a = png("img-1");
         a.view.data = "\xFF\xD8\xFF" + std::string("jpeg");
         r.Images = {a};
       }, &kBad},
      {"bad picture: id already in the chat", [](SendReq& r) {
         r.ChatID = "pic-chat";
         r.Images = {png("img-1")};
       }, &kBad},
  };
  for (const auto& c : later) {
    SendReq r = req("hello");
    c.edit(r);
    auto got = m->Send(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
  }

  // Exactly at the chat's limit is accepted.
  EXPECT_TRUE(m->Send(req(std::string(10, 'y'), "big-chat")));
  m->Close();
}

TEST_F(SendTest, ClosedAfterChecksOfTheRequest) {
  start();
  m->Close();
  EXPECT_TRUE(m->Send(req("")).error().is(kBad));
  EXPECT_TRUE(m->Send(req(std::string(8001, 'x'))).error().is(kTooLong));
  EXPECT_TRUE(m->Send(req("hi")).error().is(kClosed));
}

TEST_F(SendTest, AcceptedMessage) {
  start();
  autoToken();
  readyMsg();
  ASSERT_TRUE(m->Send(req(std::string(7998, 'x') + emoji(1))));  // 8,000 characters
  auto pics = req("");
  pics.Images = {png("img-1"), png("img-2")};
  pics.Model = "sonnet";
  pics.Lang = "ko";
  auto id = m->Send(pics);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 22u);
  ASSERT_TRUE(eventually([&] { return runner.specs().size() == 2; }));
  auto specs = runner.specs();
  auto spec = specs[0].Images.empty() ? std::vector{specs[1]} : std::vector{specs[0]};
  EXPECT_EQ(spec[0].Lang, "ko");
  EXPECT_EQ(spec[0].Images.size(), 2u);
  EXPECT_EQ(spec[0].RunToken, "tok-1");
  EXPECT_EQ(spec[0].McpURL, "https://svc/mcp");
  EXPECT_EQ(spec[0].Memo, "memo");
  EXPECT_EQ(spec[0].Model, "claude-sonnet-full");  // the alias table gives the full id
  auto view = m->Open(*id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "2 photos");
  EXPECT_TRUE(view->running);
  ASSERT_EQ(view->items.size(), 1u);
  EXPECT_EQ(view->items[0].attachments.size(), 2u);
  EXPECT_EQ(view->model, spec[0].Model);
  auto names = emitNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[2], "chat");
  EXPECT_EQ(names[3], "chats");
  m->Close();
  std::lock_guard l(mu);
  EXPECT_EQ(json::serialize(emits[2].second.at("ev")),
            R"({"type":"steered","attachments":[{"id":"img-1","name":"p.png","type":"image/png","size":10,"width":1,"height":1},{"id":"img-2","name":"p.png","type":"image/png","size":10,"width":1,"height":1}]})");
}

TEST_F(SendTest, KoreanPhotosTitleAndLongTitleCut) {
  start([](Options& o) { o.Lang = [] { return std::string("ko"); }; });
  auto r = req("");
  r.Images = {png("img-1")};
  auto id = m->Send(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(m->Open(*id)->title, "사진 1장");
  auto id2 = m->Send(req(emoji(50)));
  ASSERT_TRUE(id2);
  EXPECT_EQ(m->Open(*id2)->title, emoji(40));
  m->Close();
}

}  // namespace
}  // namespace qb::appchat::test
