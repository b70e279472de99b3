// The chat side's construction, the side panel's requests, chat ends and shutdown.

#include "app/chat/side.hpp"

#include <utility>

#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "appchat/patterns.hpp"

namespace qb {

chatSide::chatSide(app& a)
    : a_(a), paths_(agent::NewPaths(a.d.dir())), prober_(std::make_shared<agent::Prober>()), driver_(runner_) {
  agent::Sys sys;
  sys.OS = a.d.os;
  sys.Home = a.d.home;
  sys.Platform = a.d.platform;
  auto log = [this](std::string_view text) { this->log(text); };

  prober_->Sys = sys;
  prober_->Paths = paths_;
  prober_->Log = log;

  runner_.Sys = sys;
  runner_.Paths = paths_;
  runner_.Probe = agent::gateFor(prober_);
  runner_.Log = [this](std::string text) { this->log(text); };
  runner_.MaxStall = a.d.engineStall;

  check_.Sys = sys;
  check_.Paths = paths_;
  check_.Probe = prober_;
  check_.Open = [p = a.d.platform](const std::string& url) { return p->openUrl(url); };
  check_.OnLoggedIn = [this](const std::string& engine) { loginSeen(engine); };
  check_.Log = log;

  // The queue calls its hooks up to its own end, which comes after this object has started to go,
  // so every hook reaches back here through the scope the destructor closes.
  const auto in = [this](auto fn) { return hooks_.wrap(std::move(fn)); };
  engineUpdateHooks h;
  h.cliFound = in([this](const std::string& engine) { return !check_.Sys.Find(engine).empty(); });
  // Called with the queue's lock held; the manager never calls the queue under its own lock.
  h.runBusy = in([this](const std::string& engine) { return m_ && m_->EngineBusy(engine); });
  // After the close an update must not read as done.
  const Status closed = fail(appchat::kClosed);
  h.ensureDirs = hooks_.wrap([this] { return paths_.EnsureDirs(); }, closed);
  h.update = hooks_.wrap(
      [this](const Context& ctx, const std::string& engine) { return check_.Update(ctx, engine); },
      std::pair<std::string, Status>{"", closed});
  h.measureEngine = in([this](const Context& ctx, const std::string& engine) { measureEngine(ctx, engine); });
  h.measureOne = in([this](const Context& ctx, const std::string& engine) { measureOne(ctx, engine); });
  h.rowsOf = in([this](const std::string& engine) { return rowsOf(engine); });
  h.emitEngines = in([this] { emitEngines(); });
  h.sendEngines = in([this] { sendEngines(); });
  h.recheck = in([this] { (void)engines(true); });
  h.log = in(log);
  updates_ = engineUpdates::create(a.ctx, std::move(h));

  appchat::Options o;
  o.Dir = a.d.dir() + "/chats";
  o.Link = a.client.get();
  o.Runner = &driver_;
  o.Lang = [lang = a.d.lang] { return lang; };
  o.Log = log;
  o.Emit = [this](std::string_view name, const boost::json::value& v) { emit(name, v); };
  o.Ended = [this](const appchat::End& e) { ended(e); };
  o.Hold = [u = updates_.get()](std::string_view engine, const Context& stop) { return u->hold(engine, stop); };
  o.ClaudeAlias = [](std::string_view model) { return std::string(agent::claudeAlias(model)); };
  for (std::string_view e : agent::kEngines) o.Engines.emplace_back(e);
  m_ = std::make_unique<appchat::Manager>(std::move(o));
}

chatSide::~chatSide() {
  // A button's sign-in waits on its own token, not the app's; ending it lets that task finish.
  check_.StopLogins();
  updates_->stop();
  hooks_.close();
  tasks_.request_stop();
  tasks_.join();
  // The manager's runs call back into the queue and the driver, so it goes first.
  m_.reset();
  updates_.reset();
}

void chatSide::log(std::string_view text) const { a_.d.log(text); }

bool chatSide::spawn(std::function<void()> fn) {
  if (auto r = tasks_.spawn(std::move(fn)); !r) {
    log(r.error().text());
    return false;
  }
  return true;
}

void chatSide::emit(std::string_view name, const boost::json::value& v) {
  std::function<void(std::string_view, std::string_view)> sink;
  {
    std::lock_guard lock(a_.mu);
    sink = a_.emitWin;
  }
  if (!sink) return;
  const std::string text = jsonText(v);
  if (!text.empty()) sink(name, text);
}

std::string panelAckError(const Status& err) {
  if (err) return {};
  const Error& e = err.error();
  if (e.is(appchat::kBusy) || e.is(appchat::kTooMany)) return "busy";
  if (e.is(appchat::kTooLong)) return "too_long";
  if (e.is(appchat::kMissing)) return "missing";
  if (e.is(appchat::kClosed)) return "closed";
  return "bad";
}

void chatSide::panelSend(const link::in::PanelSend& msg) {
  if (msg.reqId.empty()) return;
  Status err;
  if (!appchat::isChatID(msg.chatId)) {
    err = fail(appchat::kBad);
  } else {
    appchat::SendReq req;
    req.Engine = msg.engine;
    req.Model = msg.model;
    if (req.Model.empty()) {
      const auto picked = a_.chatModels();
      if (auto it = picked.find(msg.engine); it != picked.end()) req.Model = it->second;
    } else if (msg.engine == "claude") {
      if (auto full = agent::claudeAlias(req.Model); !full.empty()) req.Model = std::string(full);
    }
    req.Text = msg.text;
    req.Lang = msg.lang;
    req.Panel = true;
    (msg.isNew ? req.NewID : req.ChatID) = msg.chatId;
    if (auto r = m_->Send(std::move(req)); !r) err = fail(r.error());
  }
  const std::string word = panelAckError(err);
  if (!word.empty()) log("패널이 보낸 말을 받지 않음: " + word);
  if (auto sent = a_.client->send(link::out::PanelSendAck{msg.reqId, word.empty(), word}); !sent) {
    log("패널에 답을 보내지 못함: " + sent.error().text());
  }
}

void chatSide::panelStop(const link::in::PanelStop& msg) {
  if (appchat::isChatID(msg.chatId)) m_->Stop(msg.chatId);
}

void chatSide::ended(const appchat::End& e) {
  if (e.Failed && (e.Code == "cli_missing" || e.Code == "cli_logged_out")) (void)engines(true);
  // The run-end notice belongs to the window's notifications, which this build does not carry.
  updates_->runEnded(e.Engine);
}

bool chatSide::busy() {
  if (m_->Busy() || updates_->active()) return true;
  for (std::string_view e : agent::kEngines) {
    if (check_.LoggingIn(e)) return true;
  }
  return false;
}

void chatSide::sweepRunPrompts() {
  if (auto r = paths_.SweepRunPrompts(); !r) log("run_prompt_sweep_failed: " + r.error().text());
}

void chatSide::shutdown() {
  std::call_once(stopOnce_, [this] {
    check_.StopLogins();
    updates_->stop();
    m_->Shutdown(shutdownGrace);
    sweepRunPrompts();
  });
}

void chatSide::quitCleanup() {
  (void)updates_->close();
  m_->Close();
  sweepRunPrompts();
}

namespace {

// The manager's part of the service's messages.
class chatManagerGlue final : public chatManagerPart {
 public:
  explicit chatManagerGlue(std::shared_ptr<chatSide> side) : side_(std::move(side)) {}
  void OnServer(const link::ServerMsg& msg) override { side_->manager().OnServer(msg); }
  void Down() override { side_->manager().Down(); }

 private:
  std::shared_ptr<chatSide> side_;
};

}  // namespace

void app::newChatSide(appParts& with) {
  if (with.chat) return;
  chat = std::make_shared<chatSide>(*this);
  with.chat = chat;
  if (!with.chatManager) with.chatManager = std::make_shared<chatManagerGlue>(chat);
}

}  // namespace qb
