#pragma once
// A small JSON-RPC 2.0 client for `codex app-server`: one message per line on the child's
// standard input and output. Used to list the models Codex offers.

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/run/proc.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/inbox.hpp"

namespace qb::agent {

// The error of every call waiting on, or made after, an app server whose output has ended.
inline constexpr Sentinel kAppServerGone{"codex app-server 가 끝남"};

// Longest output line read from the app server; longer lines are skipped.
inline constexpr std::size_t kRpcMaxLine = 8 * 1024 * 1024;

struct RpcError {
  std::string message;
};

// One JSON-RPC message.
struct RpcMsg {
  std::optional<std::int64_t> id;
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<RpcError> error;
};

// A line as a JSON-RPC message, read strictly: an error when it is not one.
Result<RpcMsg> parseRpcLine(std::string_view line);

struct AppServerSpec {
  std::string codex;             // path of the codex executable
  std::vector<std::string> env;  // the child's whole environment
  std::string dir;               // working folder
  std::string version;           // the app's version, told to the server
  SpawnFn spawn;                 // the engine spawner (Sys::spawner); absent: agent::Spawn
};

class AppServer {
 public:
  // Starts `codex app-server` and introduces the app (initialize, then initialized). Waits on
  // `ctx` for the answer; any failure leaves nothing running.
  static Result<std::unique_ptr<AppServer>> start(const Context& ctx, AppServerSpec spec);

  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;
  ~AppServer();  // close()

  // Sends a request (params absent: an empty object) and waits for its reply, `ctx`, or the
  // server's end. The reply's `result` (null when it has none); a reply with an error gives
  // "<method>: <message>". Safe from several threads.
  Result<boost::json::value> call(const Context& ctx, std::string_view method,
                                  std::optional<boost::json::value> params = std::nullopt);
  // Sends a notification.
  Status notify(std::string_view method, std::optional<boost::json::value> params = std::nullopt);
  // Notifications from the server are offered, without waiting, to `queue`.
  void listen(std::shared_ptr<base::Inbox<RpcMsg>> queue);
  // Ends the server's input, then kills and reaps it. Idempotent.
  void close();

  // True once the server's output has ended.
  bool dead() const { return dead_.load(); }

 private:
  AppServer(std::unique_ptr<Proc> proc, std::shared_ptr<InputPipe> input);
  void readLoop();
  Status send(const boost::json::value& msg);

  std::unique_ptr<Proc> proc_;
  std::shared_ptr<InputPipe> input_;  // the child's standard input
  std::mutex writeMu_;                // one line on the wire at a time
  std::mutex mu_;                     // guards next_, wait_, notes_
  std::int64_t next_ = 1;
  std::map<std::int64_t, std::shared_ptr<base::Inbox<RpcMsg>>> wait_;
  std::vector<std::shared_ptr<base::Inbox<RpcMsg>>> notes_;
  std::atomic<bool> dead_{false};
  Context readerCtx_;
  std::once_flag closed_;
  std::jthread reader_;
};

// One entry of `model/list`.
struct CodexModel {
  std::string id, model, displayName;
  bool isDefault = false, hidden = false;
};

// `model/list` with empty params; the reply's `data` list, read strictly.
Result<std::vector<CodexModel>> listModels(AppServer& server, const Context& ctx);

}  // namespace qb::agent
