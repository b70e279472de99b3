// The chat side's construction, the side panel's requests, chat ends and shutdown.

#include "app/chat/side.hpp"

#include <utility>

#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "appchat/patterns.hpp"

namespace qb {

// Each helper gets the same system view, paths and log. updates_ must exist before the manager's
// options are built, because the hold hook captures its pointer.
ChatSide::ChatSide(App& a)
    : a_(a),
      paths_(agent::newPaths(a.d.dir())),
      prober_(std::make_shared<agent::Prober>()),
      driver_(runner_) {
  agent::Sys sys;
  sys.os = a.d.os;
  sys.home = a.d.home;
  sys.platform = a.d.platform;
  auto log = [this](std::string_view text) { this->log(text); };

  prober_->sys = sys;
  prober_->paths = paths_;
  prober_->log = log;

  runner_.sys = sys;
  runner_.paths = paths_;
  // The runner reaches the probe through a gate built from the shared prober.
  runner_.probe = agent::gateFor(prober_);
  runner_.log = [this](std::string text) { this->log(text); };
  runner_.maxStall = a.d.engineStall;

  check_.sys = sys;
  check_.paths = paths_;
  check_.probe = prober_;
  check_.open = [p = a.d.platform](const std::string& url) { return p->openUrl(url); };
  // A sign-in the checker notices leads to a fresh measurement of that engine.
  check_.onLoggedIn = [this](const std::string& engine) { loginSeen(engine); };
  check_.log = log;

  // The queue calls its hooks up to its own end, which comes after this object has started to go,
  // so every hook reaches back here through the scope the destructor closes.
  const auto in = [this](auto fn) { return hooks_.wrap(std::move(fn)); };
  EngineUpdateHooks h;
  h.cliFound = in([this](const std::string& engine) { return !check_.sys.find(engine).empty(); });
  // Called with the queue's lock held; the manager never calls the queue under its own lock.
  h.runBusy = in([this](const std::string& engine) { return m_ && m_->engineBusy(engine); });
  // After the close an update must not read as done.
  const Status closed = fail(appchat::kClosed);
  h.ensureDirs = hooks_.wrap([this] { return paths_.ensureDirs(); }, closed);
  // After the close, update gives an empty name together with the closed error.
  h.update = hooks_.wrap(
      [this](const Context& ctx, const std::string& engine) { return check_.update(ctx, engine); },
      std::pair<std::string, Status>{"", closed});
  h.measureEngine =
      in([this](const Context& ctx, const std::string& engine) { measureEngine(ctx, engine); });
  h.measureOne =
      in([this](const Context& ctx, const std::string& engine) { measureOne(ctx, engine); });
  h.rowsOf = in([this](const std::string& engine) { return rowsOf(engine); });
  h.emitEngines = in([this] { emitEngines(); });
  h.sendEngines = in([this] { sendEngines(); });
  h.recheck = in([this] { (void)engines(true); });
  h.log = in(log);
  updates_ = EngineUpdates::create(a.ctx, std::move(h));

  appchat::Options o;
  o.dir = a.d.dir() + "/chats";
  o.link = a.client.get();
  o.runner = &driver_;
  o.lang = [lang = a.d.lang] { return lang; };
  o.log = log;
  o.emit = [this](std::string_view name, const boost::json::value& v) { emit(name, v); };
  o.ended = [this](const appchat::End& e) { ended(e); };
  // This raw pointer stays valid because the destructor resets the manager before the queue.
  o.hold = [u = updates_.get()](std::string_view engine, const Context& stop) {
    return u->hold(engine, stop);
  };
  o.claudeAlias = [](std::string_view model) { return std::string(agent::claudeAlias(model)); };
  for (std::string_view e : agent::kEngines) o.engines.emplace_back(e);
  m_ = std::make_unique<appchat::Manager>(std::move(o));
}

// Logins and the queue are stopped first. Closing hooks_ then cuts off late queue calls into this
// object, and tasks are joined before the manager and the queue are destroyed.
ChatSide::~ChatSide() {
  // A button's sign-in waits on its own token, not the app's; ending it lets that task finish.
  check_.stopLogins();
  updates_->stop();
  hooks_.close();
  tasks_.requestStop();
  tasks_.join();
  // The manager's runs call back into the queue and the driver, so it goes first.
  m_.reset();
  updates_.reset();
}

void ChatSide::log(std::string_view text) const { a_.d.log(text); }

bool ChatSide::spawn(std::function<void()> fn) {
  if (auto r = tasks_.spawn(std::move(fn)); !r) {
    log(r.error().text());
    return false;
  }
  return true;
}

void ChatSide::emit(std::string_view name, const boost::json::value& v) {
  // The sink is copied under the app lock and called outside it, so a slow window never holds
  // a_.mu.
  std::function<void(std::string_view, std::string_view)> sink;
  {
    std::lock_guard lock(a_.mu);
    sink = a_.emitWin;
  }
  if (!sink) return;
  const std::string text = jsonText(v);
  // Text that cannot be produced is dropped rather than sent empty.
  if (!text.empty()) sink(name, text);
}

std::string panelAckError(const Status& err) {
  if (err) return {};
  const Error& e = err.error();
  // Both the busy and too-many errors tell the panel "busy"; any error not listed here becomes
  // "bad".
  if (e.is(appchat::kBusy) || e.is(appchat::kTooMany)) return "busy";
  if (e.is(appchat::kTooLong)) return "too_long";
  if (e.is(appchat::kMissing)) return "missing";
  if (e.is(appchat::kClosed)) return "closed";
  return "bad";
}

void ChatSide::panelSend(const link::in::PanelSend& msg) {
  // Without a request id there is nothing to acknowledge, so the message is dropped.
  if (msg.reqId.empty()) return;
  Status err;
  if (!appchat::isChatID(msg.chatId)) {
    err = fail(appchat::kBad);
  } else {
    appchat::SendReq req;
    req.engine = msg.engine;
    req.model = msg.model;
    // An empty model falls back to the one picked in the window for that engine; an explicit
    // Claude short name is expanded.
    if (req.model.empty()) {
      const auto picked = a_.chatModels();
      if (auto it = picked.find(msg.engine); it != picked.end()) req.model = it->second;
    } else if (msg.engine == "claude") {
      if (auto full = agent::claudeAlias(req.model); !full.empty()) req.model = std::string(full);
    }
    req.text = msg.text;
    req.lang = msg.lang;
    req.panel = true;
    (msg.isNew ? req.newId : req.chatId) = msg.chatId;
    if (auto r = m_->send(std::move(req)); !r) err = fail(r.error());
  }
  const std::string word = panelAckError(err);
  if (!word.empty()) log("패널이 보낸 말을 받지 않음: " + word);
  if (auto sent = a_.client->send(link::out::PanelSendAck{msg.reqId, word.empty(), word}); !sent) {
    log("패널에 답을 보내지 못함: " + sent.error().text());
  }
}

void ChatSide::panelStop(const link::in::PanelStop& msg) {
  // An invalid chat id is ignored without a reply.
  if (appchat::isChatID(msg.chatId)) m_->stop(msg.chatId);
}

void ChatSide::ended(const appchat::End& e) {
  // A run that failed because the CLI is missing or signed out triggers a full recheck, so the
  // readiness picture catches up.
  if (e.failed && (e.code == "cli_missing" || e.code == "cli_logged_out")) (void)engines(true);
  // The notice may wait on the window to learn whether the person is looking.
  if (!e.stopped) {
    spawn([this, e] { a_.runEndNotice(e.chatId, e.failed ? "error" : "done", "app", e.title); });
  }
  // The queue is told about every end, including stopped and failed runs.
  updates_->runEnded(e.engine);
}

// Any run, queued update or sign-in in progress counts as busy.
bool ChatSide::busy() {
  if (m_->busy() || updates_->active()) return true;
  for (std::string_view e : agent::kEngines) {
    if (check_.loggingIn(e)) return true;
  }
  return false;
}

void ChatSide::sweepRunPrompts() {
  if (auto r = paths_.sweepRunPrompts(); !r) log("run_prompt_sweep_failed: " + r.error().text());
}

void ChatSide::shutdown() {
  // call_once makes repeated shutdowns harmless; the manager gets shutdownGrace to end its runs.
  std::call_once(stopOnce_, [this] {
    check_.stopLogins();
    updates_->stop();
    m_->shutdown(shutdownGrace);
    sweepRunPrompts();
  });
}

// Closes the queue and the manager instead of stopping them with a grace period.
void ChatSide::quitCleanup() {
  (void)updates_->close();
  m_->close();
  sweepRunPrompts();
}

namespace {

// The manager's part of the service's messages.
class ChatManagerGlue final : public ChatManagerPart {
 public:
  // Holding a shared_ptr keeps the side alive as long as the service can still forward to its
  // manager.
  explicit ChatManagerGlue(std::shared_ptr<ChatSide> side) : side_(std::move(side)) {}
  void onServer(const link::ServerMsg& msg) override { side_->manager().onServer(msg); }
  void down() override { side_->manager().down(); }

 private:
  std::shared_ptr<ChatSide> side_;
};

}  // namespace

void App::newChatSide(AppParts& with) {
  // A second call keeps the first side, and a chat manager part set by someone else is left in
  // place.
  if (with.chat) return;
  chat = std::make_shared<ChatSide>(*this);
  with.chat = chat;
  if (!with.chatManager) with.chatManager = std::make_shared<ChatManagerGlue>(chat);
}

}  // namespace qb
