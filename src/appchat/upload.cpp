// Uploading chats to the service: one request per chat at a time, in bounded batches, with
// the confirmed count moved only by the service's answers.

#include "appchat/upload.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <iterator>
#include <utility>
#include <variant>

#include "appchat/ids.hpp"
#include "appchat/manager.hpp"
#include "appchat/patterns.hpp"

namespace qb::appchat {
namespace json = boost::json;

std::size_t settled(const std::vector<Item>& items, bool running) {
  std::size_t n = items.size();
  if (running && n > 0 && items.back().kind == kKindAssistant) --n;
  for (std::size_t i = 0; i < n; ++i)
    if (items[i].kind == kKindTool && !items[i].ok) return i;
  return n;
}

std::vector<Item> batch(const std::vector<Item>& items, std::size_t from, std::size_t to,
                        std::size_t limit, std::string_view lang) {
  if (limit == 0 || limit > kBatchItems) limit = kBatchItems;
  to = std::min(to, items.size());
  std::vector<Item> out;
  std::size_t chars = 0;
  for (std::size_t i = from; i < to && out.size() < limit; ++i) {
    Item u = items[i].forUpload(lang);
    const std::size_t n = u.chars();
    if (chars + n > kBatchChars) break;
    chars += n;
    out.push_back(std::move(u));
  }
  return out;
}

std::optional<json::value> Manager::nextPutLocked(const std::string& id, Acts& a) {
  if (!online_ || paused_ || shut_) return std::nullopt;
  UpState& u = up_[id];
  if (!u.inflight.empty() || u.wait.pending()) return std::nullopt;
  // A listed chat whose file no longer loads is logged here; it then leaves the pending set,
  // so the line is not repeated.
  Chat* c = index_ ? chatLocked(id, a) : nullptr;
  if (!c || !c->stopped.empty()) {
    pend_.erase(id);
    return std::nullopt;
  }
  const bool running = runs_.contains(id);
  const std::size_t n = settled(c->items, running);
  const auto have = static_cast<std::size_t>(c->have);
  if (have < n || u.sentRun != running) {
    const std::size_t from = have;  // past the settled end this sends no items
    std::vector<Item> items = batch(c->items, from, n, u.limit, lang());
    // Items go out only once they are on disk. Were the app to die between the two, the service
    // would hold items this computer lost, and the chat's next items would clash with them. A
    // failed save is logged and retried by the save timer; the upload still goes.
    if ((!items.empty() || haveUnsaved_.contains(id)) && dirty_.contains(id) && saveLocked(*c, a))
      dirty_.erase(id);
    json::object put;
    put["reqId"] = newID();
    put["chatId"] = c->id;
    put["engine"] = c->engine;
    if (!c->model.empty()) put["model"] = c->model;
    if (c->have == 0 && !c->title.empty()) put["title"] = c->title;
    put["from"] = static_cast<std::int64_t>(from);
    json::array arr;
    arr.reserve(items.size());
    for (const Item& it : items) arr.emplace_back(toJson(it));
    put["items"] = std::move(arr);
    put["running"] = running;
    u.inflight = std::string(put["reqId"].as_string());
    u.reqRun = running;
    u.reqN = items.size();
    timers_.set(u.timer, o_.ackWait, [this, id, req = u.inflight] { ackTimeout(id, req); });
    return json::value(std::move(put));
  }
  // A confirmed count is on disk before anything depends on it: else a restart would send again
  // what the service already holds.
  if (haveUnsaved_.contains(id) && dirty_.contains(id) && saveLocked(*c, a)) dirty_.erase(id);
  if (!running && (!c->stopped.empty() || have >= c->items.size())) pend_.erase(id);
  return std::nullopt;
}

void Manager::pump(const std::string& id) {
  std::optional<json::value> put;
  Acts a;
  {
    std::lock_guard lock(mu_);
    put = nextPutLocked(id, a);
  }
  run(a);
  if (!put) return;
  const link::OutMsg msg = link::out::ChatPut{std::move(*put)};
  if (o_.link->send(msg)) return;
  const json::value& sent = std::get<link::out::ChatPut>(msg).chat;
  std::lock_guard lock(mu_);
  auto it = up_.find(id);
  if (it != up_.end() && it->second.inflight == sent.as_object().at("reqId").as_string()) {
    it->second.inflight.clear();
    it->second.timer.stop();
    wakeUploads();
  }
}

void Manager::ackTimeout(const std::string& id, const std::string& reqId) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    auto it = up_.find(id);
    if (it == up_.end() || it->second.inflight != reqId) return;
    it->second.inflight.clear();
    if (!paused_) log(a, "대화 올리기에 서버 답이 없어 다음 연결까지 쉼");
    paused_ = true;
    wakeUploads();
  }
  run(a);
}

void Manager::putAck(const link::in::ChatPutAck& m) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    auto it = up_.find(m.chatId);
    if (it == up_.end() || m.reqId.empty() || it->second.inflight != m.reqId) return;
    UpState& u = it->second;
    u.timer.stop();
    u.inflight.clear();
    wakeUploads();
    Chat* c = index_ ? chatLocked(m.chatId, a) : nullptr;
    if (!c) {
      // nothing to move
    } else if (m.ok.value_or(false) || m.error == "gap") {
      if (m.ok.value_or(false)) u.sentRun = u.reqRun;
      if (m.have) {
        const std::int64_t had = c->have;
        c->have = std::clamp<std::int64_t>(*m.have, 0, static_cast<std::int64_t>(c->items.size()));
        if (c->have != had) haveUnsaved_.insert(m.chatId);
        touchLocked(*c);
      }
      a.pumps.push_back(m.chatId);
    } else if (m.error == "too_big" && u.reqN > 1) {
      u.limit = u.reqN / 2;
      a.pumps.push_back(m.chatId);
    } else if (m.error == "busy") {
      timers_.set(u.wait, o_.busyRetry, [this, id = m.chatId] {
        std::lock_guard l(mu_);
        if (auto w = up_.find(id); w != up_.end()) timers_.drop(w->second.wait);
        queuePumpLocked(id);
      });
    } else {
      c->stopped = m.error.empty() ? std::string("bad") : m.error;
      touchLocked(*c);
      log(a, "대화 올리기 멈춤: " + c->stopped);
    }
  }
  run(a);
}

void Manager::gone(const std::string& id) {
  Acts a;
  {
    std::lock_guard lock(mu_);
    if (!isChatID(id) || !index_) return;
    if (auto it = up_.find(id); it != up_.end()) {
      it->second.timer.stop();
      it->second.inflight.clear();
      wakeUploads();
    }
    if (Chat* c = chatLocked(id, a); c && c->stopped.empty()) {
      c->stopped = "gone";
      touchLocked(*c);
    }
  }
  run(a);
}

void Manager::clearUploadsLocked() {
  for (auto& [id, u] : up_) {
    u.timer.stop();
    u.inflight.clear();
    u.sentRun = false;
  }
  wakeUploads();
}

void Manager::ready(const std::string& bootId) {
  std::vector<std::shared_ptr<Run>> restarted;
  std::vector<std::shared_ptr<Run>> all;
  std::vector<std::string> dels;
  {
    std::lock_guard lock(mu_);
    online_ = true;
    paused_ = false;
    endsHeld_ = false;
    ++readies_;
    if (!bootId.empty() && !boot_.empty() && bootId != boot_) {
      for (auto& [id, r] : byRun_) {
        if (!r->issued || r->stopped) continue;
        r->reason = kServerRestarted;
        r->stopped = true;
        restarted.push_back(r);
      }
    }
    if (!bootId.empty()) boot_ = bootId;
    clearUploadsLocked();
    dels.assign(delLeft_.begin(), delLeft_.end());
    delLeft_.clear();
    // The index (read on first need) and the pending chats are the upload task's, so this
    // reading thread goes back to the link at once.
    pumpAll_ = true;
    wakeUploads();
    for (auto& [id, r] : byRun_) all.push_back(r);
  }
  // Runs waiting for the link may ask for their token now.
  for (auto& r : all) r->wake.tryPush(1);
  stopRuns(restarted);
  for (const std::string& id : dels) {
    if (o_.link->send(link::out::ChatDel{id})) continue;
    std::lock_guard lock(mu_);
    delLeft_.insert(id);
  }
}

void Manager::down() {
  std::lock_guard lock(mu_);
  online_ = false;
  clearUploadsLocked();
}

void Manager::queuePumpLocked(const std::string& id) {
  if (queued_.insert(id).second) pumpQ_.push_back(id);
  wakeUploads();
}

bool Manager::sendingLocked() const {
  return working_ || pumpAll_ || !pumpQ_.empty() || (online_ && !endsHeld_ && !endLeft_.empty());
}

bool Manager::sending() const {
  std::lock_guard lock(mu_);
  return sendingLocked();
}

bool Manager::quietLocked() const {
  if (sendingLocked()) return false;
  return std::ranges::all_of(up_, [](const auto& kv) { return kv.second.inflight.empty(); });
}

void Manager::uploadTask() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto endsDue = [&] {
      return online_ && !endsHeld_ && !endLeft_.empty();
    };  // as in sendingLocked
    while (!(quit_ || endsDue() || pumpAll_ || !pumpQ_.empty())) {
      lock.unlock();
      upWork_.wait();
      lock.lock();
    }
    if (quit_) return;
    working_ = true;
    if (endsDue()) {
      // A run's end goes before the upload that follows it.
      std::deque<RunEnd> ends = std::exchange(endLeft_, {});
      const std::uint64_t readiesBefore = readies_;
      lock.unlock();
      std::deque<RunEnd> unsent;
      for (RunEnd& e : ends) {
        if (unsent.empty() && o_.link->send(link::out::RunEnd{e.runId, e.usage})) continue;
        unsent.push_back(std::move(e));
      }
      lock.lock();
      if (!unsent.empty()) {
        // The link is going down; the rest wait for the next ready, in order. A ready that came
        // while the send was failing is that next ready already: holding would wait for another.
        endsHeld_ = readies_ == readiesBefore;
        endLeft_.insert(endLeft_.begin(), std::make_move_iterator(unsent.begin()),
                        std::make_move_iterator(unsent.end()));
      }
    } else if (pumpAll_) {
      pumpAll_ = false;
      lock.unlock();
      ensureIndex();
      lock.lock();
      for (const std::string& id : pend_) queuePumpLocked(id);
    } else {
      const std::string id = std::move(pumpQ_.front());
      pumpQ_.pop_front();
      queued_.erase(id);
      lock.unlock();
      pump(id);
      lock.lock();
    }
    working_ = false;
    wakeUploads();
  }
}

}  // namespace qb::appchat
