/*
 * Runs the engine as a child process that speaks JSON-RPC on its standard streams, one object per
 * line, and routes its answers back to the callers. startEngine spawns the child, starts the
 * reader thread and sends initialize followed by the initialized notification. request registers a
 * one-slot inbox under a fresh id, writes the line and waits. readLoop feeds each line to onLine,
 * which answers the engine's own requests or hands replies to deliver, and when output ends it
 * marks the engine ended, sets dead_ and closes every waiting slot. A second, physical twin engine
 * can be attached, and stop and kill end it first.
 */
#include "desktop/engine/mcp.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <filesystem>
#include <utility>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"

namespace qb::desktop {
namespace json = boost::json;

namespace {

// Passed as stderrMax, so this is how many trailing bytes of standard error the process keeps.
constexpr std::size_t kStderrTail = 4096;
constexpr std::size_t kStderrLineMax = 200;
constexpr std::size_t kEngineErrorMax = 200;
// How long stop waits after closing stdin before it kills the child.
constexpr std::chrono::seconds kStopGrace{1};

// "<text>: <last stderr line>" when there is one, keeping the error's kind.
Error withStderr(const Error& e, const std::string& line) {
  // With no stderr line the error is returned unchanged, so its text never ends in a bare ": ".
  if (line.empty()) return e;
  const std::string text = e.text() + ": " + line;
  // The kind is carried over, so a check of the error's kind still matches after the text grows.
  return e.kind() ? Error(text, *e.kind()) : Error(text);
}

}  // namespace

std::optional<EngineLine> decodeEngineLine(std::string_view line) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  json::object* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
  base::JsonFields f;
  EngineLine in;
  // The id is kept as raw JSON, so answerEngine can echo the engine's own request id back whatever
  // its type; replyId converts it only for replies.
  if (const json::value* id = base::JsonFields::get(o, "id")) in.id = *id;
  f.read(o, "method", in.method);
  // Moved, not copied: a result may carry megabytes of screenshot or tree text.
  if (json::value* r = o->if_contains("result"); r && !r->is_null()) in.result = std::move(*r);
  // code and message are read into an RpcError, and a wrong type in either clears f.ok, which
  // drops the whole line.
  if (const json::object* e = f.obj(o, "error")) {
    RpcError err;
    f.read(e, "code", err.code);
    f.read(e, "message", err.message);
    in.error = std::move(err);
  }
  // A line with any wrongly typed member is discarded rather than delivered in part.
  if (!f.ok) return std::nullopt;
  return in;
}

std::optional<std::int64_t> replyId(const json::value& id) {
  // The id is serialized and then parsed back: 7 gives "7" and then 7, a string id gives "\"7\"",
  // which fails at the quote, and 7.5 leaves ".5", which fails the end check.
  const std::string raw = json::serialize(id);
  const std::string_view text = base::trimAsciiSpace(raw);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string engineWorkDir(const std::string& dir) {
  // An empty dir, or one that cannot be created, falls back to the current folder, and to "/" when
  // that is unknown, so the spawn always gets a folder.
  if (!dir.empty() && base::makeDirs(dir, 0755)) return dir;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec || cwd.empty() ? "/" : cwd;
}

Engine::Engine(base::Process proc) : proc_(std::move(proc)) {}

Engine::~Engine() {
  // reader_ is joinable only once startEngine has launched it; closing stdin and killing the child
  // end readLine, and without that the join could block.
  if (reader_.joinable()) {
    if (!isDead()) {
      proc_.closeStdin();
      proc_.kill();
    }
    reader_.join();
  }
}

Status Engine::send(const json::value& message) {
  std::string line = json::serialize(message);
  // serialize writes compact JSON with newlines inside strings escaped, so this terminator is the
  // only newline in the line.
  line.push_back('\n');
  // Serialization happens outside the lock, and only the write is serialized, so lines from
  // concurrent callers never interleave.
  std::lock_guard lock(writeMu_);
  return proc_.writeStdin(line);
}

Status Engine::notify(std::string_view method) {
  return send(json::object{{"jsonrpc", "2.0"}, {"method", method}});
}

Result<RpcReply> Engine::request(std::string_view method, json::value params,
                                 std::chrono::milliseconds timeout) {
  // The slot is shared between waiting_ and this call; a reply that arrives after forget finds no
  // entry and is ignored.
  auto slot = std::make_shared<base::Inbox<RpcReply>>(1);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // ended_ is set by readLoop under this same lock as it empties waiting_, so each slot is
    // either closed by the reader or refused here, and none waits forever.
    if (ended_) return fail(kEngineEnded);
    // Ids start at 1 and only grow, so each request has its own.
    id = ++next_;
    waiting_[id] = slot;
  }
  const json::object msg{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!send(msg)) {
    // A failed write removes the slot, so waiting_ does not grow.
    forget(id);
    return fail(kEngineEnded);
  }
  // The reader closes every waiting slot when the engine ends, so this wakes for the reply,
  // the end or the deadline, whichever comes first.
  if (auto reply = slot->popUntil(Context::background(), Clock::now() + timeout))
    return std::move(*reply);
  // Once the id is forgotten, deliver can no longer push, so the tryPop below sees the final
  // state.
  forget(id);
  // A reply that came at the same moment as the end or the deadline still counts.
  if (auto reply = slot->tryPop()) return std::move(*reply);
  // A closed slot means the reader ended; otherwise the deadline passed.
  return fail(slot->closed() ? kEngineEnded : kEngineTimedOut);
}

void Engine::forget(std::int64_t id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

Result<ToolAnswer> Engine::callTool(std::string_view name, const json::object& args,
                                    std::chrono::milliseconds timeout) {
  auto reply = request("tools/call", json::object{{"name", name}, {"arguments", args}}, timeout);
  if (!reply) return fail(reply.error());
  if (reply->error) {
    // The engine's message is cut to 200 bytes.
    return fail("엔진 오류: " +
                std::string(base::cutBytes(reply->error->message, kEngineErrorMax)));
  }
  const json::value& r = reply->result;
  // A null result counts as an empty answer with isError false.
  if (r.is_null()) return ToolAnswer{};
  const json::object* o = r.if_object();
  base::JsonFields f;
  ToolAnswer out;
  // A non-object result is a failure; the reads below still run, but the answer is rejected at the
  // check after them.
  if (!o) f.ok = false;
  f.records(o, "content", out.content,
            [](base::JsonFields& fr, const json::object& item, Content& c) {
              fr.read(&item, "type", c.type);
              fr.read(&item, "text", c.text);
              fr.read(&item, "data", c.data);
              fr.read(&item, "mimeType", c.mimeType);
            });
  f.read(o, "isError", out.isError);
  if (!f.ok) return fail("엔진 답을 읽지 못했습니다");
  return out;
}

void Engine::readLoop() {
  for (;;) {
    auto line = proc_.readLine(kEngineMaxLine);
    // A read error and the end of output both leave the loop.
    if (!line || line->kind == base::Line::kEnd) break;
    // The head of an over-long line is not a message; its rest is skipped by the next read.
    if (line->kind == base::Line::kTooLong) continue;
    onLine(line->text);
  }
  // The child is killed and reaped even when it closed stdout but still runs.
  proc_.kill();
  (void)proc_.wait();
  std::map<std::int64_t, std::shared_ptr<base::Inbox<RpcReply>>> waiting;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // The map is taken under mu_, so any request after this point sees ended_ and fails at once.
    waiting.swap(waiting_);
  }
  // Dead before the waiters wake, so a caller that saw its call end finds the engine dead.
  dead_.set();
  // Closing wakes each waiter; a slot that already holds a reply still yields it.
  for (auto& [id, slot] : waiting) slot->close();
}

void Engine::onLine(std::string_view line) {
  auto in = decodeEngineLine(line);
  if (!in) return;
  // A method marks the engine's own request or notification, never a reply.
  if (!in->method.empty()) {
    // A notification (no id) needs no answer.
    if (in->id) answerEngine(*in->id, in->method);
    return;
  }
  if (!in->id) return;
  // A reply whose id is not an integer cannot match a waiting request and is dropped.
  if (auto id = replyId(*in->id))
    deliver(*id, RpcReply{std::move(in->result), std::move(in->error)});
}

void Engine::answerEngine(const json::value& id, std::string_view method) {
  json::object msg{{"jsonrpc", "2.0"}, {"id", id}};
  // Only ping gets a result; anything else gets JSON-RPC's method-not-found code.
  if (method == "ping") {
    msg["result"] = json::object();
  } else {
    msg["error"] = json::object{{"code", -32601}, {"message", "method not found"}};
  }
  (void)send(msg);
}

void Engine::deliver(std::int64_t id, RpcReply reply) {
  std::shared_ptr<base::Inbox<RpcReply>> slot;
  {
    std::lock_guard lock(mu_);
    // The entry is found and erased under the lock, so a reply is delivered once, and a duplicate
    // or late reply is ignored.
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    slot = std::move(it->second);
    waiting_.erase(it);
  }
  (void)slot->tryPush(std::move(reply));
}

void Engine::stop() {
  // Taking the twin with ending set stops a new twin from being attached while this engine winds
  // down.
  if (auto twin = takePhysical(true)) twin->stop();
  proc_.closeStdin();
  if (!dead_.waitFor(kStopGrace)) proc_.kill();
  // Returns only after the reader has closed every slot.
  dead_.wait();
}

void Engine::kill() {
  if (auto twin = takePhysical(true)) twin->kill();
  proc_.closeStdin();
  proc_.kill();
  dead_.wait();
}

std::shared_ptr<Engine> Engine::takePhysical(bool ending) {
  std::lock_guard lock(twinMu_);
  if (ending) ending_ = true;
  return std::exchange(physical_, nullptr);
}

bool Engine::detachPhysical(const std::shared_ptr<Engine>& twin) {
  std::lock_guard lock(twinMu_);
  // The pointers are compared, so a caller holding an old twin never detaches a newer one that
  // replaced it.
  if (!twin || physical_ != twin) return false;
  physical_.reset();
  return true;
}

bool Engine::attachPhysical(std::shared_ptr<Engine> twin) {
  std::shared_ptr<Engine> older;
  {
    std::lock_guard lock(twinMu_);
    // ending_ is checked under twinMu_, so an attach cannot slip in after stop or kill has taken
    // the twin.
    if (ending_ || isDead()) return false;
    older = std::exchange(physical_, twin);
  }
  // The older twin is killed outside the lock because kill waits for its child; re-attaching the
  // same twin kills nothing.
  if (older && older != twin) older->kill();
  return true;
}

std::shared_ptr<Engine> Engine::physical() const {
  std::lock_guard lock(twinMu_);
  // A dead twin reads as null but stays attached until it is taken or detached.
  return physical_ && !physical_->isDead() ? physical_ : nullptr;
}

std::string Engine::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

void Engine::setSession(std::string id) {
  std::lock_guard lock(mu_);
  session_ = std::move(id);
}

std::string Engine::takeSessionToEnd() {
  std::lock_guard lock(mu_);
  // An empty session does not set the flag: setSession("a") then two calls give "a" and then "".
  if (sessionEnded_ || session_.empty()) return {};
  sessionEnded_ = true;
  return session_;
}

std::string Engine::stderrTail() const { return proc_.stderrTail(); }

std::string Engine::lastStderrLine() const {
  const std::string tail = stderrTail();
  std::string_view rest(tail);
  // Walks lines from the end: "boom\n  \n" skips "" and "  " and returns "boom".
  while (!rest.empty()) {
    const auto nl = rest.rfind('\n');
    const std::string_view line =
        base::trimAsciiSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty()) return std::string(base::cutBytes(line, kStderrLineMax));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

Result<std::shared_ptr<Engine>> startEngine(const EngineStart& start) {
  base::SpawnSpec spec;
  spec.path = start.path;
  spec.args = {"mcp"};
  if (start.headed) spec.args.emplace_back("--headed");
  spec.env = start.env;
  // engineWorkDir is used here, so a folder that cannot be made does not stop the start.
  spec.dir = engineWorkDir(start.dir);
  spec.stdinMode = base::StdinMode::kStream;
  spec.stderrMode = base::StderrMode::kTail;
  spec.stderrMax = kStderrTail;
  spec.drain = kEngineOutputDrain;
  // Not under a keeper: the apps the engine launches for the person (an editor with their work
  // in it) must outlive the engine, and a keeper would end them with it. The engine itself ends
  // when its input closes, so it still goes when the app does, even on SIGKILL.
  spec.detached = true;
  auto proc = base::Process::spawn(spec);
  if (!proc) return fail(proc.error());

  // new is used because the constructor is private to startEngine.
  std::shared_ptr<Engine> eng(new Engine(std::move(*proc)));
  // The reader must run before initialize is sent, or the reply would never be delivered; its raw
  // pointer does not keep the engine alive, and ~Engine joins it.
  eng->reader_ = std::jthread([e = eng.get()] { e->readLoop(); });

  const json::object params{
      {"protocolVersion", "2025-06-18"},
      {"capabilities", json::object()},
      {"clientInfo", json::object{{"name", "quorbel-app"}, {"version", "1"}}},
  };
  Status ok;
  // Failure comes from a failed request, an error reply or a failed initialized notification.
  if (auto reply = eng->request("initialize", params, start.startTimeout); !reply) {
    ok = fail(reply.error());
  } else if (reply->error) {
    ok = fail(reply->error->message);
  } else {
    ok = eng->notify("notifications/initialized");
  }
  if (!ok) {
    // kill leaves no child running before the stderr line is read for the error text.
    eng->kill();
    return fail(withStderr(ok.error(), eng->lastStderrLine()));
  }
  return eng;
}

}  // namespace qb::desktop
