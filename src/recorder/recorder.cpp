/*
 * Runs at most one screen recording at a time through an external helper process and answers the
 * start, status and stop actions. start validates the arguments, claims cur_ under mu_, spawns the
 * helper, and starts a task that feeds each output line through applyEvent and calls finish when
 * the helper exits. start then waits for armed and sets a deadline task through watch. finish
 * settles the job, clears cur_, and closes armed and done, the signals every other waiter uses.
 * halt and close interrupt the current job and schedule a kill. recent_ holds up to kKeptJobs jobs
 * so status and stop can find them by id.
 */
#include "recorder/recorder.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "base/durations.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "recorder/job.hpp"

// This is the process environment that childEnv copies for the helper.
extern char** environ;

namespace qb::recorder {
namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr double kMinSeconds = 1;
constexpr int kMaxSeconds = 600;
constexpr int kMaxWaitMs = 45000;
constexpr std::int64_t kStartEarlyMs = 10000;
constexpr std::int64_t kStartLateMs = 60000;
// A helper output line of 1 MiB or more is reported as too long and skipped.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::size_t kStderrKept = 2048;
// This is how long to wait after an interrupt, or after a kill in stop, before giving up or
// killing.
constexpr milliseconds kKillWait{5000};
constexpr milliseconds kCloseWait{10000};
constexpr int kMaxSuffix = 999;

constexpr std::string_view kArmDetail =
    "the recording helper did not report finding the window in time";

// Durations fall back to their defaults through base::orDefault, and a wall clock is supplied when
// none is given, so the rest of the code can call c_.now without checking it.
Config withDefaults(Config c) {
  c.armTimeout = base::orDefault(c.armTimeout, kDefaultArmTimeout);
  c.slack = base::orDefault(c.slack, kDefaultSlack);
  c.stopWait = base::orDefault(c.stopWait, kDefaultStopWait);
  if (!c.now) c.now = [] { return WallClock::now(); };
  return c;
}

RecordAnswer failure(std::string_view code, std::string_view message,
                     const json::object& extra = {}) {
  // The answer is marked as an error, and its third flag is false. start sets that flag only for
  // screen_recording_off.
  return {json::serialize(errorObject(code, message, extra)), true, false};
}

RecordAnswer badArgs(std::string_view message) { return failure("bad_args", message); }

RecordAnswer unknownId() {
  return failure("unknown_id",
                 "this app does not know this recording (the app restarted, or the id is old)");
}

json::object withId(const std::string& id) {
  json::object o;
  o["id"] = id;
  return o;
}

json::object withDetail(std::string_view detail) {
  json::object o;
  o["detail"] = base::cutBytes(detail, kDetailMax);
  return o;
}

// What a start answers for a job that ended before recording; the helper's own codes keep a
// general message.
std::string_view messageFor(std::string_view code) {
  // Any other code, record_failed included, gets the general message.
  static const std::map<std::string_view, std::string_view> kMessages = {
      {"window_not_found", "the recording helper did not find the marked window"},
      {"finish_timeout", "the recording helper did not finish the video in time"},
      {"screen_recording_off", "this app may not record the screen"},
      {"window_hidden", "the marked window is hidden behind other windows"},
      {"stopped_by_user", "not recorded: the user turned off computer control"},
  };
  auto it = kMessages.find(code);
  return it == kMessages.end() ? "the recording failed" : it->second;
}

bool idChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool markerChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Accepts "rec-" followed by 1 to 40 characters, each a lowercase letter or a digit.
bool validId(std::string_view id) {
  constexpr std::string_view kPrefix = "rec-";
  if (!id.starts_with(kPrefix)) return false;
  id.remove_prefix(kPrefix.size());
  return !id.empty() && id.size() <= 40 && std::ranges::all_of(id, idChar);
}

// The 6-character prefix plus at most 74 characters allows 80 in all, which matches the limit
// start reports.
bool validMarker(std::string_view m) {
  constexpr std::string_view kPrefix = "__rec_";
  if (!m.starts_with(kPrefix)) return false;
  m.remove_prefix(kPrefix.size());
  return !m.empty() && m.size() <= 74 && std::ranges::all_of(m, markerChar);
}

const json::value* arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::optional<double> numberArg(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// A whole number of milliseconds; 1.7e12 written as a decimal counts when it has no fraction.
std::optional<std::int64_t> wholeMs(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// std::to_chars with no precision writes the shortest form that reads back exactly, so 2.5 gives
// "2.5" and 10.0 gives "10".
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string base36(std::int64_t v) {
  if (v <= 0) return "0";
  std::string out;
  for (auto u = static_cast<std::uint64_t>(v); u > 0; u /= 36)
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
  return out;
}

std::int64_t epochMs(WallClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The app's environment with `extra` laid over it, one entry per name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  // A later entry replaces an earlier one with the same name, in the earlier one's position. An
  // entry without '=' uses the whole string as its name.
  std::vector<std::string> out;
  std::map<std::string, std::size_t> at;
  const auto add = [&](const std::string& e) {
    const std::string name = e.substr(0, e.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
      return;
    }
    at.emplace(name, out.size());
    out.push_back(e);
  };
  for (char** e = ::environ; e && *e; ++e) add(*e);
  for (const auto& e : extra) add(e);
  return out;
}

}  // namespace

// Only macOS has a helper. From an executable in Contents/MacOS, the path goes two levels up to
// Contents and then into Helpers.
Result<std::string> locateHelper(Os os, const std::string& executable) {
  constexpr std::string_view kMissing = "녹화 도우미가 없습니다";
  if (os != Os::kDarwin) return fail(std::string(kMissing));
  const auto path =
      std::filesystem::path(executable).parent_path().parent_path() / "Helpers" / "quorbel-rec";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail(std::string(kMissing));
  return path.string();
}

std::string recordingDir(const std::string& home) {
  return (std::filesystem::path(home) / "Movies" / "Quorbel").string();
}

Recorder::Recorder(Config c) : c_(withDefaults(std::move(c))) {}

Recorder::~Recorder() {
  // close() runs first so that no new start can succeed while the object is being destroyed.
  close();
  std::shared_ptr<Job> j;
  {
    std::lock_guard lock(mu_);
    j = cur_;
  }
  // Nothing waits for the helper any more: its tasks end once it is gone.
  if (j) j->kill();
  // Joining waits for the follow, watch and killLater tasks, all of which capture this.
  tasks_.join();
}

std::int64_t Recorder::nowMs() const { return epochMs(c_.now()); }

void Recorder::log(std::string_view line) const {
  if (c_.log) c_.log(line);
}

bool Recorder::busy() const {
  std::lock_guard lock(mu_);
  return cur_ != nullptr;
}

// The action is trimmed of Unicode spaces, but the id is not trimmed.
RecordAnswer Recorder::record(const Context& token, const json::object& args) {
  const json::value* a = arg(args, "action");
  const std::string_view action =
      a && a->is_string() ? base::trimUnicodeSpace(a->get_string()) : std::string_view();
  if (action == "start") return start(token, args);
  if (action != "status" && action != "stop")
    return badArgs("action must be start, status or stop");

  const json::value* idv = arg(args, "id");
  const std::string_view id = idv && idv->is_string() ? std::string_view(idv->get_string()) : "";
  if (!validId(id)) return badArgs("id must be the rec-… id that start returned");
  if (action == "stop") return stop(token, id);

  milliseconds wait{0};
  if (const json::value* w = arg(args, "wait_ms")) {
    auto ms = numberArg(w);
    // The negated range test also rejects NaN, because every comparison with NaN is false.
    // Fractions of a millisecond are then truncated.
    if (!ms || !(*ms >= 0 && *ms <= kMaxWaitMs))
      return badArgs("wait_ms must be 0 to " + std::to_string(kMaxWaitMs));
    wait = milliseconds(static_cast<std::int64_t>(*ms));
  }
  return status(token, id, wait);
}

// The caller must hold mu_ because cur_ and recent_ are read here. Names run
// rec-YYYYMMDD-HHMMSS.mp4, then -2 up to -999 for later starts within the same second. A
// filesystem error counts as taken, and an empty string means every suffix is in use.
std::string Recorder::freeFileLocked(WallClock::time_point at) const {
  const std::time_t t = WallClock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const auto taken = [this](const std::string& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) return true;
    if (cur_ && cur_->file == path) return true;
    return std::ranges::any_of(recent_, [&](const auto& j) { return j->file == path; });
  };
  const std::string base = (std::filesystem::path(c_.dir) / ("rec-" + std::string(stamp))).string();
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string path = n == 1 ? base + ".mp4" : base + "-" + std::to_string(n) + ".mp4";
    if (!taken(path)) return path;
  }
  return {};
}

RecordAnswer Recorder::start(const Context& token, const json::object& args) {
  const json::value* mv = arg(args, "marker");
  const std::string marker = mv && mv->is_string() ? std::string(mv->get_string()) : "";
  if (!validMarker(marker))
    return badArgs(
        "marker must start with __rec_ and use only letters, digits, _ and -, up to 80 "
        "characters (it marks the window title)");
  const auto seconds = numberArg(arg(args, "seconds"));
  // The negated range test rejects NaN as well as values outside 1 to 600.
  if (!seconds || !(*seconds >= kMinSeconds && *seconds <= kMaxSeconds))
    return badArgs("seconds must be 1 to " + std::to_string(kMaxSeconds));
  std::int64_t startAt = 0;
  if (const json::value* sv = arg(args, "start_at")) {
    auto ms = wholeMs(sv);
    if (!ms) return badArgs("start_at must be an integer in epoch ms");
    const std::int64_t now = nowMs();
    // The window is 10 s before to 60 s after this computer's clock.
    if (*ms < now - kStartEarlyMs || *ms > now + kStartLateMs)
      return badArgs(
          "start_at must be within -10 s to +60 s of now (by this computer's clock). Pass the "
          "same value as startAt in chrome_demo_cursor");
    startAt = *ms;
  }

  Result<std::string> helper = c_.locate ? c_.locate() : fail("no way to find the helper");
  if (!helper) return failure("helper_missing", "this app has no recording helper");
  if (c_.dir.empty()) return failure("record_failed", "could not pick the recording folder");
  if (auto st = base::makeDirs(c_.dir, 0755); !st)
    return failure("record_failed", "could not create the recording folder",
                   withDetail(st.error().text()));

  auto j = std::make_shared<Job>();
  {
    std::lock_guard lock(mu_);
    // closed_ and cur_ are checked and cur_ is claimed under the same lock, so two starts cannot
    // both pass.
    if (closed_) return failure("record_failed", "the app is shutting down");
    if (cur_)
      return failure("recording_busy", "a recording is already running on this computer",
                     withId(cur_->id));
    // One timestamp feeds both the file name and the id.
    const auto at = c_.now();
    j->file = freeFileLocked(at);
    if (j->file.empty())
      return failure("record_failed", "could not pick a free file name in the recording folder");
    j->id = "rec-" + base36(epochMs(at)) + base::randomHex(2);
    j->seconds = *seconds;
    j->startAt = startAt;
    // recordFrom starts as the requested start time, and a window event may replace it.
    j->recordFrom = startAt;
    cur_ = j;
  }

  base::SpawnSpec spec;
  spec.path = *helper;
  spec.args = {"record",           "--title", marker,  "--seconds",
               shortest(*seconds), "--out",   j->file, "--raise"};
  if (startAt != 0) {
    spec.args.emplace_back("--start-at");
    spec.args.push_back(std::to_string(startAt));
  }
  spec.env = childEnv(c_.env);
  spec.dir = c_.dir;
  spec.stderrMode = base::StderrMode::kTail;
  spec.stderrMax = kStderrKept;
  auto spawned = base::Process::spawn(spec);
  // The job was never put in recent_. Clearing cur_ and closing both signals leaves nothing
  // waiting on it.
  if (!spawned) {
    {
      std::lock_guard lock(mu_);
      if (cur_ == j) cur_.reset();
    }
    j->armed.cancel();
    j->done.cancel();
    return failure("record_failed", "could not start the recording helper",
                   withDetail(spawned.error().text()));
  }
  auto proc = std::make_shared<base::Process>(std::move(*spawned));
  j->setProcess(proc);
  {
    std::lock_guard lock(mu_);
    recent_.push_back(j);
    while (recent_.size() > kKeptJobs) recent_.pop_front();
  }

  // mu_ is held only while one line is applied, so status readers are not blocked while the task
  // waits for output.
  auto follow = tasks_.spawn([this, j, proc] {
    for (;;) {
      auto line = proc->readLine(kMaxLine);
      if (!line || line->kind == base::Line::kEnd) break;
      if (line->kind == base::Line::kTooLong) continue;
      boost::system::error_code ec;
      json::value v = json::parse(line->text, ec);
      if (ec || !v.is_object()) continue;
      std::lock_guard lock(mu_);
      applyEvent(*j, v.get_object());
    }
    auto st = proc->wait();
    // -1 means the wait itself failed, 0 means success, and anything else is the helper's exit
    // code.
    const int code = !st ? -1 : st->success() ? 0 : st->code;
    finish(j, code, proc->stderrTail());
  });
  if (!follow) {
    // Nobody would read the helper: end it here and give the job its end.
    proc->kill();
    auto st = proc->wait();
    finish(j, !st ? -1 : st->success() ? 0 : st->code, proc->stderrTail());
    return failure("record_failed", "could not start the recording helper",
                   withDetail(follow.error().text()));
  }

  // Halted or closed before the window was even looked for: nothing is recorded.
  const auto abandoned = [&]() -> std::optional<RecordAnswer> {
    bool halted = false, closed = false;
    {
      std::lock_guard lock(mu_);
      halted = j->halted;
      closed = closed_;
    }
    if (!halted && !closed) return std::nullopt;
    // The follow task calls finish once the helper exits; waiting on done makes sure the job has
    // settled.
    j->kill();
    j->done.wait();
    if (halted)
      return failure("stopped_by_user", "not recorded: the user turned off computer control",
                     withId(j->id));
    return failure("record_failed", "the app is shutting down");
  };
  if (auto a = abandoned()) return *a;

  // A false result means the token ended first. If the caller's own token is still live, the arm
  // timeout is what fired.
  if (!firstOf({j->armed}, token.withTimeout(c_.armTimeout))) {
    const bool timedOut = !token.done();
    j->kill();
    j->done.wait();
    if (timedOut) {
      std::lock_guard lock(mu_);
      // This is set after finish has run, so the answer explains the arm timeout instead of the
      // exit code.
      j->errCode = "record_failed";
      j->detail = json::value(kArmDetail);
    }
  }
  // A halt or close during the wait takes precedence over whatever the helper reported.
  if (auto a = abandoned()) return *a;

  std::unique_lock lock(mu_);
  // finish() settles the state under mu_ before it closes `armed`, so the state is final here.
  if (j->failedOrStopped()) {
    const std::string code = j->errCode;
    // This code alone sets the third answer flag, and it carries no detail.
    if (code == "screen_recording_off") {
      lock.unlock();
      return {json::serialize(errorObject(code, messageFor(code), withId(j->id))), true, true};
    }
    json::object extra = withId(j->id);
    if (j->detail) extra["detail"] = *j->detail;
    lock.unlock();
    return failure(code, messageFor(code), extra);
  }
  json::object view = startView(*j);
  lock.unlock();
  // watch takes mu_ itself, so it has to be called after the unlock; the mutex is not recursive.
  watch(j);
  return {json::serialize(view), false, false};
}

void Recorder::watch(const std::shared_ptr<Job>& j) {
  milliseconds limit;
  {
    std::lock_guard lock(mu_);
    // If recordFrom is 0 or already past, nothing is added. For example, 2.5 s with recordFrom
    // 3000 ms away gives 2500 ms + 3000 ms + slack.
    const auto untilFrom = std::max<std::int64_t>(0, j->recordFrom - nowMs());
    limit = milliseconds(static_cast<std::int64_t>(std::ceil(j->seconds * 1000))) +
            milliseconds(untilFrom) + c_.slack;
  }
  (void)tasks_.spawn([this, j, limit] {
    // A true result means the job ended within the limit and nothing needs doing.
    if (j->done.waitFor(limit)) return;
    log("녹화가 끝 시간을 넘겨 도우미를 끝냄: " + j->id);
    j->interrupt();
    // The helper gets kKillWait after the interrupt before it is killed.
    if (!j->done.waitFor(kKillWait)) j->kill();
  });
}

void Recorder::killLater(const std::shared_ptr<Job>& j, milliseconds after) {
  auto st = tasks_.spawn([j, after] {
    if (!j->done.waitFor(after)) j->kill();
  });
  // Without a task to wait, the helper goes at once rather than never.
  if (!st) j->kill();
}

void Recorder::finish(const std::shared_ptr<Job>& j, int code, const std::string& stderrTail) {
  bool failed = false;
  std::string errCode;
  {
    std::lock_guard lock(mu_);
    // A halt wins even over a clean exit. Otherwise a nonzero exit or a reported error means
    // failure, and only a clean exit with no error means done.
    if (j->halted) {
      j->state = JobState::kStopped;
      j->errCode = "stopped_by_user";
    } else if (code != 0 || !j->errCode.empty()) {
      j->state = JobState::kFailed;
      // A specific error code from the helper is kept. An empty code or capture_error is replaced
      // by the exit status's meaning.
      if (j->errCode.empty() || j->errCode == "capture_error")
        j->errCode = std::string(exitMeaning(code));
      failed = true;
    } else {
      j->state = JobState::kDone;
    }
    if (j->failedOrStopped() && !j->detail) {
      // The stderr tail becomes the detail only when the helper gave none.
      const std::string_view tail = base::trimAsciiSpace(stderrTail);
      if (!tail.empty()) j->detail = json::value(base::cutBytes(tail, kDetailMax));
    }
    if (j->endedAt == 0) j->endedAt = nowMs();
    // cur_ is cleared only if it still points at this job.
    if (cur_ == j) cur_.reset();
    errCode = j->errCode;
  }
  if (failed)
    log("녹화 " + j->id + " 실패: " + errCode + " (끝 코드 " + std::to_string(code) + ")");
  // armed is closed after the state is settled under mu_, and start relies on that order.
  j->armed.cancel();
  j->done.cancel();
}

std::shared_ptr<Job> Recorder::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  // The search runs newest first, so the latest job with a matching id is found.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
    if ((*it)->id == id) return *it;
  return nullptr;
}

RecordAnswer Recorder::view(const Job& j) const {
  std::lock_guard lock(mu_);
  return {json::serialize(statusView(j)), j.failedOrStopped(), false};
}

RecordAnswer Recorder::status(const Context& token, std::string_view id, milliseconds wait) {
  const std::shared_ptr<Job> j = find(id);
  if (!j) return unknownId();
  // Whether the wait ended in time does not matter; the current view is answered either way.
  if (wait > milliseconds::zero()) firstOf({j->done}, token.withTimeout(wait));
  return view(*j);
}

RecordAnswer Recorder::stop(const Context& token, std::string_view id) {
  const std::shared_ptr<Job> j = find(id);
  if (!j) return unknownId();
  // A job that has already ended is just reported.
  if (!j->ended()) {
    j->interrupt();
    // stopWait gives the helper time to save the video after the interrupt; a kill follows only if
    // it has not ended by then.
    if (!firstOf({j->done}, token.withTimeout(c_.stopWait))) {
      j->kill();
      firstOf({j->done}, token.withTimeout(kKillWait));
    }
  }
  return view(*j);
}

void Recorder::halt() {
  std::shared_ptr<Job> j;
  {
    std::lock_guard lock(mu_);
    // Each job is halted at most once. The halted flag makes finish report stopped_by_user even
    // after a clean exit.
    if (!cur_ || cur_->halted) return;
    j = cur_;
    j->halted = true;
  }
  log("컴퓨터 조작 허용이 꺼져 녹화를 멈춤: " + j->id);
  j->interrupt();
  killLater(j, c_.stopWait);
}

void Recorder::close() {
  std::shared_ptr<Job> j;
  {
    std::lock_guard lock(mu_);
    // Only the first call has an effect, and after it every start fails with "the app is shutting
    // down".
    if (closed_) return;
    closed_ = true;
    j = cur_;
  }
  if (!j) return;
  j->interrupt();
  killLater(j, kCloseWait);
}

}  // namespace qb::recorder
