#pragma once
// Every message kind on the link, in both directions, one struct per kind. Members carry the
// names they have on the wire and only the members their kind carries. What the service sends
// decodes into `ServerMsg`; what the app sends is an `OutMsg`, written by `encode`.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qb::link {

inline constexpr Sentinel kNotConnected{"연결 안 됨"};

inline constexpr std::size_t kMaxMessage = 20 * 1024 * 1024;  // 20 MiB accepted from the service
inline constexpr std::size_t kMaxRawPayload = kMaxMessage - 1024;

// Records nested in messages.
struct DeviceRow {
  std::string id, name, os;
  bool online = false, locked = false, self = false;
  std::string brand;
};
struct EngineModel {
  std::string id, name;
  bool isDefault = false, picked = false;
};
struct RunFile {
  std::string id, original, web;
};
struct RunTarget {
  std::string kind, id;
};
struct RunUsage {
  std::int64_t in = 0, cw = 0, cr = 0, out = 0;
};
struct NotifyBody {
  std::optional<bool> done;
};
struct QuickSettingsBody {
  std::optional<NotifyBody> notify;
};

// What the service sends.
namespace in {

// A kind this app does not know; it is passed on and dropped by the app.
struct Unknown {
  std::string t;
};
// Kinds of an earlier protocol that a service may still send; the app notes and drops them.
struct Retired {
  std::string t;
};
struct Pong {
  static constexpr std::string_view kKind = "pong";
};
struct Revoked {
  static constexpr std::string_view kKind = "revoked";
};
struct Ready {
  static constexpr std::string_view kKind = "ready";
  std::string userEmail, latestVersion, bootId;
};
struct Latest {
  static constexpr std::string_view kKind = "latest";
  std::string version;
};
struct Devices {
  static constexpr std::string_view kKind = "devices";
  std::vector<DeviceRow> browsers, computers;
};
struct DesktopCall {
  static constexpr std::string_view kKind = "desktop_call";
  std::string id, tool;
  std::string args;  // raw JSON text, empty when absent
};
struct TerminalCall {
  static constexpr std::string_view kKind = "terminal_call";
  std::string id;
  std::string args;  // raw JSON text, empty when absent
};
struct AppAction {
  static constexpr std::string_view kKind = "app_action";
  std::string id, action, engine;
};
struct PanelSend {
  static constexpr std::string_view kKind = "panel_send";
  std::string reqId, chatId, engine, text, lang;
  bool isNew = false;
  std::string model;
};
struct PanelStop {
  static constexpr std::string_view kKind = "panel_stop";
  std::string chatId;
};
struct ChatPutAck {
  static constexpr std::string_view kKind = "chat_put_ack";
  std::string chatId, reqId;
  std::optional<bool> ok;
  std::optional<std::int64_t> have;
  std::string error;
};
struct ChatGone {
  static constexpr std::string_view kKind = "chat_gone";
  std::string chatId;
};
struct RunTokenAck {
  static constexpr std::string_view kKind = "run_token_ack";
  std::string runId;
  std::optional<bool> ok;
  std::string token, mcpUrl, memo, error;
};
// The pane kinds are relayed to the window as they came: `raw` is the whole message text, byte
// for byte as received except that an escaped lone surrogate reads "\ufffd", as everywhere else.
struct Quick {
  static constexpr std::string_view kKind = "quick";
  std::string raw;
};
struct QuickReady {
  static constexpr std::string_view kKind = "quick_ready";
  std::string raw;
};
struct QuickSettings {
  static constexpr std::string_view kKind = "quick_settings";
  std::int64_t rev = 0;
  std::optional<QuickSettingsBody> settings;
};
// Every kind that begins with "space_".
struct Space {
  std::string t;
  std::string raw;
};

}  // namespace in

// A decoded service message. The default is an Unknown with no kind, which the link skips.
using ServerMsg =
    std::variant<in::Unknown, in::Retired, in::Pong, in::Revoked, in::Ready, in::Latest,
                 in::Devices, in::DesktopCall, in::TerminalCall, in::AppAction, in::PanelSend,
                 in::PanelStop, in::ChatPutAck, in::ChatGone, in::RunTokenAck, in::Quick,
                 in::QuickReady, in::QuickSettings, in::Space>;

// Decodes one message; an error when it is not valid JSON for the record. A known member of the
// wrong type makes any message undecodable, whatever its kind.
Result<ServerMsg> decodeServerMsg(std::string_view text);

// The `t` of a decoded message.
std::string_view kindOf(const ServerMsg& msg);

// What the app sends.
namespace out {

// The session's first message.
struct Hello {
  static constexpr std::string_view kKind = "hello";
  std::string token, version, os, name, machine;
};
struct Ping {
  static constexpr std::string_view kKind = "ping";
};
// The three results carry a JSON object whose members follow `t` and `id`.
struct DesktopResult {
  static constexpr std::string_view kKind = "desktop_result";
  std::string id;
  boost::json::value result;
};
struct TerminalResult {
  static constexpr std::string_view kKind = "terminal_result";
  std::string id;
  boost::json::value result;
};
struct AppActionResult {
  static constexpr std::string_view kKind = "app_action_result";
  std::string id;
  boost::json::value reply;
};
struct DesktopState {
  static constexpr std::string_view kKind = "desktop_state";
  boost::json::value state;
};
struct Unpair {
  static constexpr std::string_view kKind = "unpair";
};
struct DevicesWatch {
  static constexpr std::string_view kKind = "devices_watch";
};
struct RunToken {
  static constexpr std::string_view kKind = "run_token";
  std::string runId;
  std::vector<std::string> active;
  std::string chat;
  std::vector<RunFile> files;
  std::optional<RunTarget> target;
  std::string engine;
};
struct RunEnd {
  static constexpr std::string_view kKind = "run_end";
  std::string runId;
  std::optional<RunUsage> usage;
};
// The chat upload object's members follow `t`.
struct ChatPut {
  static constexpr std::string_view kKind = "chat_put";
  boost::json::value chat;
};
struct ChatDel {
  static constexpr std::string_view kKind = "chat_del";
  std::string chatId;
};
struct PanelSendAck {
  static constexpr std::string_view kKind = "panel_send_ack";
  std::string reqId;
  bool ok = false;
  std::string error;
};
// engines: name → state word, in the order given; models: name → list (empty lists dropped),
// the member left out entirely when absent.
struct EnginesState {
  static constexpr std::string_view kKind = "engines_state";
  std::vector<std::pair<std::string, std::string>> engines;
  std::optional<std::vector<std::pair<std::string, std::vector<EngineModel>>>> models;
};
struct NotifyStat {
  static constexpr std::string_view kKind = "notify_stat";
  std::string what, kind, engine;
};
struct QuickWatch {
  static constexpr std::string_view kKind = "quick_watch";
};
struct QuickUnwatch {
  static constexpr std::string_view kKind = "quick_unwatch";
};
// `msg` is JSON object text, embedded as it is.
struct Quick {
  static constexpr std::string_view kKind = "quick";
  std::string msg;
};
// `msg` is a whole space message (it carries its own `t`), sent byte for byte.
struct Space {
  static constexpr std::string_view kKind = "space";
  std::string msg;
};

}  // namespace out

using OutMsg = std::variant<out::Hello, out::Ping, out::DesktopResult, out::TerminalResult,
                            out::AppActionResult, out::DesktopState, out::Unpair, out::DevicesWatch,
                            out::RunToken, out::RunEnd, out::ChatPut, out::ChatDel,
                            out::PanelSendAck, out::EnginesState, out::NotifyStat, out::QuickWatch,
                            out::QuickUnwatch, out::Quick, out::Space>;

// The message text, or why it may not be sent.
Result<std::string> encode(const OutMsg& msg);

// How long writing the message may take.
std::chrono::milliseconds writeLimit(const OutMsg& msg);

// The one way out to the service. Sends are not queued or retried; without a connection they
// fail with kNotConnected.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual Status send(const OutMsg& msg) = 0;
};

}  // namespace qb::link
