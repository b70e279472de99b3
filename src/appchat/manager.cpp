// The manager's life, its small helpers, and accepting a new message.

#include "appchat/manager.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "appchat/ids.hpp"
#include "appchat/items.hpp"
#include "appchat/patterns.hpp"
#include "base/durations.hpp"
#include "base/text.hpp"

namespace qb::appchat {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Empty, or 1 to 64 of letters, digits, '.', '_' and '-' beginning with a letter or digit.
bool modelOK(std::string_view m) {
  // Empty means "keep the chat's model": send only overwrites the model when the request's model
  // is non-empty.
  if (m.empty()) return true;
  if (m.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, so "-x" or ".x" are refused.
  if (!alnum(m[0])) return false;
  for (char c : m)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// No target is allowed; a given one needs a known kind and an id of 1 to kMaxTargetID (128) UTF-16
// units.
bool targetOK(const std::optional<link::RunTarget>& t) {
  if (!t) return true;
  if (t->kind != "browser" && t->kind != "computer") return false;
  return !t->id.empty() && base::countUtf16(t->id) <= kMaxTargetID;
}

}  // namespace

// o_ is declared before st_ and timers_, so both are built from the moved options.
Manager::Manager(Options o)
    : o_(std::move(o)), st_(o_.dir), timers_(o_.timers ? *o_.timers : base::timers()) {
  // Each zero duration takes the default the options list.
  o_.tokenWait = base::orDefault(o_.tokenWait, 10s);
  o_.ackWait = base::orDefault(o_.ackWait, 30s);
  o_.busyRetry = base::orDefault(o_.busyRetry, 10s);
  o_.flushEvery = base::orDefault(o_.flushEvery, 1s);
  o_.stopAgain = base::orDefault(o_.stopAgain, 300ms);
  o_.drainWait = base::orDefault(o_.drainWait, 3s);
  if (!o_.timers) o_.timers = &base::timers();
  if (!o_.claudeAlias) o_.claudeAlias = [](std::string_view) { return std::string(); };
  if (o_.engines.empty()) o_.engines = {"claude", "codex"};
  // Every run's stop context derives from ctx_, so cancelling ctx_ stops all runs at once.
  ctx_ = Context::background().withCancel();
  // A failed start is only logged; the manager is still constructed.
  if (auto started = tasks_.spawn([this] { uploadTask(); }); !started && o_.log)
    o_.log(started.error().text());
}

Manager::~Manager() {
  // quit_ is set under mu_ before the upload task is woken, so it sees the flag; tasks are joined
  // before the timers are dropped and cleared.
  close();
  ctx_.cancel();
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wakeUploads();
  tasks_.join();
  {
    std::lock_guard lock(mu_);
    timers_.drop(flushT_);
    for (auto& [id, u] : up_) {
      timers_.drop(u.timer);
      timers_.drop(u.wait);
    }
  }
  timers_.clear();
}

std::string Manager::lang() const { return o_.lang ? o_.lang() : std::string("ko"); }

std::int64_t Manager::now() const {
  if (o_.now) return o_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Logging is deferred into the actions so the callback runs after mu_ is released.
void Manager::log(Acts& a, std::string text) const {
  if (o_.log) a.add([this, text = std::move(text)] { o_.log(text); });
}

void Manager::run(Acts& a) {
  // Uploads are queued first: whoever the actions tell (a run's end, say) finds them on the way.
  if (!a.pumps.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& id : a.pumps) queuePumpLocked(id);
  }
  // Each action runs without mu_ held, so it may call back into the manager.
  for (auto& f : a.fns) f();
  a.fns.clear();
  a.pumps.clear();
}

bool Manager::busy() const {
  std::lock_guard lock(mu_);
  return !runs_.empty();
}

bool Manager::engineBusy(std::string_view engine) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : runs_)
    if (r->engine == engine) return true;
  return false;
}

Result<std::string> Manager::send(SendReq req) {
  // Trimming first means a message of only spaces and no images is refused as kBad.
  req.text = std::string(trimSpace(req.text));
  // The alias is expanded before modelOK, so it is the full id that is checked.
  if (req.engine == "claude") {
    if (std::string full = o_.claudeAlias(req.model); !full.empty()) req.model = std::move(full);
  }

  const bool engineOK =
      std::find(o_.engines.begin(), o_.engines.end(), req.engine) != o_.engines.end();
  // newId is only accepted for a new chat and must itself be a valid chat id.
  if (!targetOK(req.target) || !engineOK || !modelOK(req.model) ||
      (!req.chatId.empty() && !isChatID(req.chatId)) || (req.text.empty() && req.images.empty()) ||
      (!req.newId.empty() && (!req.chatId.empty() || !isChatID(req.newId))))
    return fail(kBad);
  const std::size_t textChars = base::countUtf16(req.text);
  // Counted in UTF-16 units: 8,001 units is refused with kTooLong.
  if (textChars > kMaxMessageChars) return fail(kTooLong);

  // Called before locking, as ensureIndex takes indexMu_ and then mu_ itself.
  ensureIndex();
  Acts a;
  std::unique_lock lock(mu_);
  if (closed_) return fail(kClosed);

  const bool fresh = req.chatId.empty();
  // A new chat is built off the map and inserted into live_ only after every check passes, so a
  // refusal leaves nothing behind.
  Chat made;
  Chat* c = nullptr;
  if (fresh) {
    const std::string source =
        req.text.empty() ? photosTitle(lang(), static_cast<std::int64_t>(req.images.size()))
                         : req.text;
    made.id = req.newId.empty() ? newID() : req.newId;
    // A file of that name that did not load (kept for its owner to look at) is not
    // overwritten by a new chat either.
    if (index_->contains(made.id) || st_.exists(made.id)) {
      lock.unlock();
      run(a);
      return fail(kBad);
    }
    made.engine = req.engine;
    // The title is at most kTitleChars (40) code points of the trimmed text, or of the photo count
    // for a message of pictures only.
    made.title = std::string(base::cutCodePoints(trimSpace(source), kTitleChars));
    made.created = now();
    c = &made;
  } else {
    c = chatLocked(req.chatId, a);
  }

  // Releases mu_ before running the collected actions, such as a log queued by chatLocked.
  auto refuse = [&](const Sentinel& why) -> Result<std::string> {
    lock.unlock();
    run(a);
    return fail(why);
  };
  if (!c) return refuse(kMissing);
  // From the side panel, a stopped chat is refused: "full" maps to kTooLong, any other reason to
  // kMissing.
  if (req.panel && !c->stopped.empty()) return refuse(c->stopped == "full" ? kTooLong : kMissing);
  if (runs_.contains(c->id)) return refuse(kBusy);
  // kMaxRuns (3) counts runs across all chats.
  if (runs_.size() >= kMaxRuns) return refuse(kTooMany);
  if (c->engine != req.engine) return refuse(kBad);
  std::size_t total = textChars;
  for (const Item& it : c->items) total += it.chars();
  // For example, a chat at 4,190,000 units plus a 5,000-unit message totals 4,195,000, which
  // exceeds 4,194,304, so it is refused.
  if (total > kMaxChatChars) return refuse(kTooLong);
  const auto known = pictureIds(c->items);
  auto checked = checkImages(std::move(req.images), known);
  if (!checked) return refuse(kBad);

  // Accepted.
  if (!req.model.empty()) c->model = req.model;
  if (req.panel && paused_) {
    // Uploading was paused for every chat, so every pending chat goes on, not only this one.
    paused_ = false;
    pumpAll_ = true;
    wakeUploads();
  }
  const std::string runLang = (req.lang == "ko" || req.lang == "en") ? req.lang : lang();
  agent::Event steered;
  steered.type = kSteered;
  steered.text = req.text;
  applyEvent(c->items, steered);
  c->items.back().attachments = checked->metas;
  c->updated = now();
  // From here on, c points into live_, because made has been moved.
  if (fresh) c = &live_.insert_or_assign(made.id, std::move(made)).first->second;

  auto r = std::make_shared<Run>();
  r->id = newID();
  r->chatID = c->id;
  r->engine = c->engine;
  r->files = std::move(checked->files);
  r->target = req.target;
  r->stop = ctx_.withCancel();
  // The run may add only the room left, for example 4,194,304 − 4,000,000 = 194,304 units.
  r->cap = RunCap(kMaxChatChars - total);
  // runs_ (by chat) backs the busy checks, and byRun_ (by run id) finds the run from the service's
  // token answers.
  runs_[r->chatID] = r;
  byRun_[r->id] = r;
  touchLocked(*c);
  // Only a new chat can grow the list; pruneLocked skips running chats, so this new one stays.
  if (fresh) pruneLocked(a);

  agent::Spec spec;
  spec.runId = r->id;
  spec.engine = c->engine;
  spec.text = req.text;
  spec.sessionRef = c->session;
  spec.model = c->model;
  // The chat's stored model may be a short name from an earlier send, so it is expanded again.
  if (spec.engine == "claude") {
    if (std::string full = o_.claudeAlias(spec.model); !full.empty()) spec.model = std::move(full);
  }
  spec.lang = runLang;
  spec.images = std::move(checked->images);

  const std::string id = c->id;
  json::object ev;
  ev["chatId"] = id;
  ev["ev"] = toJson(makeSteered(req.text, c->items.back().attachments));
  if (o_.emit) {
    a.add([this, ev = json::value(std::move(ev))] { o_.emit("chat", ev); });
    a.add([this, list = chatsEventLocked()] { o_.emit("chats", list); });
  }
  a.pumps.push_back(id);
  // wg_ counts drive tasks, and shutdown waits for it to reach zero.
  ++wg_;
  lock.unlock();
  run(a);

  auto started =
      tasks_.spawn([this, r, spec = std::move(spec)]() mutable { drive(r, std::move(spec)); });
  // When the task cannot start, the run is finished with an internal error, and the count and
  // doorbell are updated as a drive task's end would update them.
  if (!started) {
    agent::Event e;
    e.type = agent::kError;
    e.code = agent::kInternal;
    finish(r, e);
    std::lock_guard l(mu_);
    --wg_;
    runsOver_.ring();
  }
  return id;
}

void Manager::stop(const std::string& id) {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    r = it->second;
    r->stopped = true;
  }
  // Both signals are sent outside mu_.
  r->stop.cancel();
  o_.runner->stop(r->id);
  // A run that registers with the driver only after the first call is caught by the second.
  timers_.after(o_.stopAgain, [this, runId = r->id] { o_.runner->stop(runId); });
}

void Manager::close() {
  std::vector<std::shared_ptr<Run>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, r] : runs_) {
      // kAppClosed is recorded only for runs the user had not already stopped.
      if (!r->stopped) r->reason = kAppClosed;
      r->stopped = true;
      all.push_back(r);
    }
  }
  for (auto& r : all) r->stop.cancel();
  o_.runner->stopAll();
}

void Manager::shutdown(std::chrono::milliseconds limit) {
  close();
  {
    const Context until = Context::background().withTimeout(limit);
    std::unique_lock lock(mu_);
    // Waits with mu_ released and rechecks wg_ after each ring; over becomes true once limit
    // passes.
    for (bool over = false; wg_ != 0 && !over;) {
      lock.unlock();
      over = !runsOver_.wait(until);
      lock.lock();
    }
    // Runs still alive after the limit are cut off by cancelling the parent context.
    if (wg_ != 0) {
      lock.unlock();
      if (o_.log) o_.log("채팅 실행이 제때 안 끝남");
      ctx_.cancel();
    }
  }
  {
    // The runs' ends and last uploads go out while the link is still up, for a bounded time.
    const Context until = Context::background().withTimeout(o_.drainWait);
    std::unique_lock lock(mu_);
    while (!quietLocked()) {
      lock.unlock();
      if (!quiet_.wait(until)) break;
      lock.lock();
    }
  }
  Acts a;
  {
    std::lock_guard lock(mu_);
    flushLocked(a);
    // shut_ is set after the last flush, so later touches and failed saves no longer arm the flush
    // timer.
    shut_ = true;
    flushT_.stop();
    for (auto& [id, u] : up_) {
      u.timer.stop();
      u.wait.stop();
    }
  }
  // No upload is queued after shutdown; the collected log lines still run.
  a.pumps.clear();
  run(a);
}

void Manager::onServer(const link::ServerMsg& m) {
  // Dispatches on the message's alternative; any other kind falls through unchanged.
  if (const auto* ack = std::get_if<link::in::RunTokenAck>(&m))
    runTokenAck(*ack);
  else if (const auto* up = std::get_if<link::in::Ready>(&m))
    ready(up->bootId);
  else if (const auto* goneMsg = std::get_if<link::in::ChatGone>(&m))
    gone(goneMsg->chatId);
  else if (const auto* put = std::get_if<link::in::ChatPutAck>(&m))
    putAck(*put);
}

}  // namespace qb::appchat
