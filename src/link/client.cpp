// The link's reconnect loop, one session at a time, and the send operations. The session runs
// on the caller of Run; the socket itself lives on a strand of the runtime (conn.cpp), so a
// slow OnMessage delays reading but never blocks the runtime's threads or the writers.

#include "link/client.hpp"

#include <future>
#include <mutex>
#include <utility>

#include "base/durations.hpp"
#include "base/text.hpp"
#include "link/conn.hpp"
#include "link/frames.hpp"

namespace qb::link {
namespace {

using ms = std::chrono::milliseconds;

constexpr ms kDialLimit{20'000};
constexpr ms kReadLimit{75'000};
constexpr ms kWriteLimit{15'000};
constexpr ms kResultWriteLimit{45'000};  // desktop results can be large screenshots
constexpr ms kMinBackoff{1'000};
constexpr ms kMaxBackoff{60'000};
constexpr ms kPingEvery{25'000};

// A session's end for the log: the first 200 bytes, on a character boundary, on one line.
std::string log_text(const std::string& text) {
  std::string out(base::cut_bytes(text, 200));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

struct Client::Impl {
  mutable std::mutex mu;
  std::shared_ptr<Conn> conn;  // guarded by mu; never written to under it

  struct Ended {
    bool ready = false;
    Error err;
  };

  Ended session(Client& c, const Context& ctx);
  Status send(std::string frame, ms limit) {
    std::shared_ptr<Conn> current;
    {
      std::lock_guard lock(mu);
      current = conn;
    }
    if (!current) return fail(kNotConnected);
    return current->write(std::move(frame), limit);
  }
  Status send(Result<std::string> frame, ms limit) {
    if (!frame) return std::unexpected(frame.error());
    return send(std::move(*frame), limit);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

bool Client::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn != nullptr;
}

Error Client::Run(const Context& ctx) {
  const ms min = base::orDefault(MinBackoff, kMinBackoff);
  const ms max = base::orDefault(MaxBackoff, kMaxBackoff);
  int failures = 0;
  for (;;) {
    Impl::Ended end = impl_->session(*this, ctx);
    if (end.err.is(kRevoked) || end.err.is(kReplaced)) return end.err;
    if (ctx.done()) return *ctx.err();
    if (Log) Log("연결 끊김: " + log_text(end.err.text()));
    if (ctx.wait_for(Backoff(end.ready ? 0 : failures, min, max))) return *ctx.err();
    failures = end.ready ? 1 : failures + 1;
  }
}

Client::Impl::Ended Client::Impl::session(Client& c, const Context& ctx) {
  auto made = NewConn({.url = c.URL, .ca_file = c.CAFile, .max_message = kMaxMessage});
  if (!made) return {false, made.error()};
  std::shared_ptr<Conn> link = std::move(*made);
  Subscription stop = ctx.on_done([link] { link->close_now(); });
  if (auto st = link->dial(base::orDefault(c.DialTimeout, kDialLimit)); !st) {
    link->close_now();
    return {false, st.error()};
  }

  bool ready = false;
  auto end = [&](Error err) -> Ended {
    link->close_now();
    {
      std::lock_guard lock(mu);
      conn.reset();
    }
    if (ready && c.OnDown) c.OnDown();
    return {ready, std::move(err)};
  };

  // hello is queued before the connection is made current, so no sender can get ahead of it.
  auto hello_done = std::make_shared<std::promise<Status>>();
  auto hello = hello_done->get_future();
  link->write_async(frames::Hello(c.Token, c.Version, c.OS, c.Name, c.Machine), kWriteLimit,
                    [hello_done](Status st) { hello_done->set_value(std::move(st)); });
  {
    std::lock_guard lock(mu);
    conn = link;
  }
  if (Status st = hello.get(); !st) return end(st.error());

  link->start_pings(base::orDefault(c.PingEvery, kPingEvery), frames::Bare("ping"), kWriteLimit);
  const ms read_limit = base::orDefault(c.ReadTimeout, kReadLimit);
  for (;;) {
    Result<std::string> text = link->read(read_limit);
    if (!text) {
      if (link->close_code() == 4403) return end(Error::of(kRevoked));
      if (link->close_code() == 4409) return end(Error::of(kReplaced));
      return end(text.error());
    }
    Result<ServerMsg> msg = DecodeServerMsg(*text);
    if (!msg) {
      // Skipped, not fatal; but a message that silently vanishes is a lost request nobody
      // can trace. The line names the failure only: the text may carry a run token.
      if (c.Log) c.Log("받은 메시지를 넘김: " + msg.error().text());
      continue;
    }
    if (msg->T.empty() || msg->T == "pong") continue;
    if (msg->T == "revoked") return end(Error::of(kRevoked));
    if (msg->T == "ready") ready = true;
    if (c.OnMessage) c.OnMessage(*msg);
  }
}

Status Client::SendDesktopResult(std::string_view id, const boost::json::value& result) {
  return impl_->send(frames::Object("desktop_result", id, result), kResultWriteLimit);
}
Status Client::SendTerminalResult(std::string_view id, const boost::json::value& result) {
  return impl_->send(frames::Object("terminal_result", id, result), kWriteLimit);
}
Status Client::SendAppActionResult(std::string_view id, const boost::json::value& reply) {
  return impl_->send(frames::Object("app_action_result", id, reply), kWriteLimit);
}
Status Client::SendDesktopState(const boost::json::value& state) {
  return impl_->send(frames::DesktopState(state), kWriteLimit);
}
Status Client::SendUnpair() { return impl_->send(frames::Bare("unpair"), kWriteLimit); }
Status Client::SendDevicesWatch() { return impl_->send(frames::Bare("devices_watch"), kWriteLimit); }
Status Client::SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                            const std::vector<RunFile>& files, const std::optional<RunTarget>& target,
                            std::string_view engine) {
  return impl_->send(frames::RunToken(runId, active, chat, files, target, engine), kWriteLimit);
}
Status Client::SendRunEnd(std::string_view runId, const std::optional<RunUsage>& usage) {
  return impl_->send(frames::RunEnd(runId, usage), kWriteLimit);
}
Status Client::SendChatPut(const boost::json::value& chat) {
  return impl_->send(frames::Object("chat_put", std::nullopt, chat), kWriteLimit);
}
Status Client::SendChatDel(std::string_view chatId) { return impl_->send(frames::ChatDel(chatId), kWriteLimit); }
Status Client::SendPanelAck(std::string_view reqId, bool ok, std::string_view error) {
  return impl_->send(frames::PanelAck(reqId, ok, error), kWriteLimit);
}
Status Client::SendEngines(const std::vector<std::pair<std::string, std::string>>& engines,
                           const std::vector<std::pair<std::string, std::vector<EngineModel>>>& models) {
  return impl_->send(frames::Engines(engines, &models), kWriteLimit);
}
Status Client::SendEnginesState(const std::vector<std::pair<std::string, std::string>>& engines) {
  return impl_->send(frames::Engines(engines, nullptr), kWriteLimit);
}
Status Client::SendNotifyStat(std::string_view what, std::string_view kind, std::string_view engine) {
  return impl_->send(frames::NotifyStat(what, kind, engine), kWriteLimit);
}
Status Client::SendQuickWatch() { return impl_->send(frames::Bare("quick_watch"), kWriteLimit); }
Status Client::SendQuickUnwatch() { return impl_->send(frames::Bare("quick_unwatch"), kWriteLimit); }
Status Client::SendQuick(std::string_view msg) { return impl_->send(frames::Quick(msg), kWriteLimit); }
Status Client::SendSpace(std::string_view msg) { return impl_->send(frames::Space(msg), kWriteLimit); }

}  // namespace qb::link
