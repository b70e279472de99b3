#pragma once
// One running desktop control engine (`agent-desktop mcp`, or `mcp --headed` for real input):
// a child that speaks MCP, JSON-RPC 2.0 with one object per line, on its standard streams.
//
// One reader task per engine takes every line the child prints: replies go to the request
// waiting for that id, the engine's own requests are answered, everything else is dropped.
// When the child's output ends, every waiting request fails at once with kEngineEnded.
//
// Locks: the write lock keeps whole lines apart on stdin; the state lock guards the ids and the
// waiting map; the twin lock guards the physical twin and `ending`. All three are leaves: none
// is held while waiting for the child or while taking another.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/inbox.hpp"
#include "base/process.hpp"
#include "base/signal.hpp"
#include "desktop/call/result.hpp"
#include "desktop/engine/book.hpp"

namespace qb::desktop {

// The engine's output has ended (it exited, crashed or was stopped).
inline constexpr Sentinel kEngineEnded{"엔진이 끝났습니다"};
// No reply came within the request's time.
inline constexpr Sentinel kEngineTimedOut{"엔진이 시간 안에 답하지 않았습니다"};

// Longest line read from an engine: screenshots travel base64 inside one JSON line. A longer
// line is skipped, not fatal.
inline constexpr std::size_t kEngineMaxLine = 96u << 20;

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

// A reply: the raw `result`, and the error when the engine gave one.
struct RpcReply {
  boost::json::value result;
  std::optional<RpcError> error;
};

// What a tool call gave back.
struct ToolAnswer {
  std::vector<Content> content;
  bool isError = false;
};

// One line from the engine, read the way every line is: {id, method, result, error}.
struct EngineLine {
  std::optional<boost::json::value> id;  // absent when missing or null
  std::string method;                    // set on the engine's own requests and notifications
  boost::json::value result;
  std::optional<RpcError> error;
};
// Nullopt when the line is not JSON, not an object, or a member has the wrong type.
std::optional<EngineLine> decodeEngineLine(std::string_view line);
// A reply's id: its JSON text, trimmed, read as a decimal 64-bit integer. A string id, a
// fraction or a number out of range gives nullopt.
std::optional<std::int64_t> replyId(const boost::json::value& id);

struct EngineStart {
  std::string path;              // the engine program
  std::string dir;               // working folder; made (0755) when missing
  std::vector<std::string> env;  // the child's whole environment
  std::chrono::milliseconds startTimeout{std::chrono::seconds(20)};
  bool headed = false;  // the real-input twin: `mcp --headed`
};

// Applies to every engine child: the working folder when it is set and can be made, else the
// app's own; on the child's exit, at most this long more for its output.
inline constexpr std::chrono::milliseconds kEngineOutputDrain{2000};
std::string engineWorkDir(const std::string& dir);

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Kills the child when it still runs and joins the reader.
  ~Engine();

  // One JSON line on stdin, written whole.
  Status send(const boost::json::value& message);
  // A notification without params.
  Status notify(std::string_view method);
  // Sends a request and waits for the first of its reply, the engine's end (kEngineEnded) and
  // `timeout` (kEngineTimedOut). Safe from many threads at once.
  Result<RpcReply> request(std::string_view method, boost::json::value params,
                           std::chrono::milliseconds timeout);
  // `tools/call`. An error reply gives "엔진 오류: <message>"; a result without readable
  // content gives "엔진 답을 읽지 못했습니다".
  Result<ToolAnswer> callTool(std::string_view name, const boost::json::object& args,
                              std::chrono::milliseconds timeout);

  // Gently: the twin first (marking the engine ending), then closes stdin and gives the child
  // a second to leave before killing it.
  void stop();
  // At once: the twin first (marking the engine ending), then the child; returns once the
  // reader has ended.
  void kill();
  bool isDead() const { return dead_.isSet(); }

  // Detaches the twin and returns it (null when none); with `ending`, no twin can be attached
  // afterwards.
  std::shared_ptr<Engine> takePhysical(bool ending);
  // Detaches `twin` when it is still the one attached; true when it was.
  bool detachPhysical(const std::shared_ptr<Engine>& twin);
  // Attaches a freshly started twin. False when this engine is ending or dead (the caller
  // stops the twin). A twin attached meanwhile by a racing caller is killed.
  bool attachPhysical(std::shared_ptr<Engine> twin);
  // The attached twin while it lives, else null.
  std::shared_ptr<Engine> physical() const;

  std::string session() const;
  void setSession(std::string id);
  // The session id the first time it is asked for, empty afterwards: a session is ended once.
  std::string takeSessionToEnd();

  // Linux: started while no display was reachable.
  bool noDisplay() const { return noDisplay_.load(); }
  void setNoDisplay(bool none) { noDisplay_.store(none); }

  // The last bytes of the child's standard error.
  std::string stderrTail() const;
  // Its last non-empty line, at most 200 bytes cut on a character boundary.
  std::string lastStderrLine() const;

  EngineBook& book() { return book_; }

 private:
  explicit Engine(base::Process proc);
  friend Result<std::shared_ptr<Engine>> startEngine(const EngineStart& start);

  void readLoop();
  void onLine(std::string_view line);
  void answerEngine(const boost::json::value& id, std::string_view method);
  void deliver(std::int64_t id, RpcReply reply);
  void forget(std::int64_t id);

  base::Process proc_;
  base::Signal dead_;

  std::mutex writeMu_;

  mutable std::mutex mu_;  // guards next_, waiting_, ended_, session_, sessionEnded_
  std::int64_t next_ = 0;
  std::map<std::int64_t, std::shared_ptr<base::Inbox<RpcReply>>> waiting_;
  bool ended_ = false;
  std::string session_;
  bool sessionEnded_ = false;

  mutable std::mutex twinMu_;  // guards physical_, ending_
  std::shared_ptr<Engine> physical_;
  bool ending_ = false;

  std::atomic<bool> noDisplay_{false};
  EngineBook book_;
  std::jthread reader_;
};

// Starts `<path> mcp` (`mcp --headed` when headed), introduces the app and returns the running
// engine. A failure leaves nothing running; its text ends with ": <last stderr line>" when the
// child said something there.
Result<std::shared_ptr<Engine>> startEngine(const EngineStart& start);

}  // namespace qb::desktop
