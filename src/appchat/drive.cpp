// One run from acceptance to its end: the update hold, the run token, the engine run, the
// events folded into the chat, and the one finish.

#include <boost/json/object.hpp>

#include "appchat/items.hpp"
#include "appchat/manager.hpp"
#include "appchat/patterns.hpp"

namespace qb::appchat {
namespace json = boost::json;

// Passes a run's engine events and session ids to the manager together with the run they belong
// to, ignoring the id the engine passes.
class Manager::RunSink final : public agent::Sink {
 public:
  RunSink(Manager& m, std::shared_ptr<Run> r) : m_(m), r_(std::move(r)) {}
  void event(const std::string&, const agent::Event& e) override { m_.onEvent(r_, e); }
  void session(const std::string&, const std::string& conv) override { m_.onSession(r_, conv); }

 private:
  Manager& m_;
  std::shared_ptr<Run> r_;
};

namespace {

agent::Event errorEvent(std::string_view code) {
  agent::Event e;
  e.type = agent::kError;
  e.code = std::string(code);
  return e;
}

// The error item's code for a refused token.
std::string_view refusalCode(std::string_view error) {
  if (error == "too_many") return "busy";
  if (error == kDeviceOff) return kDeviceOff;
  if (error == kLocked) return kLocked;
  return agent::kInternal;
}

bool goodAnswer(const link::in::RunTokenAck& m) { return m.ok.value_or(false) && !m.token.empty(); }

json::value chatEvent(const std::string& id, const agent::Event& e) {
  json::object o;
  o["chatId"] = id;
  o["ev"] = agent::toJson(e);
  return o;
}

}  // namespace

void Manager::drive(std::shared_ptr<Run> r, agent::Spec spec) {
  // The destructor lowers wg_ and rings runsOver_ on every return path, early finishes included,
  // so whoever waits for runs to end is told once drive returns.
  struct Done {
    Manager& m;
    ~Done() {
      {
        std::lock_guard lock(m.mu_);
        --m.wg_;
      }
      m.runsOver_.ring();
    }
  } done{*this};

  // The hold may block: a stop during it ends the run quietly, and a non-empty code ends the run
  // with that error.
  if (o_.hold) {
    const std::string code = o_.hold(r->engine, r->stop);
    if (r->stop.done()) return finish(r, std::nullopt);
    if (!code.empty()) return finish(r, errorEvent(code));
  }

  // The token wait covers waiting for the link and for the answer.
  const Context wait = r->stop.withTimeout(o_.tokenWait, *o_.timers);
  auto endWait = [&]() {
    // The stop signal ends the run quietly; the time limit is the server's fault.
    if (r->stop.done()) return finish(r, std::nullopt);
    finish(r, errorEvent(kServerNotReady));
  };

  // Waits for the link to come online, then takes the ids of every run in byRun_ to send with the
  // token request.
  std::vector<std::string> active;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (online_) {
        for (const auto& [id, x] : byRun_) active.push_back(id);
        break;
      }
    }
    // Each wake re-checks online_, and a failed pop, from a stop or the token wait running out,
    // ends the run.
    if (!r->wake.pop(wait)) return endWait();
  }

  if (r->stop.done()) return finish(r, std::nullopt);
  {
    // The chat file names the run before its token is asked for, so that a run cut short by a
    // kill is found and its token ended at the next start.
    Acts a;
    {
      std::lock_guard lock(mu_);
      if (auto held = live_.find(r->chatID); held != live_.end()) {
        held->second.runId = r->id;
        touchLocked(held->second);
        // dirty_ is cleared only when the save succeeded.
        if (saveLocked(held->second, a)) dirty_.erase(r->chatID);
      }
    }
    run(a);
  }
  // A request the link refuses to send ends the run as server not ready.
  if (!o_.link->send(link::out::RunToken{.runId = r->id,
                                         .active = active,
                                         .chat = r->chatID,
                                         .files = r->files,
                                         .target = r->target,
                                         .engine = r->engine}))
    return finish(r, errorEvent(kServerNotReady));

  link::in::RunTokenAck answer;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // A stop is checked before a pending answer, so an answer that arrives with a stop stays in
      // r->ack, where finish still sees it.
      if (r->stop.done()) break;
      if (r->ack) {
        answer = std::move(*r->ack);
        r->ack.reset();
        // Taken under the lock, so finish never sees a good answer twice.
        if (goodAnswer(answer)) r->issued = true;
        break;
      }
    }
    if (!r->wake.pop(wait)) return endWait();
  }
  if (r->stop.done() && !r->issued) return finish(r, std::nullopt);
  if (!goodAnswer(answer)) return finish(r, errorEvent(refusalCode(answer.error)));

  bool go = false;
  {
    std::lock_guard lock(mu_);
    // A run stopped before this point gets its token but never starts the engine, and finish still
    // ends the token.
    go = !r->stopped;
  }
  if (go && !r->stop.done()) {
    spec.runToken = answer.token;
    spec.mcpUrl = answer.mcpUrl;
    spec.memo = answer.memo;
    RunSink sink(*this, r);
    // Blocks until the engine run returns, while its events reach onEvent and onSession through
    // the sink.
    o_.runner->run(ctx_, spec, sink);
  }
  // Every path out of drive calls finish, and finish ignores a run that is no longer in byRun_.
  finish(r, std::nullopt);
}

void Manager::onSession(const std::shared_ptr<Run>& r, const std::string& conv) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    auto it = byRun_.find(r->id);
    // Matching the shared pointer, not just the id, drops calls from a run that has already been
    // replaced or finished.
    if (it == byRun_.end() || it->second != r) return;
    Chat* c = chatLocked(r->chatID, a);
    if (!c || c->session == conv) return;
    c->session = conv;
    touchLocked(*c);
  }
  run(a);
}

void Manager::onEvent(const std::shared_ptr<Run>& r, const agent::Event& e) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    // Over and usage are recorded even for events that are never folded in, so finish knows
    // whether the engine ended the run itself.
    if (e.finished || e.type == agent::kError) r->over = true;
    if (e.usage) r->usage = e.usage;
    if (e.type == agent::kDone) return;
    auto it = byRun_.find(r->id);
    if (it == byRun_.end() || it->second != r) return;
    auto held = live_.find(r->chatID);
    if (held == live_.end()) return;
    // The cap may shorten the event, replace it with the marker or drop it, and only the kept
    // event is folded in, emitted and pumped.
    const std::optional<agent::Event> kept = r->cap.admit(e);
    if (!kept) return;
    Chat& c = held->second;
    applyEvent(c.items, *kept);
    c.updated = now();
    touchLocked(c);
    if (o_.emit) a.add([this, ev = chatEvent(r->chatID, *kept)] { o_.emit("chat", ev); });
    // Kept text deltas are not added to pumps; every other kept event is.
    if (kept->type != agent::kTextDelta) a.pumps.push_back(r->chatID);
  }
  run(a);
}

void Manager::finish(const std::shared_ptr<Run>& r, std::optional<agent::Event> ev) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    auto it = byRun_.find(r->id);
    if (it == byRun_.end() || it->second != r) return;
    byRun_.erase(it);
    if (auto c = runs_.find(r->chatID); c != runs_.end() && c->second == r) runs_.erase(c);

    if (auto held = live_.find(r->chatID); held != live_.end()) {
      Chat& c = held->second;
      std::vector<agent::Event> evs;
      // Tool calls still open are closed as failed, and each closing end is emitted too, so the
      // page shows the same items as the chat.
      for (Item& item : c.items) {
        if (item.kind != kKindTool || item.ok) continue;
        item.ok = false;
        agent::Event end;
        end.type = agent::kToolEnd;
        end.ok = false;
        evs.push_back(end);
      }
      std::optional<agent::Event> last =
          (r->reason.empty() || r->over) ? std::move(ev) : errorEvent(r->reason);
      if (last) {
        applyEvent(c.items, *last);
        evs.push_back(std::move(*last));
      }
      End end;
      end.chatId = c.id;
      end.engine = c.engine;
      end.title = c.title;
      // The end counts as failed whenever the chat's last item is an error, including one folded
      // in earlier.
      if (!c.items.empty() && c.items.back().kind == kKindError) {
        end.failed = true;
        end.code = c.items.back().code;
      }
      // Stopped is reported only for a stop that has no reason.
      end.stopped = r->stopped && r->reason.empty();
      if (c.runId == r->id) c.runId.clear();
      c.updated = now();
      touchLocked(c);
      flushLocked(a);
      if (o_.emit) {
        for (const auto& e : evs)
          a.add([this, v = chatEvent(r->chatID, e)] { o_.emit("chat", v); });
        a.add([this, list = chatsEventLocked()] { o_.emit("chats", list); });
      }
      if (o_.ended && !closed_) a.add([this, end = std::move(end)] { o_.ended(end); });
    }

    // A good answer that came after drive stopped waiting still counts as issued, so its token is
    // ended.
    if (!r->issued && r->ack && goodAnswer(*r->ack)) r->issued = true;
    if (r->issued) {
      std::optional<link::RunUsage> usage;
      if (r->usage) usage = link::RunUsage{r->usage->in, r->usage->cw, r->usage->cr, r->usage->out};
      endRunLocked(r->id, usage, a);
    }
    a.pumps.push_back(r->chatID);
  }
  run(a);
}

void Manager::runTokenAck(const link::in::RunTokenAck& m) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    if (auto it = byRun_.find(m.runId); it != byRun_.end()) {
      if (!it->second->ack) it->second->ack = m;  // one answer waits; a later one is dropped
      // The wake is pushed even when the answer was dropped, so the waiting loop checks again.
      it->second->wake.tryPush(1);
      return;
    }
    // The run is gone: free the token the service has just given.
    if (goodAnswer(m) && isChatID(m.runId)) endRunLocked(m.runId, std::nullopt, a);
  }
  run(a);
}

void Manager::endRunLocked(const std::string& runId, std::optional<link::RunUsage> usage, Acts& a) {
  // Tokens left open expire at the service in the end; past this many, the oldest is let go.
  constexpr std::size_t kMaxEndsKept = 256;
  // endLeft_ is bounded: at 256 pending ends, the oldest is logged and dropped before the new one
  // is queued for the uploader.
  if (endLeft_.size() >= kMaxEndsKept) {
    log(a, "실행 끝을 못 알린 채 버림: " + endLeft_.front().runId);
    endLeft_.pop_front();
  }
  endLeft_.push_back({runId, std::move(usage)});
  wakeUploads();
}

void Manager::stopRuns(const std::vector<std::shared_ptr<Run>>& runs) {
  for (const auto& r : runs) {
    // The stop signal is cancelled before the runner is told, so drive's waits also return for a
    // run still waiting on its token.
    r->stop.cancel();
    o_.runner->stop(r->id);
  }
}

}  // namespace qb::appchat
