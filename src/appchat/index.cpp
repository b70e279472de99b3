// The list of chats, keeping chats in memory while they matter, saving them, and pruning.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <algorithm>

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

}  // namespace

void Manager::ensureIndexLocked(Acts& a) {
  if (index_) return;
  index_.emplace();
  Loaded all = st_.all();
  for (const std::string& name : all.failed) log(a, "대화 파일을 못 읽어 넘김: " + name);
  for (const Chat& c : all.chats) {
    (*index_)[c.id] = summaryOf(c);
    if (c.pending()) pend_.insert(c.id);
  }
  pruneLocked(a);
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
  if (auto it = up_.find(id); it != up_.end()) {
    it->second.timer.stop();
    it->second.wait.stop();
    up_.erase(it);
  }
  if (!online_) {
    delLeft_.insert(id);
    return;
  }
  a.add([this, id] {
    if (o_.Link->SendChatDel(id)) return;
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
  if (auto it = live_.find(c.id); it == live_.end() || &it->second != &c) live_.insert_or_assign(c.id, c);
  dirty_.insert(c.id);
  if (!flushT_.pending() && !shut_) setFlushTimerLocked(o_.FlushEvery);
}

void Manager::setFlushTimerLocked(std::chrono::milliseconds d) {
  flushT_ = after(d, [this] {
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
  if (!dirty_.empty() && !closed_ && !shut_) setFlushTimerLocked(o_.FlushEvery * 5);
  for (auto it = live_.begin(); it != live_.end();) {
    const bool keep = runs_.contains(it->first) || it->second.pending() || dirty_.contains(it->first);
    it = keep ? std::next(it) : live_.erase(it);
  }
}

std::vector<Summary> Manager::List() {
  Acts a;
  std::vector<Summary> out;
  {
    std::lock_guard lock(mu_);
    ensureIndexLocked(a);
    out = listLocked();
  }
  run(a);
  return out;
}

Result<View> Manager::Open(const std::string& id) {
  if (!isChatID(id)) return fail(kBad);
  Acts a;
  Result<View> out = fail(kMissing);
  {
    std::lock_guard lock(mu_);
    ensureIndexLocked(a);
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

Status Manager::Delete(const std::string& id) {
  if (!isChatID(id)) return fail(kBad);
  Acts a;
  Status out;
  {
    std::lock_guard lock(mu_);
    ensureIndexLocked(a);
    if (runs_.contains(id)) {
      out = fail(kBusy);
    } else if (index_->contains(id)) {
      dropLocked(id, a);
      if (o_.Emit) a.add([this, list = chatsEventLocked()] { o_.Emit("chats", list); });
    } else {
      out = fail(kMissing);
    }
  }
  run(a);
  return out;
}

}  // namespace qb::appchat
