#pragma once
// The link: the app's one long-lived WebSocket connection to the service. It dials, says
// hello, pings, reads messages into one callback, reconnects with jittered back-off, and
// offers one send operation per outgoing message kind.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "link/payloads.hpp"

namespace qb::link {

inline constexpr Sentinel kRevoked{"연결이 끊김(토큰 무효)"};
inline constexpr Sentinel kReplaced{"다른 앱이 대신 연결됨"};
inline constexpr Sentinel kNotConnected{"연결 안 됨"};

struct DeviceRow {
  std::string id, name, os;
  bool online = false, locked = false, self = false;
  std::string brand;
};
struct NotifyBody {
  std::optional<bool> done;
};
struct QuickSettingsBody {
  std::optional<NotifyBody> notify;
};

// A decoded service message; every member optional.
struct ServerMsg {
  std::string T, UserEmail, LatestVersion, Version, ID, Tool;
  std::string Args;  // raw JSON text of `args`, empty when absent
  std::vector<DeviceRow> Browsers, Computers;
  std::string BootID, RunID;
  std::optional<bool> OK;
  std::string Token, McpURL, Memo, Error, ReqID, ChatID;
  std::optional<std::int64_t> Have;
  std::string Engine, Text, Lang;
  bool IsNew = false;
  std::string Model, Action;
  std::int64_t Rev = 0;
  std::optional<QuickSettingsBody> Settings;
  // The whole message text, kept for quick, quick_ready and space_* kinds; byte for byte as
  // received except that an escaped lone surrogate reads "\ufffd", as everywhere else.
  std::string Raw;
};

// Decodes one message; an error when it is not valid JSON for the record.
Result<ServerMsg> DecodeServerMsg(std::string_view text);

// `ws`/`wss` URL of the link for an API base URL; an unparsable one is returned unchanged.
std::string wsURL(std::string_view api);

// The reconnect wait after `n` failures: doubles from `min` up to `max`, times [0.8, 1.2).
std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds min, std::chrono::milliseconds max);

class Client {
 public:
  std::string URL;
  std::string Token;
  std::string Version;
  std::string OS;
  std::string Name;
  std::string Machine;
  std::function<void(const ServerMsg&)> OnMessage;
  std::function<void()> OnDown;
  std::function<void(std::string_view)> Log;
  std::chrono::milliseconds MinBackoff{0};  // 0 means 1 s
  std::chrono::milliseconds MaxBackoff{0};  // 0 means 60 s
  std::chrono::milliseconds PingEvery{0};   // 0 means 25 s
  // Limits that tests shorten; 0 means the defaults (20 s dial and handshake, 75 s per read).
  std::chrono::milliseconds DialTimeout{0};
  std::chrono::milliseconds ReadTimeout{0};
  // Extra trusted CA certificates (PEM file) besides the system's; for tests with a test CA.
  std::string CAFile;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs sessions until `ctx` is done or the service revokes or replaces this app. Returns the
  // revoked error, the replaced error, or the context's error.
  Error Run(const Context& ctx);
  bool Connected() const;

  Status SendDesktopResult(std::string_view id, const boost::json::value& result);
  Status SendTerminalResult(std::string_view id, const boost::json::value& result);
  Status SendAppActionResult(std::string_view id, const boost::json::value& reply);
  Status SendDesktopState(const boost::json::value& state);
  Status SendUnpair();
  Status SendDevicesWatch();
  Status SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                      const std::vector<RunFile>& files, const std::optional<RunTarget>& target,
                      std::string_view engine);
  Status SendRunEnd(std::string_view runId, const std::optional<RunUsage>& usage);
  Status SendChatPut(const boost::json::value& chat);
  Status SendChatDel(std::string_view chatId);
  Status SendPanelAck(std::string_view reqId, bool ok, std::string_view error);
  // engines: name → state word, in the order given; models: name → list (empty lists dropped).
  Status SendEngines(const std::vector<std::pair<std::string, std::string>>& engines,
                     const std::vector<std::pair<std::string, std::vector<EngineModel>>>& models);
  Status SendEnginesState(const std::vector<std::pair<std::string, std::string>>& engines);
  Status SendNotifyStat(std::string_view what, std::string_view kind, std::string_view engine);
  Status SendQuickWatch();
  Status SendQuickUnwatch();
  Status SendQuick(std::string_view msg);
  Status SendSpace(std::string_view msg);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::link
