#include "terminal/jobs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "terminal/randid.hpp"
#include "terminal/scrub.hpp"

namespace qb::terminal {

struct Jobs::job {
  std::string id, command, cwd;
  std::shared_ptr<CapLog> log;
  Context cancel;  // the job's own token: cancelling it stops the command
  Context done = Context::background().withCancel();  // cancelled once the job has ended
  // Guarded by Jobs::mu_.
  bool running = true;
  int exit = -1;
  WallClock::time_point endedAt{};
  // Guarded by readMu, which also keeps two readers from handing out the same output twice.
  std::mutex readMu;
  std::uint64_t readAt = 0;
};

// What the job's task owns: the child (absent when it could not start) and the slot.
struct Jobs::launch {
  std::shared_ptr<job> j;
  std::unique_ptr<Proc> p;
  std::optional<Error> startErr;
  Slot slot;
};

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    jobs_ = std::exchange(o.jobs_, nullptr);
    background_ = o.background_;
  }
  return *this;
}

void Slot::release() {
  if (Jobs* j = std::exchange(jobs_, nullptr)) j->free(background_);
}

Jobs::Jobs(std::string dir, JobTimings t, std::function<WallClock::time_point()> now)
    : dir_(std::move(dir)), t_(t), now_(now ? std::move(now) : [] { return WallClock::now(); }) {}

Jobs::~Jobs() {
  root_.cancel();
  tasks_.join();
}

std::optional<Slot> Jobs::acquire(bool background) {
  std::lock_guard lock(mu_);
  if (running_ >= kMaxRunning || (background && bg_ >= kMaxBackground)) return std::nullopt;
  ++running_;
  if (background) ++bg_;
  return Slot(this, background);
}

void Jobs::free(bool background) {
  std::lock_guard lock(mu_);
  --running_;
  if (background) --bg_;
}

std::size_t Jobs::runningSlots() const {
  std::lock_guard lock(mu_);
  return running_;
}

Result<std::string> Jobs::startBackground(const Shell& sh, const std::vector<std::string>& env,
                                          const RunReq& req, const Context& call) {
  if (auto st = checkReq(req); !st) return fail(st.error());
  std::optional<Slot> slot = acquire(true);
  if (!slot) return fail(kBusy);

  auto j = std::make_shared<job>();
  j->id = "j_" + randID();
  auto log = createLog(dir_, j->id, t_.logLimits);
  if (!log) return fail(log.error());
  j->log = *log;
  j->command = req.command;
  j->cwd = req.cwd;
  j->cancel = req.timeout.count() > 0 ? root_.withTimeout(std::min(req.timeout, t_.maxTimeout))
                                      : root_.withCancel();
  {
    std::lock_guard lock(mu_);
    jobs_.emplace(j->id, j);
  }

  auto l = std::make_shared<launch>();
  l->j = j;
  l->slot = std::move(*slot);
  // Checked after the job is in the table, so a stop-all either finds it there or has already
  // ended the call; either way nothing starts that would only be stopped again.
  if (call.done() || j->cancel.done()) {
    // Nothing to start: the task ends the job with exit code -1.
  } else if (auto p = start(sh, scrub(env), req, j->log, t_.bounds)) {
    l->p = std::move(*p);
  } else {
    l->startErr = p.error();
  }
  if (auto spawned = tasks_.spawn([this, l] { finish(*l->j, *l); }); !spawned) {
    l->p.reset();  // ends the child's group
    l->startErr = spawned.error();
    finish(*j, *l);
  }
  return j->id;
}

void Jobs::finish(job& j, launch& l) {
  int code = -1;
  if (l.p) {
    code = l.p->wait(j.cancel, t_.grace).exitCode;
    l.p.reset();  // joins the copier: the log has every byte that will come
  } else if (l.startErr) {
    j.log->write("could not start the shell: " + l.startErr->text() + "\n");
  }
  l.slot.release();
  j.log->close();
  {
    std::lock_guard lock(mu_);
    j.running = false;
    j.exit = code;
    j.endedAt = now_();
  }
  j.cancel.cancel();
  j.done.cancel();
}

JobRead Jobs::readJob(job& j) {
  JobRead out;
  {
    std::lock_guard lock(mu_);
    out.running = j.running;
    if (!j.running) out.exit = j.exit;
  }
  out.id = j.id;
  out.log = j.log->path();
  std::lock_guard lock(j.readMu);
  // Once the job has ended nothing more will come, so a last partial character is handed out too.
  CapLog::Read r = j.log->readSince(j.readAt, !out.running);
  j.readAt = r.next;
  out.output = std::move(r.text);
  out.truncated = r.truncated;
  return out;
}

Result<JobRead> Jobs::read(std::string_view id) {
  std::shared_ptr<job> j;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return fail(kNoJob);
    j = it->second;
  }
  return readJob(*j);
}

Result<Jobs::StopOut> Jobs::stop(std::string_view id) {
  std::shared_ptr<job> j;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return fail(kNoJob);
    j = it->second;
  }
  const auto t0 = Clock::now();
  j->cancel.cancel();
  j->done.waitFor(t_.stopWait);
  StopOut out;
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  out.command = j->command;
  out.cwd = j->cwd;
  out.read = readJob(*j);
  return out;
}

std::vector<Stopped> Jobs::stopAll() {
  std::vector<std::shared_ptr<job>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, j] : jobs_) {
      if (j->running) running.push_back(j);
    }
  }
  for (const auto& j : running) j->cancel.cancel();
  const auto deadline = Clock::now() + t_.stopWait;
  std::vector<Stopped> out;
  for (const auto& j : running) {
    j->done.waitUntil(deadline);
    Stopped s{j->command, j->cwd, std::nullopt};
    std::lock_guard lock(mu_);
    if (!j->running) s.exit = j->exit;
    out.push_back(std::move(s));
  }
  return out;
}

void Jobs::sweep() {
  const WallClock::time_point cutoff = now_() - t_.keep;
  std::vector<std::string> forgotten;
  std::set<std::string, std::less<>> remembered;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const job& j = *it->second;
      if (!j.running && j.endedAt < cutoff) {
        forgotten.push_back(j.log->path());
        it = jobs_.erase(it);
      } else {
        remembered.insert(j.log->path());
        ++it;
      }
    }
  }
  for (const auto& path : forgotten) ::unlink(path.c_str());

  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;  // no folder yet: nothing ran
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".log")) continue;
    const std::string path = dir_ + "/" + std::string(name);
    if (remembered.contains(path)) continue;
    struct stat st {};
    // Not followed: a link or a folder with a .log name is never ours to delete.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = WallClock::from_time_t(st.st_mtim.tv_sec) +
                       std::chrono::duration_cast<WallClock::duration>(
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace qb::terminal
