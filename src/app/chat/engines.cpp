// The chat side's readiness picture: measuring the engines (full passes and single engines,
// the newest measurement winning), publishing to the window and the service, readiness buttons
// and the service's app actions.

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "app/chat/side.hpp"
#include "app/core/app.hpp"

namespace qb {
namespace json = boost::json;

// Each map becomes a JSON object keyed by engine name and each vector an array; keys are inserted
// in the struct's field order, which the object keeps.
json::object toJson(const EnginesInfo& i) {
  json::object o;
  json::array engines;
  for (const auto& e : i.engines) engines.emplace_back(e);
  o["engines"] = std::move(engines);
  json::array rows;
  for (const auto& r : i.rows) rows.emplace_back(agent::toJson(r));
  o["rows"] = std::move(rows);
  json::object models;
  for (const auto& [e, info] : i.models) models[e] = agent::toJson(info);
  o["models"] = std::move(models);
  json::object login;
  for (const auto& [e, cmd] : i.login) login[e] = cmd;
  o["login"] = std::move(login);
  json::array loggingIn;
  for (const auto& e : i.loggingIn) loggingIn.emplace_back(e);
  o["loggingIn"] = std::move(loggingIn);
  o["checking"] = i.checking;
  o["checked"] = i.checked;
  json::array updating;
  for (const auto& e : i.updating) updating.emplace_back(e);
  o["updating"] = std::move(updating);
  json::object failed;
  for (const auto& [e, cmd] : i.updateFailed) failed[e] = cmd;
  o["updateFailed"] = std::move(failed);
  return o;
}

// Only rows whose id starts with "<engine>_" count. For example, for codex with codex_install ok
// and codex_login failed with detail logged_out, the engine is not ready and install did not fail,
// so the verdict is "logged_out".
std::string engineVerdict(const std::vector<agent::Row>& rows, std::string_view engine) {
  const std::string prefix = std::string(engine) + "_";
  const agent::Row* install = nullptr;
  const agent::Row* login = nullptr;
  bool any = false, good = true;
  for (const auto& r : rows) {
    if (!r.id.starts_with(prefix)) continue;
    any = true;
    // A probe that has not run yet (no verdict at all) holds nothing up.
    const bool fine = r.ok.value_or(false) || (!r.ok && r.id.ends_with("_probe"));
    // A non-probe row with no verdict still counts as not fine, so it keeps the engine from being
    // "ready".
    good = good && fine;
    if (r.id == prefix + "install") install = &r;
    if (r.id == prefix + "login") login = &r;
  }
  if (!any) return "unknown";
  if (good) return "ready";
  // A failed install outranks a signed-out login, because an engine that is not installed cannot
  // be signed in.
  if (install && install->ok == false) return "missing";
  if (login && login->ok == false && login->detail == "logged_out") return "logged_out";
  // Any other failing row gives "unknown" rather than a guess.
  return "unknown";
}

std::vector<std::pair<std::string, std::vector<link::EngineModel>>> engineModels(
    const std::map<std::string, agent::EngineInfo>& models,
    const std::map<std::string, std::string>& picked) {
  std::vector<std::pair<std::string, std::vector<link::EngineModel>>> out;
  // Walking kEngines rather than the map keeps the output in engine-list order.
  for (std::string_view e : agent::kEngines) {
    const auto info = models.find(std::string(e));
    if (info == models.end() || info->second.models.empty()) continue;
    std::string pick;
    if (auto it = picked.find(std::string(e)); it != picked.end()) pick = it->second;
    // The window may store a short Claude name; expanding it first lets the equality below match
    // the full model id.
    if (e == "claude") {
      if (auto full = agent::claudeAlias(pick); !full.empty()) pick = std::string(full);
    }
    std::vector<link::EngineModel> rows;
    for (const auto& m : info->second.models) {
      rows.push_back({.id = m.id,
                      .name = m.name,
                      .isDefault = m.isDefault,
                      .picked = !pick.empty() && pick == m.id});
    }
    out.emplace_back(std::string(e), std::move(rows));
  }
  return out;
}

EnginesInfo ChatSide::info() {
  // The update queue's view is read before mu_ is taken, so this call never holds mu_ while inside
  // the queue.
  const auto view = updates_->view();
  EnginesInfo i;
  std::lock_guard lock(mu_);
  for (std::string_view e : agent::kEngines) {
    const std::string name(e);
    i.engines.push_back(name);
    if (auto it = rows_.find(name); it != rows_.end())
      i.rows.insert(i.rows.end(), it->second.begin(), it->second.end());
    i.login[name] = agent::loginCommand(a_.d.os, e, paths_);
    if (check_.loggingIn(e)) i.loggingIn.push_back(name);
  }
  i.models = models_;
  // measuring_ counts both full passes and single-engine measurements, so either one shows as
  // checking.
  i.checking = measuring_ > 0;
  // at_ is set only when a full pass ends on a live context, so a cancelled pass never reads as
  // checked.
  i.checked = at_.has_value();
  i.updating = view.updating;
  i.updateFailed = view.failed;
  return i;
}

// A pass starts only if none is running and either a recheck was asked for, none has finished yet,
// or the last one is older than fresh (60s). For example, at_ 30s ago without recheck starts
// nothing, and 90s ago starts one. A recheck during a running pass only sets again_.
EnginesInfo ChatSide::engines(bool recheck) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!full_ && (recheck || !at_ || now - *at_ > fresh)) {
      full_ = true;
      ++measuring_;
      start = true;
    } else if (full_ && recheck) {
      again_ = true;
    }
  }
  if (start) {
    // If the task cannot start, the flags are rolled back so a later call can start a pass.
    if (auto r = tasks_.spawn([this] { measureAll(); }); !r) {
      log(r.error().text());
      std::lock_guard lock(mu_);
      full_ = false;
      --measuring_;
    }
  }
  // Returns the current picture at once; the pass publishes its own result when it ends.
  return info();
}

void ChatSide::measureAll() {
  for (;;) {
    {
      // All engines are measured at the same time; join waits for every one before the pass counts
      // as done.
      base::TaskGroup each;
      for (std::string_view e : agent::kEngines) {
        if (auto r = each.spawn([this, name = std::string(e)] { measureEngine(a_.ctx, name); });
            !r) {
          log(r.error().text());
        }
      }
      each.join();
    }
    const bool live = !a_.ctx.done();
    bool repeat = false;
    {
      std::lock_guard lock(mu_);
      if (live) at_ = Clock::now();
      // exchange consumes again_, so any number of rechecks that arrive during a pass lead to
      // exactly one more pass.
      repeat = live && std::exchange(again_, false);
      if (!live) again_ = false;
      // full_ and measuring_ are released only on the last round, so engines() keeps seeing one
      // pass through all its repeats.
      if (!repeat) {
        full_ = false;
        --measuring_;
      }
    }
    if (live) {
      emitEngines();
      sendEngines();
    }
    if (!repeat) return;
  }
}

// An odd swap value skips the measurement. The value is read again afterwards, and any change
// drops the result, so rows measured while the engine was being swapped are never stored.
void ChatSide::measureEngine(const Context& ctx, const std::string& engine) {
  const std::uint64_t swap = updates_->swapOf(engine);
  if (swap % 2 == 1 || ctx.done()) return;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // The sequence number is taken before measuring, so results are ordered by when their
    // measurement started, not when it finished.
    seq = ++measureSeq_;
  }
  agent::Measured got = check_.measureEngine(ctx.withTimeout(measureMax), engine);
  if (ctx.done() || updates_->swapOf(engine) != swap) return;
  std::lock_guard lock(mu_);
  // For example, if A starts with seq 3 and B with seq 4, and B stores first, A's later result is
  // dropped because 4 >= 3.
  if (rowsSeq_[engine] >= seq) return;  // a newer measurement already stored its rows
  rows_[engine] = std::move(got.rows);
  rowsSeq_[engine] = seq;
  if (got.info) {
    models_[engine] = std::move(*got.info);
  } else {
    // With no model info, the old list is removed so models measured earlier do not linger.
    models_.erase(engine);
  }
}

// Runs alongside any full pass without touching full_. The sequence check in measureEngine settles
// which result stays.
void ChatSide::measureOne(const Context& ctx, const std::string& engine) {
  {
    std::lock_guard lock(mu_);
    ++measuring_;
  }
  measureEngine(ctx, engine);
  {
    std::lock_guard lock(mu_);
    --measuring_;
  }
  // A cancelled context publishes nothing.
  if (ctx.done()) return;
  emitEngines();
  sendEngines();
}

void ChatSide::loginSeen(const std::string& engine) {
  // Measuring runs on a task because this is reached from the checker's signed-in hook.
  spawn([this, engine] { measureOne(a_.ctx, engine); });
  // Bringing the window forward after a sign-in belongs to the window, which this build does
  // not carry yet.
}

std::vector<agent::Row> ChatSide::rowsOf(const std::string& engine) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(engine);
  // Returns a copy, so the caller works on it without holding mu_; an engine not yet measured
  // gives an empty list.
  return it == rows_.end() ? std::vector<agent::Row>{} : it->second;
}

void ChatSide::emitEngines() {
  // Taking the snapshot inside emitMu_ makes emits reach the window in the order their snapshots
  // were taken.
  std::lock_guard lock(emitMu_);
  emit("engines", toJson(info()));
}

void ChatSide::sendEngines() {
  std::lock_guard send(sendMu_);
  const auto running = updates_->running();
  std::vector<std::pair<std::string, std::string>> verdicts;
  std::map<std::string, agent::EngineInfo> models;
  {
    std::lock_guard lock(mu_);
    // Nothing goes to the service until a full pass has finished once.
    if (!at_) return;
    for (std::string_view e : agent::kEngines) {
      const std::string name(e);
      auto it = rows_.find(name);
      std::string word =
          engineVerdict(it == rows_.end() ? std::vector<agent::Row>{} : it->second, e);
      // An engine whose files are being replaced looks missing for a moment; that is not news.
      if (word == "missing" && std::ranges::find(running, name) != running.end()) word = "unknown";
      verdicts.emplace_back(name, std::move(word));
    }
    models = models_;
  }
  link::out::EnginesState state{.engines = std::move(verdicts)};
  // The picked models come from the window file, read after mu_ is released.
  if (!a_.d.noEngineModels) state.models = engineModels(models, a_.chatModels());
  if (auto r = a_.client->send(std::move(state)); !r)
    log("엔진 상태를 보내지 못함: " + r.error().text());
}

void ChatSide::serverReady() {
  (void)engines(false);
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = full_;
  }
  // A running pass sends when it ends.
  if (!running) sendEngines();
}

void ChatSide::appAction(const link::in::AppAction& msg) {
  // A message without an id gets no answer.
  if (msg.id.empty()) return;
  // Only "status" and "update" are handled; anything else is refused as "unsupported".
  AppActionReply reply = refusal("unsupported");
  if (msg.action == "status") {
    reply = updates_->status(msg.engine);
  } else if (msg.action == "update") {
    reply = updates_->request(msg.engine, "server");
  }
  if (auto r = a_.client->send(link::out::AppActionResult{msg.id, toJson(reply)}); !r) {
    log("앱 동작 답을 보내지 못함: " + r.error().text());
  }
}

// Actions take the form "<engine>_update", "_install" or "_login", plus "codex_probe" for codex
// only. An update request is queued and returns at once. For example, "claude_login" is known and
// sets login to claude, while "claude_probe" is "bad action".
Status ChatSide::fix(const std::string& action) {
  std::string login;
  bool known = false;
  for (std::string_view e : agent::kEngines) {
    const std::string name(e);
    if (action == name + "_update") {
      spawn([this, name] { (void)updates_->request(name, "button"); });
      return {};
    }
    if (action == name + "_install" || (action == name + "_probe" && e == "codex")) known = true;
    if (action == name + "_login") {
      known = true;
      login = name;
    }
  }
  if (!known) return fail(Error("bad action"));
  // The codex probe is refused while codex is being updated.
  if (action == "codex_probe" && updates_->updating("codex")) return fail(Error("busy"));

  Context token = a_.ctx;
  std::function<void()> release = [] {};
  if (!login.empty()) {
    // A sign-in gets its own cancel token and a release for the engine's update hold; if none is
    // given, the engine is busy.
    auto in = updates_->loginStart(login);
    if (!in) return fail(Error("busy"));
    token = in->ctx;
    release = in->release;
  }
  std::string api = a_.d.api;
  while (api.ends_with('/')) api.pop_back();
  const bool started = spawn([this, action, login, token, release, mcp = api + "/mcp"] {
    const Status r = check_.fix(token, action, mcp);
    // Released before measuring, so the engine's updates are not held back during the follow-up
    // checks.
    release();
    if (!r) log("준비 단추 " + action + ": " + r.error().text());
    // The signed-in engine is measured on the app's context, then a full recheck is asked for.
    if (!login.empty()) measureOne(a_.ctx, login);
    (void)engines(true);
  });
  // A sign-in that never started must not hold the engine's updates back.
  if (!started) release();
  // Shows the started sign-in or update early.
  spawn([this] {
    // Emits after fixEmit unless the wait reports that the app's context has ended.
    if (!a_.ctx.waitFor(fixEmit)) emitEngines();
  });
  return {};
}

}  // namespace qb
