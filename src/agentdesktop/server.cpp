/*
 * Serves MCP as newline-delimited JSON-RPC. serveMcp reads input on the calling thread and splits
 * it into lines. handleLine and handleMessage answer ping, initialize and tools/list at once, and
 * queue tools/call to the Worker. Worker's thread runs GLib's default main context and owns the
 * World; each posted call adds an idle source that pops one call, so calls run one at a time in
 * arrival order. Both threads write through the shared Writer, whose mutex keeps lines whole. At
 * end of input the loop is asked to stop, and a call still running after the grace period is
 * abandoned.
 */
#include "agentdesktop/server.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentdesktop/version.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"

namespace qb::agentdesktop {

namespace json = boost::json;

namespace {

// A request line longer than this is skipped: arguments are small, and the answer (not the
// request) is what carries screenshots.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// Calls waiting behind the running one; a client that floods the engine is told so.
constexpr std::size_t kMaxQueued = 64;
// How long stop() waits for a running call before the process leaves without it.
constexpr auto kExitGrace = std::chrono::seconds(1);

// Standard JSON-RPC error codes; -32000 lies in the range JSON-RPC leaves to servers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerBusy = -32000;

// The first version is the default; a client asking for any listed version gets that one echoed
// back.
constexpr std::array kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

const std::vector<ToolDef>& listed() {
  // Built once, on first use, by joining the four tool families in order; static initialisation is
  // thread-safe.
  static const std::vector<ToolDef> kTools = [] {
    std::vector<ToolDef> all;
    for (auto family : {appTools(), windowTools(), treeTools(), actionTools()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return kTools;
}

json::array toolList() {
  json::array tools;
  for (const ToolDef& t : listed()) {
    boost::system::error_code ec;
    json::value schema = json::parse(t.inputSchema, ec);
    // A schema that fails to parse or is not an object becomes a bare object schema, so one tool
    // cannot break the listing.
    if (ec || !schema.is_object()) schema = json::object{{"type", "object"}};
    tools.push_back(json::object{
        {"name", t.name}, {"description", t.description}, {"inputSchema", std::move(schema)}});
  }
  return tools;
}

std::string instructions() {
  std::string text =
      "Reads and acts on this Linux desktop through the accessibility bus. Start with "
      "desktop_list_apps or desktop_list_windows, take a desktop_snapshot of an app, then act on "
      "the refs it gives (@<snapshot>:eN). Tools:";
  for (const ToolDef& t : listed()) {
    text += ' ';
    text += t.name;
  }
  return text;
}

// Whole lines to the client, one writer at a time.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  // Serialising happens outside the lock. After the first failed write the writer stays silent, so
  // later sends neither retry nor block on a dead pipe.
  void send(const json::object& message) {
    std::string line = json::serialize(message);
    line += '\n';
    const std::lock_guard lock(mutex_);
    if (broken_) return;
    if (!base::writeAll(fd_, line)) broken_ = true;
  }

  void result(const json::value& id, json::value result) {
    send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }

  void error(const json::value& id, int code, std::string_view message) {
    send(json::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::object{{"code", code}, {"message", message}}}});
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

json::object toolResult(std::string_view name, const Outcome& outcome) {
  json::array content;
  // The envelope text always comes first; images follow only on success, and isError marks a
  // failure.
  content.push_back(json::object{{"type", "text"}, {"text", envelopeText(name, outcome)}});
  if (outcome) {
    for (const Image& image : outcome->images) {
      content.push_back(json::object{{"type", "image"},
                                     {"data", base::encodeBase64(image.bytes)},
                                     {"mimeType", image.mimeType}});
    }
  }
  return json::object{{"content", std::move(content)}, {"isError", !outcome.has_value()}};
}

// An exception from a handler becomes an INTERNAL failure naming the tool, so it answers that call
// instead of unwinding the worker thread.
Outcome runTool(World& world, const ToolDef& tool, const json::object& args) {
  try {
    return tool.handler(world, args);
  } catch (const std::exception& e) {
    return std::unexpected(
        fail(kInternal, std::string(tool.name) + " failed inside the engine: " + e.what()));
  }
}

struct PendingCall {
  json::value id;
  std::string name;
  json::value arguments;
};

// Runs tool calls on the thread that owns GLib's default main context, one at a time.
class Worker {
 public:
  // Waits until the thread has created loop_, so post() and stop() never see a null loop.
  Worker(EngineConfig config, Writer& out) : config_(std::move(config)), out_(out) {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return loop_ != nullptr; });
  }

  ~Worker() {
    // join waits for loop() to return, which needs the loop to have been quit; after detach() it
    // is skipped.
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  // Returns false without queueing when kMaxQueued calls are already waiting. Each accepted call
  // gets one idle source, and each source runs runNext once.
  bool post(PendingCall call) {
    {
      const std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(call));
    }
    // An idle source rather than g_main_context_invoke, which would run the call right here
    // on the reader's thread whenever the worker does not hold the context at that moment.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &Worker::runOne, this, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
  }

  // Asks the loop to end and waits a moment for the running call. False when it is still
  // busy: the caller then leaves without it.
  bool stop() {
    g_main_loop_quit(loop_);
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, kExitGrace, [this] { return done_; });
  }

  void detach() { thread_.detach(); }

 private:
  void loop() {
    GMainContext* context = g_main_context_default();
    // Making the default context this thread's default means code on this thread that uses the
    // thread-default context runs on this loop.
    g_main_context_push_thread_default(context);
    {
      const std::lock_guard lock(mutex_);
      loop_ = g_main_loop_new(context, FALSE);
    }
    // The lock is released before notifying; the constructor's predicate reads loop_ under the
    // mutex.
    started_.notify_all();
    // The World is built, used and destroyed on this thread only, living just while the loop runs.
    World world(config_);
    world_ = &world;
    g_main_loop_run(loop_);
    world_ = nullptr;
    {
      const std::lock_guard lock(mutex_);
      // done_ is set under the lock before notifying, so stop()'s wait cannot miss it.
      done_ = true;
    }
    g_main_context_pop_thread_default(context);
    finished_.notify_all();
  }

  static gboolean runOne(gpointer self) {
    static_cast<Worker*>(self)->runNext();
    return G_SOURCE_REMOVE;
  }

  // The lock is held only to take the call, so the reader can keep posting while a tool runs.
  void runNext() {
    PendingCall call;
    {
      const std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    const ToolDef* tool = findTool(call.name);
    Outcome outcome = [&]() -> Outcome {
      if (tool == nullptr) {
        return std::unexpected(fail(kUnknownTool, "this engine has no tool named " + call.name +
                                                      "; tools/list names them"));
      }
      // Missing or null arguments run the tool with an empty object. Any other non-object fails as
      // INVALID_ARGS without calling the tool.
      if (call.arguments.is_null()) return runTool(*world_, *tool, json::object{});
      if (!call.arguments.is_object())
        return std::unexpected(fail(kInvalidArgs, "arguments must be a JSON object"));
      return runTool(*world_, *tool, call.arguments.get_object());
    }();
    // Tool failures travel inside a normal result with isError set, not as JSON-RPC errors.
    out_.result(call.id, toolResult(call.name, outcome));
  }

  EngineConfig config_;
  Writer& out_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable started_;
  std::condition_variable finished_;
  GMainLoop* loop_ = nullptr;
  World* world_ = nullptr;
  std::deque<PendingCall> queue_;
  bool done_ = false;
};

void handleMessage(const json::object& msg, Writer& out, Worker& worker) {
  const json::value* id = msg.if_contains("id");
  const json::value* method = msg.if_contains("method");
  // A null id counts as no id, so such a message is treated as a notification.
  const bool isRequest = id != nullptr && !id->is_null();
  // Messages without a method, such as responses, are dropped even if they carry an id.
  if (method == nullptr) return;  // an answer to nothing we asked, or noise
  if (!method->is_string()) {
    if (isRequest) out.error(*id, kInvalidRequest, "method must be a string");
    return;
  }
  const std::string_view name = method->get_string();
  if (!isRequest) return;  // notifications: initialized, cancelled, … need no answer
  const json::value* paramsValue = msg.if_contains("params");
  const json::object* params =
      (paramsValue != nullptr && paramsValue->is_object()) ? &paramsValue->get_object() : nullptr;

  if (name == "ping") {
    out.result(*id, json::object{});
  } else if (name == "initialize") {
    // Example: a client asking for "2025-03-26" gets it back, while one asking for an unlisted
    // version gets "2025-06-18".
    std::string version = kProtocolVersions.front();
    if (params != nullptr) {
      if (const auto* asked = params->if_contains("protocolVersion");
          asked != nullptr && asked->is_string()) {
        for (const char* known : kProtocolVersions) {
          if (asked->get_string() == known) version = known;
        }
      }
    }
    out.result(
        *id,
        json::object{
            {"protocolVersion", version},
            {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
            {"serverInfo", json::object{{"name", "agent-desktop"}, {"version", kEngineVersion}}},
            {"instructions", instructions()},
            {"tools", toolList()}});
  } else if (name == "tools/list") {
    out.result(*id, json::object{{"tools", toolList()}});
  } else if (name == "tools/call") {
    const json::value* toolName = params != nullptr ? params->if_contains("name") : nullptr;
    if (toolName == nullptr || !toolName->is_string()) {
      out.error(*id, kInvalidParams, "tools/call needs params.name");
      return;
    }
    const json::value* arguments = params->if_contains("arguments");
    // The worker answers later; only a full queue is answered here, with kServerBusy.
    if (!worker.post({*id, std::string(toolName->get_string()),
                      arguments != nullptr ? *arguments : json::value()})) {
      out.error(*id, kServerBusy, "too many calls are waiting; send one at a time");
    }
  } else {
    out.error(*id, kMethodNotFound, "method not found");
  }
}

void handleLine(std::string_view line, Writer& out, Worker& worker) {
  // Blank lines, including a lone "\r", are skipped without an answer.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec) {
    // Errors that cannot be tied to a request go out with a null id.
    out.error(nullptr, kParseError, "parse error");
    return;
  }
  if (!v.is_object()) {
    out.error(nullptr, kInvalidRequest, "a message must be a JSON object");
    return;
  }
  handleMessage(v.get_object(), out, worker);
}

}  // namespace

std::span<const ToolDef> listedTools() { return listed(); }

const ToolDef* findTool(std::string_view name) {
  // Refused tools can be found for calling but never appear in tools/list, which only reads
  // listed().
  for (auto family : {std::span<const ToolDef>(listed()), refusedTools()}) {
    for (const ToolDef& t : family) {
      if (t.name == name) return &t;
    }
  }
  return nullptr;
}

int serveMcp(EngineConfig config, int inFd, int outFd) {
  Writer out(outFd);
  Worker worker(std::move(config), out);

  // pending holds the current line across reads, since a read can hold several lines or only part
  // of one.
  std::string pending;
  bool skipping = false;  // inside a line that grew past the limit
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(inFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (!skipping) pending.append(part);
      // Once a line passes kMaxLine it is dropped and one error is sent. The rest of it, up to the
      // next newline, is discarded while skipping is set.
      if (pending.size() > kMaxLine) {
        pending.clear();
        pending.shrink_to_fit();
        if (!skipping) out.error(nullptr, kInvalidRequest, "message too long");
        skipping = true;
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handleLine(pending, out, worker);
      pending.clear();
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without a trailing newline is still handled.
  if (!skipping && !pending.empty()) handleLine(pending, out, worker);
  // _exit skips destructors, so the Worker is not joined or torn down while its detached thread is
  // still in a call.
  if (!worker.stop()) {
    // A call is still running (a long wait): nothing more can be asked, so leave without it.
    worker.detach();
    ::_exit(0);
  }
  return 0;
}

}  // namespace qb::agentdesktop
