#include "terminal/run.hpp"

#include <algorithm>
#include <memory>

#include "terminal/outbuf.hpp"
#include "terminal/scrub.hpp"

namespace qb::terminal {
namespace {

std::int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

std::chrono::milliseconds runDeadline(std::chrono::milliseconds timeout, const RunTimings& t) {
  if (timeout.count() <= 0) return t.defaultTimeout;
  return std::min(timeout, t.maxTimeout);
}

bool needsPassword(int exitCode, std::string_view output) {
  if (exitCode == 0) return false;
  for (std::string_view s :
       {"sudo: a terminal is required", "sudo: a password is required", "Password:"}) {
    if (output.find(s) != std::string_view::npos) return true;
  }
  return false;
}

Result<RunOut> run(const Context& ctx, const Shell& sh, const std::vector<std::string>& env,
                   const RunReq& req, const RunTimings& t) {
  if (auto st = checkReq(req); !st) return fail(st.error());
  const auto t0 = Clock::now();
  auto buf = std::make_shared<OutBuf>(req.logDir, t.logLimits);
  struct Closer {
    OutBuf& b;
    ~Closer() { b.close(); }
  } closer{*buf};

  RunOut out;
  out.cwd = req.cwd;
  if (ctx.done()) {
    // Stopped while it waited to start (a stop-all, say): it answers as a command stopped at
    // once does, and nothing runs through the grace periods of a stop.
    out.ms = msSince(t0);
    return out;
  }
  auto p = start(sh, scrub(env), req, buf, t.bounds);
  if (!p) {
    out.output = "could not start the shell: " + p.error().text() + "\n";
    out.ms = msSince(t0);
    return out;
  }
  const Context runCtx = ctx.withTimeout(runDeadline(req.timeout, t));
  const Proc::Waited w = (*p)->wait(runCtx, t.grace);
  p->reset();  // joins the copier, so the buffer holds everything that will arrive

  auto text = buf->string();
  out.exitCode = w.exitCode;
  out.output = std::move(text.text);
  out.truncated = text.truncated;
  out.ms = msSince(t0);
  out.timedOut = w.cancelled && !ctx.done();
  out.logPath = buf->logPath();
  out.needsPassword = needsPassword(out.exitCode, out.output);
  return out;
}

}  // namespace qb::terminal
