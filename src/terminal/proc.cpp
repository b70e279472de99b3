#include "terminal/proc.hpp"

#include <unistd.h>

#include <system_error>

#include "terminal/scrub.hpp"

namespace qb::terminal {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

std::string currentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

Proc::Proc(base::Process p, std::shared_ptr<Writer> writer, Bounds bounds)
    : process_(std::move(p)),
      pid_(process_.pid()),
      writer_(std::move(writer)),
      bounds_(bounds),
      stop_(Context::background().withCancel()) {}

Proc::~Proc() {
  stop_.cancel();
  process_.kill();
  process_.closeStdout();
  if (copier_.joinable()) copier_.join();
  if (waiter_.joinable()) waiter_.join();
}

void Proc::copier() {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = process_.read(buf, stop_);
    if (!n || *n == 0) break;
    if (writer_) writer_->write(std::string_view(buf.data(), *n));
  }
  copied_.set();
}

void Proc::waiter() {
  auto st = process_.wait(stop_);
  // Whatever the command left behind in its group ends with it; this is also what lets the
  // copy reach the end of the pipe when a background child still held it.
  process_.kill();
  exit_ = st ? st->code : -1;  // read only once exited_ is set
  exited_.set();
}

Proc::Waited Proc::wait(const Context& ctx, std::chrono::milliseconds grace) {
  const bool cancelled = !exited_.wait(ctx);
  if (cancelled) {
    process_.interrupt();
    if (!exited_.waitFor(grace)) {
      process_.kill();
      (void)exited_.waitFor(grace);
    }
  }
  if (!copied_.waitFor(bounds_.copyWait)) {
    // Something outside the group still holds the pipe; stop reading it.
    process_.closeStdout();
    (void)copied_.waitFor(bounds_.closeWait);
  }
  const Waited out{exited_.isSet() ? exit_ : -1, cancelled};
  process_.closeStdout();
  return out;
}

Result<std::unique_ptr<Proc>> start(const Shell& sh, const std::vector<std::string>& env,
                                    const RunReq& req, std::shared_ptr<Writer> writer,
                                    Bounds bounds) {
  base::SpawnSpec spec;
  spec.path = sh.path;
  spec.args = sh.args;
  spec.args.push_back(shellCommand(sh, req.command));
  spec.env = dropSecrets(env);
  spec.dir = req.cwd.empty() ? currentDir() : req.cwd;
  spec.stdinMode = base::StdinMode::kNull;
  spec.stderrMode = req.noStderr ? base::StderrMode::kDiscard : base::StderrMode::kToStdout;
  // The process's own output cut-offs stay behind ours, so `wait` alone sets the bounds.
  spec.drain = bounds.copyWait + bounds.closeWait;
  spec.killRelease = bounds.copyWait + bounds.closeWait;
  auto p = base::Process::spawn(spec);
  if (!p) return fail(p.error());
  std::unique_ptr<Proc> pr(new Proc(std::move(*p), std::move(writer), bounds));
  try {
    pr->copier_ = std::thread([raw = pr.get()] { raw->copier(); });
    pr->waiter_ = std::thread([raw = pr.get()] { raw->waiter(); });
  } catch (const std::system_error& e) {
    return fail(Error(std::string("start: thread: ") + e.what()));  // ~proc ends the child
  }
  return pr;
}

}  // namespace qb::terminal
