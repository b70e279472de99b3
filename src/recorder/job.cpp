/*
 * Turns the recording helper's JSON output lines into Job fields and builds the JSON answers for
 * start and status. The readers member, num, whole, flag, text and obj each treat a missing or
 * null key, and a value of the wrong type, as absent, so unexpected input leaves defaults in place
 * instead of failing. applyEvent dispatches on the "event" string; errorDetail copies only a fixed
 * set of fields, each with a size cap. startView and statusView read the same Job, and both share
 * putHead for the common fields.
 */
#include "recorder/job.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace qb::recorder {
namespace json = boost::json;

namespace {

// A null value is treated like a missing key, so every caller falls back the same way.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Integer values are widened to double; strings and booleans count as absent.
std::optional<double> num(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// Counters and times may come as decimals from some encoders; they are kept as whole numbers.
std::optional<std::int64_t> whole(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const auto u = v->get_uint64();
    // An unsigned value above INT64_MAX does not fit and counts as absent.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Decimals are truncated toward zero, so 12.9 gives 12 and -0.5 gives 0.
  if (v->is_double()) {
    const double d = v->get_double();
    // 2^63 is the first double outside the range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Only JSON true and false count; 0 and 1 do not.
std::optional<bool> flag(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// A missing or non-string value gives an empty string. A string is shortened to at most max bytes
// by base::cutBytes.
std::string text(const json::object& o, std::string_view key, std::size_t max) {
  const json::value* v = member(o, key);
  if (!v || !v->is_string()) return {};
  return std::string(base::cutBytes(v->get_string(), max));
}

const json::object* obj(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Only numbers and booleans are copied; strings, arrays and objects are dropped.
void copyScalar(const json::object& from, std::string_view key, json::object& to) {
  const json::value* v = member(from, key);
  if (v && (v->is_number() || v->is_bool())) to[key] = *v;
}

// The result is empty when the event carries none of these fields, and applyEvent then clears the
// detail.
json::object errorDetail(const json::object& ev, std::string_view code) {
  json::object d;
  copyScalar(ev, "count", d);
  copyScalar(ev, "covered_pct", d);
  copyScalar(ev, "on_screen", d);
  if (code == "window_hidden") copyScalar(ev, "raised", d);
  if (const json::value* v = member(ev, "detail"); v && v->is_string())
    d["detail"] = base::cutBytes(v->get_string(), kDetailMax);
  if (const json::value* v = member(ev, "windows"); v && v->is_array()) {
    json::array list;
    for (const json::value& w : v->get_array()) {
      // At most kListedWindows (5) windows are kept. Entries that are not objects are skipped and
      // do not count toward the limit.
      if (list.size() == kListedWindows) break;
      if (!w.is_object()) continue;
      json::object one;
      one["title"] = text(w.get_object(), "title", kTitleMax);
      one["app"] = text(w.get_object(), "app", kAppMax);
      list.push_back(std::move(one));
    }
    d["windows"] = std::move(list);
  }
  return d;
}

void applyWindow(Job& j, const json::object& ev) {
  // Each window event replaces the previous values. A missing width, height, raised or covered_pct
  // resets the field instead of keeping the old value.
  j.width = whole(ev, "width").value_or(0);
  j.height = whole(ev, "height").value_or(0);
  j.raised = flag(ev, "raised").value_or(false);
  j.covered = num(ev, "covered_pct");
  // record_from and window change only when they are present, so earlier values survive events
  // that lack them.
  if (auto from = whole(ev, "record_from")) j.recordFrom = *from;
  if (const json::object* w = obj(ev, "window")) {
    WindowFacts f;
    f.title = text(*w, "title", kTitleMax);
    f.app = text(*w, "app", kAppMax);
    f.x = whole(*w, "x").value_or(0);
    f.y = whole(*w, "y").value_or(0);
    f.w = whole(*w, "w").value_or(0);
    f.h = whole(*w, "h").value_or(0);
    j.window = std::move(f);
  }
}

}  // namespace

std::string_view stateName(JobState s) {
  switch (s) {
    case JobState::kWaiting:
      return "waiting";
    case JobState::kRecording:
      return "recording";
    case JobState::kDone:
      return "done";
    case JobState::kFailed:
      return "failed";
    case JobState::kStopped:
      return "stopped";
  }
  // Reached only for a value outside the enum, which is reported as failed.
  return "failed";
}

void Job::setProcess(std::shared_ptr<base::Process> p) {
  std::lock_guard lock(cmdMu_);
  cmd_ = std::move(p);
}

// The shared_ptr is returned by copy, so the Process stays alive while interrupt() or kill() uses
// it outside the lock.
std::shared_ptr<base::Process> Job::process() {
  std::lock_guard lock(cmdMu_);
  return cmd_;
}

// Before setProcess has run, this does nothing.
void Job::interrupt() {
  if (auto p = process()) p->interrupt();
}

void Job::kill() {
  if (auto p = process()) p->kill();
}

void applyEvent(Job& j, const json::object& ev) {
  const json::value* kind = member(ev, "event");
  if (!kind || !kind->is_string()) return;
  const std::string_view e = kind->get_string();
  if (e == "window") {
    applyWindow(j, ev);
    // Cancelling armed releases start(), which waits for it before answering.
    j.armed.cancel();
  } else if (e == "rec_started") {
    j.state = JobState::kRecording;
    // rec_started is the only event that changes the state. Ending states are set by the recorder
    // when the helper exits.
    if (auto t = whole(ev, "t")) j.startedAt = *t;
  } else if (e == "stop") {
    if (auto t = whole(ev, "t")) j.endedAt = *t;
  } else if (e == "saved") {
    if (auto b = whole(ev, "bytes")) j.bytes = *b;
    // A saved time of 0 or less keeps the end time that a stop event may have set.
    if (auto t = whole(ev, "t"); t && *t > 0) j.endedAt = *t;
  } else if (e == "stats") {
    // Every stats event overwrites all five fields, so a field missing from the latest event
    // becomes empty.
    j.stats.complete = whole(ev, "complete");
    j.stats.idle = whole(ev, "idle");
    j.stats.dropped = whole(ev, "dropped");
    j.stats.spanS = num(ev, "span_s");
    j.stats.completeFps = num(ev, "complete_fps");
  } else if (e == "error") {
    const json::value* code = member(ev, "error");
    // Only the code and detail are recorded; the job is marked failed when the helper exits.
    j.errCode = code && code->is_string() ? std::string(code->get_string()) : std::string();
    json::object d = errorDetail(ev, j.errCode);
    // An empty detail is cleared so a detail from an earlier error does not linger.
    if (d.empty())
      j.detail.reset();
    else
      j.detail = json::value(std::move(d));
  }
}

// Exit codes without a listed meaning, including 0 and -1, become record_failed.
std::string_view exitMeaning(int code) {
  switch (code) {
    case 2:
      return "window_not_found";
    case 3:
      return "finish_timeout";
    case 4:
      return "screen_recording_off";
    case 5:
      return "window_hidden";
    default:
      return "record_failed";
  }
}

json::object errorObject(std::string_view code, std::string_view message,
                         const json::object& extra) {
  json::object o;
  o["error"] = code;
  o["message"] = message;
  // The extra members are added last, so an extra "error" or "message" replaces the values set
  // above.
  for (const auto& m : extra) o[m.key()] = m.value();
  return o;
}

// For example, 20.0 becomes the integer 20, 2.5 stays a decimal, and 1e300 stays a decimal because
// it is beyond 2^53.
json::value number(double v) {
  // Whole values within ±2^53 are exact as integers.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0)
    return json::value(static_cast<std::int64_t>(v));
  return json::value(v);
}

namespace {

void putHead(const Job& j, json::object& o) {
  o["id"] = j.id;
  o["state"] = stateName(j.state);
  o["file"] = j.file;
  o["seconds"] = number(j.seconds);
  // A start time of 0 means none was asked for and is written as null.
  if (j.startAt != 0)
    o["start_at"] = j.startAt;
  else
    o["start_at"] = nullptr;
}

}  // namespace

// width and height are omitted while they are still 0; window and covered_pct are omitted while
// unset.
json::object startView(const Job& j) {
  json::object o;
  putHead(j, o);
  o["record_from"] = j.recordFrom;
  if (j.window) {
    json::object w;
    w["title"] = j.window->title;
    w["app"] = j.window->app;
    w["x"] = j.window->x;
    w["y"] = j.window->y;
    w["w"] = j.window->w;
    w["h"] = j.window->h;
    o["window"] = std::move(w);
  }
  if (j.width != 0) o["width"] = j.width;
  if (j.height != 0) o["height"] = j.height;
  if (j.covered) o["covered_pct"] = number(*j.covered);
  o["raised"] = j.raised;
  return o;
}

json::object statusView(const Job& j) {
  json::object o;
  putHead(j, o);
  // Zero counts as unset here, so fields that were never reported are left out.
  const auto put = [&o](std::string_view key, std::int64_t v) {
    if (v != 0) o[key] = v;
  };
  put("width", j.width);
  put("height", j.height);
  put("started_at", j.startedAt);
  put("ended_at", j.endedAt);
  put("bytes", j.bytes);
  if (j.stats.spanS) o["video_seconds"] = number(*j.stats.spanS);
  if (j.stats.completeFps) o["fps"] = number(*j.stats.completeFps);
  if (j.stats.complete) o["frames"] = *j.stats.complete;
  if (j.stats.idle) o["idle"] = *j.stats.idle;
  if (j.stats.dropped) o["dropped"] = *j.stats.dropped;
  // An error code and detail appear only for failed or stopped jobs, even when an error event
  // arrived earlier.
  if (j.failedOrStopped()) {
    if (!j.errCode.empty()) o["error"] = j.errCode;
    if (j.detail) o["detail"] = *j.detail;
  }
  return o;
}

}  // namespace qb::recorder
