#include "agent/run/proc.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent/run/batch.hpp"
#include "platform/os.hpp"

extern char** environ;

namespace qb::agent {
namespace {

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
  ~RealProc() override {
    copyCtx_.cancel();
    if (copier_.joinable()) copier_.join();
  }

  // Copies `in` into the child's standard input, then closes it. Ends early when the child
  // stops reading or this object goes away.
  void feed(std::shared_ptr<InputStream> in) {
    copier_ = std::thread([this, in = std::move(in)] {
      char buf[16384];
      for (;;) {
        auto n = in->Read(buf, copyCtx_);
        if (!n || *n == 0) break;
        if (!p_.write_stdin(std::string_view(buf, *n), copyCtx_)) break;
      }
      p_.close_stdin();
    });
  }

  Status Interrupt() override {
    p_.interrupt();
    return {};
  }
  Status Kill() override {
    p_.kill();
    return {};
  }
  std::string StderrTail() const override { return p_.stderr_tail(); }
  Result<std::size_t> Read(std::span<char> buf, const Context& ctx) override { return p_.read(buf, ctx); }
  Result<base::Line> ReadLine(std::size_t max, const Context& ctx) override { return p_.read_line(max, ctx); }
  void CloseStdout() override { p_.close_stdout(); }
  Result<base::ExitStatus> Wait(const Context& ctx) override { return p_.wait(ctx); }

 private:
  base::Process p_;
  Context copyCtx_ = Context::background().with_cancel();
  std::thread copier_;
};

}  // namespace

Result<std::unique_ptr<Proc>> Spawn(const Cmd& cmd) {
  const char* root = std::getenv("SystemRoot");
  auto prepared = prepBatch(platform::kHostOs, cmd, appEnviron(), root ? root : "");
  if (!prepared) return fail(prepared.error());
  if (auto st = checkNul(*prepared); !st) return fail(st.error());

  base::SpawnSpec spec;
  spec.path = prepared->path;
  spec.args = prepared->args;
  spec.env = prepared->env.empty() ? appEnviron() : prepared->env;
  spec.dir = cmd.Dir.empty() ? "." : cmd.Dir;
  if (cmd.Input) {
    spec.stdin_mode = base::StdinMode::stream;
  } else if (!cmd.Stdin.empty()) {
    spec.stdin_mode = base::StdinMode::text;
    spec.stdin_text = cmd.Stdin;
  }
  spec.stderr_mode = base::StderrMode::tail;
  spec.stderr_max = 4096;
  spec.drain = std::chrono::seconds(5);
  spec.kill_release = std::chrono::seconds(3);

  auto p = base::Process::spawn(spec);
  if (!p) return fail(p.error());
  auto proc = std::make_unique<RealProc>(std::move(*p));
  if (cmd.Input) {
    try {
      proc->feed(cmd.Input);
    } catch (const std::system_error& e) {
      return fail(Error(std::string("start ") + cmd.Path + ": cannot start the input task: " + e.what()));
    }
  }
  return std::unique_ptr<Proc>(std::move(proc));
}

void InputPipe::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    buf_.append(bytes);
  }
  more_.ring();
}

void InputPipe::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.ring();
}

Result<std::size_t> InputPipe::Read(std::span<char> buf, const Context& ctx) {
  std::unique_lock lock(mu_);
  while (buf_.empty() && !closed_ && !ctx.done()) {
    lock.unlock();
    (void)more_.wait(ctx);
    lock.lock();
  }
  if (!buf_.empty()) {
    const std::size_t n = std::min(buf.size(), buf_.size());
    std::copy_n(buf_.data(), n, buf.data());
    buf_.erase(0, n);
    return n;
  }
  if (closed_) return 0;
  lock.unlock();
  return fail(*ctx.err());
}

}  // namespace qb::agent
