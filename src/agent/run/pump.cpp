#include "agent/run/pump.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/parse/fail_text.hpp"
#include "base/inbox.hpp"

namespace qb::agent {
namespace {

// What the pump's loop waits for. Signals never wait behind lines, so a full line queue
// cannot delay a stop or a timer.
enum : unsigned {
  kSigCancel = 1,   // the caller's token fired
  kSigStop = 2,     // the run's stop signal
  kSigTurn = 4,     // the turn limit passed
  kSigSilence = 8,  // the silence timer is due (the loop checks whether lines came since)
  kSigEnd = 16,     // the engine did not exit after its end marker
};

// One output line as the loop takes it.
struct OutLine {
  std::string text;
  bool cut = false;  // longer than kPumpMaxLine: `text` is its start
};

class Mailbox {
 public:
  void raise(unsigned sig) {
    {
      std::lock_guard lock(mu_);
      sigs_ |= sig;
    }
    ready_.ring();
  }

  // Waits for room: a slow sink holds the engine back rather than growing memory. The loop
  // drains until close, so this never waits for ever.
  void push(OutLine line) {
    {
      std::unique_lock lock(mu_);
      const auto fits = [&] {
        return lines_.empty() ||
               (lines_.size() < kPumpQueueLines && bytes_ + line.text.size() <= kPumpQueueBytes);
      };
      while (!fits()) {
        lock.unlock();
        room_.wait();
        lock.lock();
      }
      bytes_ += line.text.size();
      lines_.push_back(std::move(line));
    }
    ready_.ring();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.ring();
  }

  // Lines wait for the loop, or the output has ended: the engine is not silent, only the
  // sink is behind.
  bool behind() {
    std::lock_guard lock(mu_);
    return !lines_.empty() || closed_;
  }
  bool outputEnded() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  struct Next {
    unsigned sigs = 0;
    std::optional<OutLine> line;
    bool closed = false;
  };

  Next next() {
    Next n;
    {
      std::unique_lock lock(mu_);
      while (sigs_ == 0 && lines_.empty() && !closed_) {
        lock.unlock();
        ready_.wait();
        lock.lock();
      }
      if (sigs_ != 0) {
        n.sigs = std::exchange(sigs_, 0);
        return n;
      }
      if (lines_.empty()) {
        n.closed = true;
        return n;
      }
      n.line.emplace(std::move(lines_.front()));
      lines_.pop_front();
      bytes_ -= n.line->text.size();
    }
    room_.ring();
    return n;
  }

 private:
  std::mutex mu_;
  base::Doorbell ready_;  // for the loop: a signal, a line or the close
  base::Doorbell room_;   // for the reader: a line was taken
  std::deque<OutLine> lines_;
  std::size_t bytes_ = 0;
  unsigned sigs_ = 0;
  bool closed_ = false;
};

void hideIn(std::string& s, std::string_view token) {
  if (!token.empty() && s.find(token) != s.npos) s = hideToken(s, token);
}

Event withoutToken(Event e, std::string_view token) {
  hideIn(e.text, token);
  hideIn(e.name, token);
  hideIn(e.summary, token);
  hideIn(e.detail, token);
  return e;
}

Event doneEvent(bool finished, std::optional<Usage> usage) {
  Event e;
  e.type = std::string(kDone);
  e.finished = finished;
  e.usage = usage;
  return e;
}

// Waits for the child after its output ended. A child that closed its output but keeps
// running is interrupted, then killed, each after `killAfter`, so a run cannot hang here.
Result<base::ExitStatus> reap(Proc& proc, Clock::duration killAfter, base::Timers& timers) {
  auto st = proc.wait(Context::background().withTimeout(killAfter, timers));
  if (st) return st;
  (void)proc.interrupt();
  st = proc.wait(Context::background().withTimeout(killAfter, timers));
  if (st) return st;
  (void)proc.kill();
  return proc.wait(Context::background());
}

}  // namespace

PumpResult pump(const PumpJob& job) {
  const Context& ctx = *job.ctx;
  const Context& stopSignal = *job.stop;
  base::Timers& timers = *job.timers;
  // A run stopped before its engine started has nothing to interrupt.
  if (ctx.done() || stopSignal.done()) return {doneEvent(false, std::nullopt), {}};

  auto started = job.spawn(job.cmd);
  if (!started) {
    job.log("CLI 띄우기: " + started.error().text());
    return {failDetail(kCliMissing, "", ""), {}};
  }
  std::shared_ptr<Proc> proc = std::move(*started);
  auto box = std::make_shared<Mailbox>();

  std::jthread reader;
  try {
    reader = std::jthread([proc, box] {
      for (;;) {
        auto l = proc->readLine(kPumpMaxLine, Context::background());
        if (!l || l->kind == base::Line::kEnd) break;
        if (l->text.empty()) continue;
        box->push(OutLine{std::move(l->text), l->kind == base::Line::kTooLong});
      }
      box->close();
    });
  } catch (const std::system_error& e) {
    job.log(std::string("CLI 띄우기: ") + e.what());
    (void)proc->kill();
    (void)proc->wait(Context::background());
    return {failDetail(kInternal, "", ""), proc->stderrTail()};
  }

  std::string failure, detail;
  std::optional<Usage> usage;
  bool stopped = false, ended = false, finished = false;

  Clock::time_point lastLine = timers.now();
  base::TimerHandle silence = timers.after(job.maxStall, [box] { box->raise(kSigSilence); });
  base::TimerHandle turn = timers.after(job.maxTurn, [box] { box->raise(kSigTurn); });
  base::TimerHandle endTimer, killTimer;
  bool endStarted = false, killStarted = false;
  const auto interrupt = [&] {
    (void)proc->interrupt();
    if (killStarted) return;
    killStarted = true;
    killTimer = timers.after(job.killAfter, [proc] { (void)proc->kill(); });
  };
  const auto timeUp = [&] {
    if (failure.empty() && !stopped) failure = std::string(kTimeout);
    interrupt();
  };
  Subscription onCancel = ctx.onDone([box] { box->raise(kSigCancel); });
  Subscription onStop = stopSignal.onDone([box] { box->raise(kSigStop); });

  std::vector<Out> outs;
  const auto parse = [&](const OutLine& l) {
    if (l.cut)
      job.parser->tooLong(l.text, outs);
    else
      job.parser->line(l.text, outs);
  };
  for (;;) {
    Mailbox::Next n = box->next();
    if (n.sigs != 0) {
      if (n.sigs & (kSigCancel | kSigStop)) {
        interrupt();
        stopped = true;
      }
      // The limits are the engine's: once it has said everything, a slow sink working
      // through what is queued must not turn a finished run into a timeout.
      if ((n.sigs & kSigTurn) && !box->outputEnded()) timeUp();
      if (n.sigs & kSigSilence) {
        // One timer for the whole run: on a line the loop only notes the time, and the timer,
        // once due, sets itself again for what is left.
        const auto due = lastLine + job.maxStall;
        const auto now = timers.now();
        if (now < due) {
          silence = timers.after(due - now, [box] { box->raise(kSigSilence); });
        } else if (!box->behind()) {
          timeUp();
        } else if (!box->outputEnded()) {
          silence = timers.after(job.maxStall, [box] { box->raise(kSigSilence); });
        }
      }
      if (n.sigs & kSigEnd) interrupt();
      continue;
    }
    if (n.closed) break;

    lastLine = timers.now();
    outs.clear();
    if (!failure.empty()) {
      // Only the first failure counts; later lines may still explain it or carry the usage.
      if (failure == kGuardFailed) continue;
      parse(*n.line);
      for (const auto& o : outs) {
        if (detail.empty() && !o.detail.empty()) detail = o.detail;
        if (o.usage) usage = o.usage;
      }
      continue;
    }
    parse(*n.line);
    for (auto& o : outs) {
      if (o.usage) usage = o.usage;
      if (!o.violation.empty()) {
        job.log("지킴이: " + o.violation);
        (void)proc->kill();
        failure = std::string(kGuardFailed);
        break;
      }
      if (!o.fail.empty()) {
        if (stopped) continue;  // a stop wins over what the engine reports after it
        interrupt();
        failure = o.fail;
        detail = o.detail;
        break;
      }
      if (!o.session.empty()) job.sink->session(job.runID, o.session);
      if (o.end) {
        if (!endStarted) {
          endStarted = true;
          endTimer = timers.after(job.killAfter, [box] { box->raise(kSigEnd); });
        }
        ended = true;
        if (!stopped) finished = true;
      }
      if (o.event) job.sink->event(job.runID, withoutToken(std::move(*o.event), job.token));
    }
  }

  reader.join();
  onCancel.reset();
  onStop.reset();
  silence.stop();
  turn.stop();
  endTimer.stop();
  auto st = reap(*proc, job.killAfter, timers);
  killTimer.stop();

  PumpResult r;
  r.tail = proc->stderrTail();
  if (!failure.empty()) {
    r.final = failDetail(failure, detail, job.token);
    r.final.usage = usage;
  } else if (stopped || ended) {
    r.final = doneEvent(finished, usage);
  } else {
    r.final = failDetail(kInternal, "", "");
    if (!st || !st->success()) {
      const std::string why = st ? st->describe() : st.error().text();
      if (job.memoRun) {
        job.log("CLI 끝남: " + why + " (내 메모가 있는 실행이라 표준 오류는 종류만: " +
                std::string(stderrClass(r.tail)) + ")");
      } else {
        job.log("CLI 끝남: " + scrub(r.tail, job.token));
      }
    }
  }
  return r;
}

}  // namespace qb::agent
