/*
 * Starts an engine child on the base process layer and adapts it to the Proc interface. `spawn`
 * prepares the command with `prepBatch`, refuses any NUL byte, fills a SpawnSpec and starts the
 * process. When `Cmd::input` is set, it also starts a copier thread that streams that input into
 * the child's standard input. RealProc passes every other call straight to base::Process, and its
 * destructor cancels and joins the copier. InputPipe is a mutex-guarded byte buffer whose doorbell
 * wakes a blocked reader on each write and on close.
 */
#include "agent/run/proc.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent/run/batch.hpp"
#include "platform/os.hpp"

extern char** environ;

namespace qb::agent {
namespace {

// Copies the app's own environment, one string per entry; the null check on environ lets an absent
// environment block yield an empty list.
std::vector<std::string> appEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool holdsNul(std::string_view s) { return s.find('\0') != s.npos; }

// A NUL would silently cut an argument or variable short at exec; refuse it instead.
Status checkNul(const Prepared& p) {
  if (holdsNul(p.path)) return fail("start: the program path holds a NUL byte");
  for (const auto& a : p.args) {
    if (holdsNul(a)) return fail("start " + p.path + ": an argument holds a NUL byte");
  }
  for (const auto& e : p.env) {
    if (holdsNul(e)) return fail("start " + p.path + ": an environment entry holds a NUL byte");
  }
  return {};
}

class RealProc final : public Proc {
 public:
  explicit RealProc(base::Process p) : p_(std::move(p)) {}
  // Cancel comes before join: the copier may be blocked in read or writeStdin on copyCtx_, and
  // joining first could wait without end.
  ~RealProc() override {
    copyCtx_.cancel();
    if (copier_.joinable()) copier_.join();
  }

  // Copies `in` into the child's standard input, then closes it. Ends early when the child
  // stops reading or this object goes away.
  void feed(std::shared_ptr<InputStream> in) {
    // The thread captures `this` and uses p_, so the destructor must join it before p_ is
    // destroyed; the lambda holds its own shared_ptr to the stream.
    copier_ = std::thread([this, in = std::move(in)] {
      char buf[16384];
      for (;;) {
        auto n = in->read(buf, copyCtx_);
        // A failed read or a read of zero bytes ends the copy, and either one leads to closing
        // standard input.
        if (!n || *n == 0) break;
        if (!p_.writeStdin(std::string_view(buf, *n), copyCtx_)) break;
      }
      // Reached on every way out of the loop, so the child always sees the end of its input.
      p_.closeStdin();
    });
  }

  Status interrupt() override {
    p_.interrupt();
    return {};
  }
  Status kill() override {
    p_.kill();
    return {};
  }
  std::string stderrTail() const override { return p_.stderrTail(); }
  Result<std::size_t> read(std::span<char> buf, const Context& ctx) override {
    return p_.read(buf, ctx);
  }
  Result<base::Line> readLine(std::size_t max, const Context& ctx) override {
    return p_.readLine(max, ctx);
  }
  void closeStdout() override { p_.closeStdout(); }
  Result<base::ExitStatus> wait(const Context& ctx) override { return p_.wait(ctx); }

 private:
  base::Process p_;
  // Cancelled only by the destructor; it releases a copier blocked on the stream or on a full
  // stdin pipe.
  Context copyCtx_ = Context::background().withCancel();
  std::thread copier_;
};

}  // namespace

Result<std::unique_ptr<Proc>> spawn(const Cmd& cmd) {
  const char* root = std::getenv("SystemRoot");
  // An unset SystemRoot is passed on as an empty string.
  auto prepared = prepBatch(platform::kHostOs, cmd, appEnviron(), root ? root : "");
  if (!prepared) return fail(prepared.error());
  if (auto st = checkNul(*prepared); !st) return fail(st.error());

  base::SpawnSpec spec;
  spec.path = prepared->path;
  spec.args = prepared->args;
  // An empty prepared environment falls back to the app's own.
  spec.env = prepared->env.empty() ? appEnviron() : prepared->env;
  spec.dir = cmd.dir.empty() ? "." : cmd.dir;
  // Stream input takes precedence over stdinText; with neither, stdinMode keeps its default.
  if (cmd.input) {
    spec.stdinMode = base::StdinMode::kStream;
  } else if (!cmd.stdinText.empty()) {
    spec.stdinMode = base::StdinMode::kText;
    spec.stdinText = cmd.stdinText;
  }
  spec.stderrMode = base::StderrMode::kTail;
  spec.stderrMax = 4096;
  spec.drain = std::chrono::seconds(5);
  spec.killRelease = std::chrono::seconds(3);

  auto p = base::Process::spawn(spec);
  if (!p) return fail(p.error());
  auto proc = std::make_unique<RealProc>(std::move(*p));
  if (cmd.input) {
    try {
      // If the thread cannot start, the thrown error is returned and proc is destroyed; copier_
      // was never assigned, so the destructor has nothing to join.
      proc->feed(cmd.input);
    } catch (const std::system_error& e) {
      return fail(
          Error(std::string("start ") + cmd.path + ": cannot start the input task: " + e.what()));
    }
  }
  return std::unique_ptr<Proc>(std::move(proc));
}

void InputPipe::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    buf_.append(bytes);
  }
  // Rung after the lock is released, so a woken reader does not block straight away on mu_.
  more_.ring();
}

void InputPipe::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.ring();
}

Result<std::size_t> InputPipe::read(std::span<char> buf, const Context& ctx) {
  std::unique_lock lock(mu_);
  // The doorbell is waited on without the lock, and the loop rechecks each condition after waking.
  while (buf_.empty() && !closed_ && !ctx.done()) {
    lock.unlock();
    (void)more_.wait(ctx);
    lock.lock();
  }
  // Buffered bytes come first, even after close: with buf size 4 and buf_ "abcdef", the read
  // returns 4 and leaves "ef". End (0) comes only once the buffer is empty.
  if (!buf_.empty()) {
    const std::size_t n = std::min(buf.size(), buf_.size());
    std::copy_n(buf_.data(), n, buf.data());
    buf_.erase(0, n);
    return n;
  }
  if (closed_) return 0;
  lock.unlock();
  // Reached only when the context ended with no bytes left and no close.
  return fail(*ctx.err());
}

}  // namespace qb::agent
