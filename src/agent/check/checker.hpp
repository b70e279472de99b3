#pragma once
// Engine readiness: whether a chat can run on each engine now (installed and recent enough,
// signed in, and for Codex the safety probe passed), the engines' models, and the buttons the
// window shows beside a row that is not ready: sign in, probe again, open the setup page.
// Also engine self-updates, sign-outs, and the sign-in command a person can type by hand.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/check/probe.hpp"
#include "agent/run/paths.hpp"
#include "agent/run/sys.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace qb::agent {

// The engines, in list order.
inline constexpr std::string_view kEngines[] = {"claude", "codex"};
bool knownEngine(std::string_view engine);

// One readiness row. JSON: `id`, `ok` (null when it cannot be told), `version` and `detail`
// (each left out when empty).
struct Row {
  std::string id;
  std::optional<bool> ok;
  std::string version;
  std::string detail;
  friend bool operator==(const Row&, const Row&) = default;
};
boost::json::object toJson(const Row& r);

// JSON: `id`, `name`, `isDefault` (left out when false).
struct Model {
  std::string id;
  std::string name;
  bool isDefault = false;
  friend bool operator==(const Model&, const Model&) = default;
};
boost::json::object toJson(const Model& m);

struct EngineInfo {
  std::vector<Model> models;
  friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};
boost::json::object toJson(const EngineInfo& e);

// Claude Code's models, in order, and their short names.
const std::vector<Model>& claudeModels();
// The model id of a short name (fable, opus, sonnet, haiku); empty for anything else.
std::string_view claudeAlias(std::string_view name);

// A model id is acceptable when it is empty or matches ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$.
bool modelOk(std::string_view model);

// What `claude auth status` said: its `loggedIn` when the output is a JSON object with that
// boolean, else whether it exited with 0.
bool claudeSignedIn(std::string_view out, int code);

// The oldest Claude Code the app runs.
inline constexpr std::string_view kClaudeMinVersion = "2.1.317";

struct Measured {
  std::vector<Row> rows;
  std::optional<EngineInfo> info;
};

class Checker {
 public:
  agent::Sys sys;
  agent::Paths paths;
  std::shared_ptr<CodexProbe> probe;                          // absent: no probe has run
  std::function<Status(const std::string& url)> open;         // may be absent
  std::chrono::nanoseconds updateLimit{0};                    // below 1 ns: 300 s
  std::function<void(const std::string& engine)> onLoggedIn;  // may be absent
  std::function<void(std::string_view)> log;                  // may be absent
  std::chrono::nanoseconds loginPoll{0};                      // 0 or less: 2 s
  std::chrono::nanoseconds loginGrace{0};                     // 0 or less: 15 s

  Checker() = default;
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker();  // cancels sign-ins still under way

  // The rows of `engine` and, when it is ready enough to list them, its models. Never fails:
  // every problem is a row. An unknown engine gives nothing.
  Measured measureEngine(const Context& ctx, std::string_view engine);
  // Carries out the button `button` (a row id).
  Status fix(const Context& ctx, std::string_view button, const std::string& mcpURL);
  bool loggingIn(std::string_view engine) const;
  // Cancels every sign-in under way.
  void stopLogins();
  // Runs `<engine> update`. The text is the end of its output, for the app log, and comes
  // back with the error too. Errors: kUpdateNoCli, kUpdateTimedOut, kUpdateFailed, or the
  // cancellation of `ctx`.
  std::pair<std::string, Status> update(const Context& ctx, std::string_view engine);
  // Codex's models through its app server, cached for 600 s per path and version; nullopt
  // when the server cannot be started or asked.
  std::optional<EngineInfo> codexEngine(const Context& ctx, const std::string& path,
                                        const std::string& version);

 private:
  struct Cache {
    std::string key;
    std::chrono::steady_clock::time_point at;
    EngineInfo info;
    bool ok = false;
  };
  struct LoginRun {
    std::uint64_t id = 0;
    Context ctx;  // cancelling it ends the sign-in
  };

  std::vector<Row> claudeRows(const Context& ctx);
  std::vector<Row> codexRows(const Context& ctx, std::string& path, std::string& version);
  Row probeRow(const std::string& version) const;
  void clearCodexCache();
  Status login(const Context& ctx, const std::string& engine, const std::vector<std::string>& args,
               const std::string& variable);
  // Returns true when it confirmed the sign-in and ended the command.
  bool watchLogin(const Context& watch, const Context& signIn, const std::string& engine,
                  const std::string& variable);
  void logLine(std::string_view text) const;

  mutable std::mutex mu_;  // guards codex_, logins_, nextLogin_
  Cache codex_;
  std::map<std::string, LoginRun, std::less<>> logins_;
  std::uint64_t nextLogin_ = 0;
};

// The command that signs `engine` in by hand with the app's folder, for PowerShell on Windows
// and POSIX shells elsewhere.
std::string loginCommand(Os os, std::string_view engine, const Paths& paths);

// Sign-outs, each under a 40 s deadline; a missing CLI and every failure are ignored.
void logoutClaude(const Sys& sys, const Context& ctx, const Paths& paths);
void logoutCodex(const Sys& sys, const Context& ctx, const Paths& paths);
void logoutBoth(const Sys& sys, const Context& ctx, const Paths& paths);

// How an engine update failed; the update queue tells them apart by identity, and their texts
// go to the app log as they are.
inline constexpr Sentinel kUpdateNoCli{"엔진 CLI 를 찾지 못했습니다"};
inline constexpr Sentinel kUpdateTimedOut{"업데이트가 제한 시간 안에 끝나지 않았습니다"};
inline constexpr Sentinel kUpdateFailed{"업데이트 명령이 실패했습니다"};

// The end of an update's output: trimmed standard output and standard-error tail joined by a
// line feed, at most 2,048 bytes, starting at a character.
std::string updateTail(std::string_view out, std::string_view tail);

// A duration rounded to whole seconds in the compact form of the log (1m5s, 15s, 0s).
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace qb::agent
