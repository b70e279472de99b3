// The list of chats, keeping chats in memory while they matter, saving them, and pruning.

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "appchat/items.hpp"
#include "appchat/manager.hpp"
#include "appchat/patterns.hpp"

namespace qb::appchat {
namespace json = boost::json;

namespace {

Summary summaryOf(const Chat& c) {
  Summary s;
  s.id = c.id;
  s.engine = c.engine;
  s.model = c.model;
  s.title = c.title;
  s.updated = c.updated;
  return s;
}

// List order: last updated first, then by id.
bool before(const Summary& a, const Summary& b) {
  if (a.updated != b.updated) return a.updated > b.updated;
  return a.id < b.id;
}

// A run the app never closed (it was killed) left its chat as it was at that moment: a tool
// call without an outcome, which would hold back every later item from the service, and no
// sign that the run ended. It is closed as an app shutdown closes a run. True when it changed.
bool closeCutShortRun(Chat& c) {
  bool open = !c.runId.empty();
  for (Item& it : c.items) {
    if (it.kind != kKindTool || it.ok) continue;
    it.ok = false;
    open = true;
  }
  if (!open) return false;
  agent::Event closed;
  closed.type = std::string(agent::kError);
  closed.code = std::string(kAppClosed);
  applyEvent(c.items, closed);
  c.runId.clear();
  return true;
}

}  // namespace

struct Manager::Built {
  std::map<std::string, Summary> index;
  std::set<std::string> pend;
  std::vector<std::string> failed;  // file names
  std::vector<Chat> unsaved;        // closed here, not yet on disk
  std::vector<std::string> ends;    // runs whose tokens may still be open
  std::vector<std::string> closed;  // chats whose run was closed here
};

// One file at a time, with nothing but its summary kept.
Manager::Built Manager::buildIndex() const {
  Built b;
  for (const std::string& id : st_.ids()) {
    auto c = st_.load(id);
    if (!c) {
      b.failed.push_back(id + ".json");
      continue;
    }
    const std::string runId = c->runId;
    if (closeCutShortRun(*c)) {
      b.closed.push_back(id);
      if (!runId.empty()) b.ends.push_back(runId);
      if (!st_.save(*c)) b.unsaved.push_back(*c);
    }
    b.index[id] = summaryOf(*c);
    if (c->pending()) b.pend.insert(id);
  }
  return b;
}

void Manager::ensureIndex() {
  {
    std::lock_guard lock(mu_);
    if (index_) return;
  }
  // Reading the folder may take a while; the manager's lock is not held meanwhile, and one
  // builder at a time reads it.
  std::lock_guard building(indexMu_);
  {
    std::lock_guard lock(mu_);
    if (index_) return;
  }
  Built b = buildIndex();
  Acts a;
  {
    std::lock_guard lock(mu_);
    for (const std::string& name : b.failed) log(a, "대화 파일을 못 읽어 넘김: " + name);
    for (const std::string& id : b.closed) log(a, "끝나지 않은 실행을 닫음: " + id);
    index_ = std::move(b.index);
    pend_.insert(b.pend.begin(), b.pend.end());
    for (Chat& c : b.unsaved) {
      const std::string id = c.id;
      live_.insert_or_assign(id, std::move(c));
      touchLocked(live_.at(id));
    }
    for (const std::string& runId : b.ends) endRunLocked(runId, std::nullopt, a);
    pruneLocked(a);
  }
  run(a);
}

std::vector<Summary> Manager::listLocked() const {
  std::vector<Summary> out;
  if (!index_) return out;
  out.reserve(index_->size());
  for (const auto& [id, s] : *index_) {
    out.push_back(s);
    out.back().running = runs_.contains(id);
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

json::value Manager::chatsEventLocked() const {
  json::array a;
  for (const Summary& s : listLocked()) a.emplace_back(toJson(s));
  return a;
}

void Manager::pruneLocked(Acts& a) {
  const std::int64_t t = now();
  const auto list = listLocked();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Summary& s = list[i];
    if (s.running) continue;
    if (t - s.updated > kKeepMs || i >= kKeepChats) dropLocked(s.id, a);
  }
}

void Manager::dropLocked(const std::string& id, Acts& a) {
  if (auto st = st_.remove(id); !st) log(a, "대화 파일을 못 지움: " + st.error().text());
  if (index_) index_->erase(id);
  pend_.erase(id);
  live_.erase(id);
  dirty_.erase(id);
  badSave_.erase(id);
  haveUnsaved_.erase(id);
  if (auto it = up_.find(id); it != up_.end()) {
    timers_.drop(it->second.timer);
    timers_.drop(it->second.wait);
    up_.erase(it);
  }
  if (!online_) {
    delLeft_.insert(id);
    return;
  }
  a.add([this, id] {
    if (o_.link->send(link::out::ChatDel{id})) return;
    std::lock_guard lock(mu_);
    delLeft_.insert(id);
  });
}

Chat* Manager::chatLocked(const std::string& id, Acts& a) {
  if (auto it = live_.find(id); it != live_.end()) return &it->second;
  if (!index_ || !index_->contains(id)) return nullptr;
  auto c = st_.load(id);
  if (!c) {
    log(a, "대화 파일을 못 읽음: " + c.error().text());
    return nullptr;
  }
  return &live_.emplace(id, std::move(*c)).first->second;
}

void Manager::touchLocked(Chat& c) {
  if (index_) (*index_)[c.id] = summaryOf(c);
  if (c.pending() || runs_.contains(c.id))
    pend_.insert(c.id);
  else
    pend_.erase(c.id);
  if (auto it = live_.find(c.id); it == live_.end() || &it->second != &c)
    live_.insert_or_assign(c.id, c);
  dirty_.insert(c.id);
  if (!flushT_.pending() && !shut_) setFlushTimerLocked(o_.flushEvery);
}

void Manager::setFlushTimerLocked(std::chrono::milliseconds d) {
  timers_.set(flushT_, d, [this] {
    Acts a;
    {
      std::lock_guard lock(mu_);
      flushLocked(a);
    }
    run(a);
  });
}

bool Manager::saveLocked(const Chat& c, Acts& a) {
  if (auto st = st_.save(c); !st) {
    if (badSave_.insert(c.id).second) log(a, "대화 파일을 못 씀: " + st.error().text());
    return false;
  }
  badSave_.erase(c.id);
  haveUnsaved_.erase(c.id);
  return true;
}

void Manager::flushLocked(Acts& a) {
  flushT_.stop();
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    const std::string id = *it;
    auto held = live_.find(id);
    if (held == live_.end()) {
      badSave_.erase(id);
      it = dirty_.erase(it);
      continue;
    }
    if (!saveLocked(held->second, a)) {
      ++it;
      continue;
    }
    it = dirty_.erase(it);
  }
  if (!dirty_.empty() && !closed_ && !shut_) setFlushTimerLocked(o_.flushEvery * 5);
  for (auto it = live_.begin(); it != live_.end();) {
    const bool keep =
        runs_.contains(it->first) || it->second.pending() || dirty_.contains(it->first);
    it = keep ? std::next(it) : live_.erase(it);
  }
}

std::vector<Summary> Manager::list() {
  Acts a;
  std::vector<Summary> out;
  ensureIndex();
  {
    std::lock_guard lock(mu_);
    out = listLocked();
  }
  run(a);
  return out;
}

Result<View> Manager::open(const std::string& id) {
  if (!isChatID(id)) return fail(kBad);
  Acts a;
  Result<View> out = fail(kMissing);
  ensureIndex();
  {
    std::lock_guard lock(mu_);
    const bool held = live_.contains(id);
    if (const Chat* c = chatLocked(id, a)) {
      View v;
      static_cast<Summary&>(v) = summaryOf(*c);
      v.running = runs_.contains(id);
      v.items = c->items;
      out = std::move(v);
      if (!held) live_.erase(id);  // only looked at: not kept in memory
    }
  }
  run(a);
  return out;
}

Status Manager::deleteChat(const std::string& id) {
  if (!isChatID(id)) return fail(kBad);
  Acts a;
  Status out;
  ensureIndex();
  {
    std::lock_guard lock(mu_);
    if (runs_.contains(id)) {
      out = fail(kBusy);
    } else if (index_->contains(id)) {
      dropLocked(id, a);
      if (o_.emit) a.add([this, list = chatsEventLocked()] { o_.emit("chats", list); });
    } else {
      out = fail(kMissing);
    }
  }
  run(a);
  return out;
}

}  // namespace qb::appchat
