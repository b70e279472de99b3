/*
 * Drives a `codex app-server` child over JSON-RPC lines on its stdin and stdout. start spawns the
 * process and launches the reader thread, then sends the initialize call and the initialized
 * notification, in that order. readLoop parses each output line and routes it: a reply goes to the
 * call waiting on that id, and a notification goes to every queue given to listen. mu_ guards the
 * pending-reply map, the listener list, the id counter and the dead flag, while writeMu_ keeps
 * whole lines from interleaving. When output ends, the reader marks the server dead, closes its
 * input and wakes every waiting call.
 */
#include "agent/check/app_server.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/parse/json_line.hpp"
#include "base/json_read.hpp"

namespace qb::agent {
namespace json = boost::json;
using base::JsonFields;

Result<RpcMsg> parseRpcLine(std::string_view line) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec) return fail("JSON-RPC: " + ec.message());
  if (!v.is_object()) return fail("JSON-RPC: not an object");
  const json::object* o = &v.get_object();
  JsonFields f;
  RpcMsg m;
  m.id = f.integer(o, "id");
  m.method = std::string(f.str(o, "method"));
  if (const json::value* p = JsonFields::get(o, "params")) m.params = *p;
  // A result is kept even when it is null, while a null params counts as absent, so a reply whose
  // result is null is still a result.
  if (const json::value* r = o->if_contains("result")) m.result = *r;
  if (const json::object* e = f.obj(o, "error"))
    m.error = RpcError{std::string(f.str(e, "message"))};
  if (!f.ok) return fail("JSON-RPC: a member of the wrong type");
  return m;
}

// readerCtx_ is separate from any caller's context, so close can cancel a read that is blocked in
// readLine.
AppServer::AppServer(std::unique_ptr<Proc> proc, std::shared_ptr<InputPipe> input)
    : proc_(std::move(proc)),
      input_(std::move(input)),
      readerCtx_(Context::background().withCancel()) {}

AppServer::~AppServer() { close(); }

Result<std::unique_ptr<AppServer>> AppServer::start(const Context& ctx, AppServerSpec spec) {
  auto input = std::make_shared<InputPipe>();
  const Cmd cmd{spec.codex, {"app-server"}, std::move(spec.env), std::move(spec.dir), {}, input};
  auto proc = spec.spawn ? spec.spawn(cmd) : spawn(cmd);
  if (!proc) {
    // No server exists yet to own the pipe, so it is closed here.
    input->close();
    return fail(proc.error());
  }

  std::unique_ptr<AppServer> server(new AppServer(std::move(*proc), std::move(input)));
  // The reader must run before initialize, because call waits for a reply that only readLoop
  // delivers.
  server->reader_ = std::jthread([self = server.get()] { self->readLoop(); });

  json::object client;
  client["name"] = "quorbel-app";
  client["version"] = spec.version;
  json::object params;
  params["clientInfo"] = std::move(client);
  if (auto r = server->call(ctx, "initialize", json::value(std::move(params))); !r) {
    // close kills and joins before the error is returned, so no thread outlives a failed start.
    server->close();
    return fail(r.error());
  }
  if (auto r = server->notify("initialized"); !r) {
    server->close();
    return fail(r.error());
  }
  return server;
}

void AppServer::readLoop() {
  for (;;) {
    auto line = proc_->readLine(kRpcMaxLine, readerCtx_);
    if (!line || line->kind == base::Line::kEnd) break;
    // A line over kRpcMaxLine is dropped; the next read discards the rest of it.
    if (line->kind == base::Line::kTooLong) continue;  // the rest of it is skipped by the next read
    auto msg = parseRpcLine(line->text);
    if (!msg) continue;
    std::shared_ptr<base::Inbox<RpcMsg>> waiter;
    std::vector<std::shared_ptr<base::Inbox<RpcMsg>>> listeners;
    {
      std::lock_guard lock(mu_);
      // A reply has an id and no method, and a notification has a method and no id. Lines with
      // both or neither are dropped.
      if (msg->id && msg->method.empty()) {
        if (auto it = wait_.find(*msg->id); it != wait_.end()) {
          waiter = std::move(it->second);
          wait_.erase(it);
        }
      } else if (!msg->id && !msg->method.empty()) {
        // The list is copied under the lock so that pushes happen without holding mu_.
        listeners = notes_;
      }
    }
    // The entry is erased before the push, so a second reply with the same id finds no waiter.
    if (waiter) waiter->tryPush(std::move(*msg));
    for (auto& q : listeners) q->tryPush(*msg);  // a full queue misses this one
  }
  std::map<std::int64_t, std::shared_ptr<base::Inbox<RpcMsg>>> orphans;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    // After this, call and send fail with kAppServerGone, and closing the orphaned boxes makes
    // their pop fail.
    orphans.swap(wait_);
  }
  input_->close();  // nothing more reaches a server that is gone
  for (auto& [id, q] : orphans) q->close();
}

Status AppServer::send(const json::value& msg) {
  std::string line = json::serialize(msg);
  line += '\n';
  std::lock_guard lock(writeMu_);
  if (dead_) return fail(kAppServerGone);
  input_->write(line);
  return {};
}

Result<json::value> AppServer::call(const Context& ctx, std::string_view method,
                                    std::optional<json::value> params) {
  // The box has capacity 1, because exactly one reply is expected for each id.
  auto box = std::make_shared<base::Inbox<RpcMsg>>(1);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (dead_) return fail(kAppServerGone);
    id = next_++;
    wait_.emplace(id, box);
  }
  // forget drops the id when the call gives up, so a late reply finds no waiter.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    wait_.erase(id);
  };
  json::object msg;
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params ? std::move(*params) : json::value(json::object());
  if (auto st = send(msg); !st) {
    forget();
    return fail(st.error());
  }
  auto reply = box->pop(ctx);
  if (!reply) {
    forget();
    // A finished context reports its own error; otherwise the reader closed the box.
    if (ctx.done()) return fail(*ctx.err());
    return fail(kAppServerGone);
  }
  if (reply->error) return fail(std::string(method) + ": " + reply->error->message);
  if (!reply->result) return json::value(nullptr);
  return std::move(*reply->result);
}

Status AppServer::notify(std::string_view method, std::optional<json::value> params) {
  json::object msg;
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  // Unlike call, which sends an empty object, this leaves params out when none is given.
  if (params) msg["params"] = std::move(*params);
  return send(msg);
}

void AppServer::listen(std::shared_ptr<base::Inbox<RpcMsg>> queue) {
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(queue));
}

void AppServer::close() {
  // The destructor and start's failure paths both reach here, and call_once runs the body only
  // once. The read is cancelled so the join can return, and the process is reaped last.
  std::call_once(closed_, [this] {
    input_->close();
    (void)proc_->kill();
    readerCtx_.cancel();
    if (reader_.joinable()) reader_.join();
    (void)proc_->wait(Context::background());
  });
}

Result<std::vector<CodexModel>> listModels(AppServer& server, const Context& ctx) {
  auto result = server.call(ctx, "model/list", json::value(json::object()));
  if (!result) return fail(result.error());
  auto bad = [] { return fail("model/list: the reply is not a model list"); };
  std::vector<CodexModel> models;
  // A null result or a missing data member gives an empty list. A null entry becomes a default
  // CodexModel, and any other wrong shape fails with one message.
  if (result->is_null()) return models;
  if (!result->is_object()) return bad();
  JsonFields f;
  const json::array* data = f.arr(&result->get_object(), "data");
  if (!f.ok) return bad();
  if (!data) return models;
  for (const json::value& v : *data) {
    if (v.is_null()) {
      models.emplace_back();
      continue;
    }
    if (!v.is_object()) return bad();
    const json::object* o = &v.get_object();
    CodexModel m;
    m.id = std::string(f.str(o, "id"));
    m.model = std::string(f.str(o, "model"));
    m.displayName = std::string(f.str(o, "displayName"));
    m.isDefault = f.boolean(o, "isDefault");
    m.hidden = f.boolean(o, "hidden");
    if (!f.ok) return bad();
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace qb::agent
