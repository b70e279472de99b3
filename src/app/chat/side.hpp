#pragma once
// The chat side: sits between the service link, the window and the coding engines. It owns the
// chat manager, the run driver, the readiness checker, the Codex probe and the engine update
// queue; it measures whether each engine is ready and publishes that, turns the side panel's
// requests into chat runs, and answers the service's app actions.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/check/checker.hpp"
#include "agent/check/probe.hpp"
#include "agent/run/paths.hpp"
#include "agent/run/runner.hpp"
#include "app/chat/engine_updates.hpp"
#include "app/core/parts.hpp"
#include "appchat/adapters.hpp"
#include "appchat/manager.hpp"
#include "base/call_gate.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "base/timers.hpp"

namespace qb {

struct App;

// The readiness picture the window shows.
struct EnginesInfo {
  std::vector<std::string> engines;
  std::vector<agent::Row> rows;
  std::map<std::string, agent::EngineInfo> models;
  std::map<std::string, std::string> login;
  std::vector<std::string> loggingIn;
  bool checking = false;
  bool checked = false;
  std::vector<std::string> updating;
  std::map<std::string, std::string> updateFailed;
};
// Keys in the order the window expects.
boost::json::object toJson(const EnginesInfo& i);

// One word per engine for the service: ready, missing, logged_out or unknown.
std::string engineVerdict(const std::vector<agent::Row>& rows, std::string_view engine);

// The model rows for the service: per engine in list order, its models with the picked one
// marked (a short Claude name is taken as its full id). Engines without models get no entry.
std::vector<std::pair<std::string, std::vector<link::EngineModel>>> engineModels(
    const std::map<std::string, agent::EngineInfo>& models,
    const std::map<std::string, std::string>& picked);

// The acknowledgement word for a refused side-panel message; empty when there was no error.
std::string panelAckError(const Status& err);

class ChatSide final : public ChatSidePart {
 public:
  explicit ChatSide(App& a);
  ~ChatSide() override;
  ChatSide(const ChatSide&) = delete;
  ChatSide& operator=(const ChatSide&) = delete;

  // chatSidePart
  void panelSend(const link::in::PanelSend& msg) override;
  void panelStop(const link::in::PanelStop& msg) override;
  void appAction(const link::in::AppAction& msg) override;
  void serverReady() override;
  void shutdown() override;
  bool busy() override;

  EnginesInfo info();
  // May start a full measurement first.
  EnginesInfo engines(bool recheck);
  void measureOne(const Context& ctx, const std::string& engine);
  void measureEngine(const Context& ctx, const std::string& engine);
  std::vector<agent::Row> rowsOf(const std::string& engine);
  void emitEngines();
  void sendEngines();
  // A readiness button pressed in the window.
  Status fix(const std::string& action);
  // The user quits from the window.
  void quitCleanup();
  void ended(const appchat::End& e);

  appchat::Manager& manager() { return *m_; }
  EngineUpdates& updates() { return *updates_; }
  agent::Checker& checker() { return check_; }

  // Tests shorten these.
  Clock::duration fresh = std::chrono::seconds(60);        // a full pass older than this is redone
  Clock::duration measureMax = std::chrono::seconds(120);  // one engine's measurement
  std::chrono::milliseconds shutdownGrace{12'000};
  Clock::duration fixEmit = std::chrono::milliseconds(200);  // the early `engines` after a button

 private:
  void emit(std::string_view name, const boost::json::value& v);
  void measureAll();
  void loginSeen(const std::string& engine);
  // False (and logged) when the task could not start.
  bool spawn(std::function<void()> fn);
  void log(std::string_view text) const;
  void sweepRunPrompts();

  App& a_;
  base::CallScope hooks_;
  agent::Paths paths_;
  agent::Runner runner_;
  std::shared_ptr<agent::Prober> prober_;
  agent::Checker check_;
  appchat::DriverRunner driver_;
  std::shared_ptr<EngineUpdates> updates_;
  std::unique_ptr<appchat::Manager> m_;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::vector<agent::Row>> rows_;
  std::map<std::string, agent::EngineInfo> models_;
  std::optional<Clock::time_point> at_;
  int measuring_ = 0;
  bool full_ = false;
  bool again_ = false;
  std::uint64_t measureSeq_ = 0;
  std::map<std::string, std::uint64_t> rowsSeq_;

  std::once_flag stopOnce_;
  std::mutex emitMu_;
  std::mutex sendMu_;

  // Measurements and button tasks. Declared last so it is joined before any field they use goes
  // away.
  base::TaskGroup tasks_;
};

}  // namespace qb
