// A stand-in for the screen recording helper. It takes the helper's command line
//   record --title <marker> --seconds <s> --out <file> --raise [--start-at <epoch ms>]
// and runs the steps in QB_REC_STEPS, one per line (default: "window", "wait-start",
// "started", "record", "stop", "saved", "stats", "exit=0"). Output goes through write(2), so
// nothing sits in a buffer when the process is killed.
//
//   window[=TITLE]  the window event; the title defaults to "<marker> - Demo"
//   wait-start      sleeps until --start-at, when one was given
//   started         rec_started
//   record          sleeps for --seconds; SIGTERM ends the sleep early
//   hang            sleeps until SIGTERM (until killed with ignore-term)
//   stop, saved, stats   those events; saved writes a small file at --out
//   error=CODE      an error event with that code
//   line=TEXT       TEXT as one output line
//   garbage         lines that are not JSON objects, and one line over 1 MiB
//   err=TEXT        TEXT to standard error
//   ignore-term     SIGTERM is ignored from here on
//   argv=PATH       the arguments after the program name, one per line, into PATH
//   exit=N          exits with N

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool ignoring = false;
bool termed = false;

void put(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void line(std::string_view s) { put(1, std::string(s) + "\n"); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sleeps `ms` (forever when negative); a SIGTERM ends it unless ignored.
void sleepFor(std::int64_t ms) {
  if (termed && !ignoring) return;
  if (ignoring) {
    if (ms < 0) {
      for (;;) ::pause();
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (ms < 0) {
    int sig = 0;
    ::sigwait(&set, &sig);
    termed = true;
    return;
  }
  const std::int64_t until = nowMs() + ms;
  for (;;) {
    const std::int64_t left = until - nowMs();
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    if (::sigtimedwait(&set, nullptr, &ts) == SIGTERM) {
      termed = true;
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string marker, out;
  double seconds = 0;
  std::int64_t startAt = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--title") marker = args[i + 1];
    if (args[i] == "--out") out = args[i + 1];
    if (args[i] == "--seconds") seconds = std::strtod(args[i + 1].c_str(), nullptr);
    if (args[i] == "--start-at") startAt = std::strtoll(args[i + 1].c_str(), nullptr, 10);
  }

  // SIGTERM stays pending until a sleep takes it, so no step is cut in half.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);

  const char* script = std::getenv("QB_REC_STEPS");
  std::string steps =
      script ? script : "window\nwait-start\nstarted\nrecord\nstop\nsaved\nstats\nexit=0";
  std::int64_t started = 0;
  std::size_t pos = 0;
  while (pos <= steps.size()) {
    const std::size_t end = std::min(steps.find('\n', pos), steps.size());
    const std::string step = steps.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (name == "window") {
      const std::string title = eq == std::string::npos ? marker + " - Demo" : value;
      const std::int64_t from = startAt != 0 ? startAt : nowMs();
      line(R"({"event":"window","width":1280,"height":800,"raised":true,"covered_pct":12.5,)"
           R"("record_from":)" +
           std::to_string(from) + R"(,"window":{"title":)" + quote(title) +
           R"(,"app":"Demo Browser","x":10,"y":20,"w":1280,"h":800}})");
    } else if (name == "wait-start") {
      if (startAt > nowMs()) sleepFor(startAt - nowMs());
    } else if (name == "started") {
      started = nowMs();
      line(R"({"event":"rec_started","t":)" + std::to_string(started) + "}");
    } else if (name == "record") {
      sleepFor(static_cast<std::int64_t>(seconds * 1000));
    } else if (name == "hang") {
      sleepFor(-1);
    } else if (name == "stop") {
      line(R"({"event":"stop","t":)" + std::to_string(nowMs()) + "}");
    } else if (name == "saved") {
      std::ofstream(out, std::ios::binary) << "not really a video";
      line(R"({"event":"saved","bytes":18,"t":)" + std::to_string(nowMs()) + "}");
    } else if (name == "stats") {
      const double span = started != 0 ? static_cast<double>(nowMs() - started) / 1000 : 0;
      line(R"({"event":"stats","complete":30,"idle":2,"dropped":0,"span_s":)" +
           std::to_string(span) + R"(,"complete_fps":29.5})");
    } else if (name == "error") {
      line(R"({"event":"error","error":)" + quote(value) + "}");
    } else if (name == "line") {
      line(value);
    } else if (name == "garbage") {
      line("not json at all");
      line("[1,2,3]");
      line(R"({"event":"window","width":)");
      line(std::string((1 << 20) + 10, 'x'));
    } else if (name == "err") {
      put(2, value);
    } else if (name == "ignore-term") {
      ignoring = true;
      ::signal(SIGTERM, SIG_IGN);
      ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
    } else if (name == "argv") {
      std::ofstream f(value);
      for (const auto& a : args) f << a << "\n";
    } else if (name == "exit") {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}
