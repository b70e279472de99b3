/*
 * Drives helper programs of the test desktop from inside a test. TrayWatcher spawns a fake tray
 * watcher and talks to it by lines over stdin and stdout: fields are tab-separated, a command's
 * reply runs until an "end" or "ok" line, and a line starting with "error" fails the command.
 * output runs a program to completion and returns its stdout, and it fails, quoting the stderr
 * tail, unless the exit status reports success. Heard is a list guarded by a mutex that a test can
 * block on until a matching entry arrives. driveToolkit runs the toolkit's loop on the calling
 * thread while the test body runs on another.
 */
#include "support/desktop_rig.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/context.hpp"

extern char** environ;

namespace qb::test {
namespace {

std::vector<std::string> ourEnv() {
  std::vector<std::string> env;
  // Every variable of this process is copied, so each spawned helper sees the same environment as
  // the test.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> splitTabs(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, '\t')) parts.push_back(part);
  // getline yields no empty field after a trailing tab, so one is added back. For example,
  // "a\tb\t" gives {"a", "b", ""}, and empty text gives no parts.
  if (!text.empty() && text.back() == '\t') parts.emplace_back();
  return parts;
}

}  // namespace

Result<TrayWatcher> TrayWatcher::start() {
  base::SpawnSpec spec;
  spec.path = std::string(QB_TEST_BINARY_DIR) + "/fakes/tray-watcher";
  spec.env = ourEnv();
  spec.dir = "/";
  // Stdin is opened as a stream, because until() writes each command there.
  spec.stdinMode = base::StdinMode::kStream;
  auto p = base::Process::spawn(spec);
  if (!p) return fail(p.error());
  TrayWatcher w(std::move(*p));
  auto first = w.line(std::chrono::seconds(10));
  if (!first) return fail(first.error());
  // The watcher must first announce "ready" within 10 s, or start fails.
  if (*first != "ready") return fail("tray watcher: " + *first);
  return w;
}

Result<std::string> TrayWatcher::line(std::chrono::milliseconds limit) {
  const auto ctx = Context::background().withTimeout(limit);
  // A line may be up to 4096 bytes, read within the given limit.
  auto l = process_.readLine(4096, ctx);
  if (!l) return fail(l.error());
  // Any result other than a full line means the watcher's output ended, and the error quotes its
  // stderr.
  if (l->kind != base::Line::kLine) return fail("tray watcher ended: " + process_.stderrTail());
  return l->text;
}

Result<std::string> TrayWatcher::waitRegistered(std::chrono::milliseconds limit) {
  auto l = line(limit);
  if (!l) return l;
  auto parts = splitTabs(*l);
  // A registration must be exactly "registered", the bus name and the path. The last two are
  // returned joined by a space.
  if (parts.size() != 3 || parts[0] != "registered") return fail("unexpected: " + *l);
  return parts[1] + " " + parts[2];
}

Result<std::vector<std::string>> TrayWatcher::until(const std::string& command) {
  if (auto w = process_.writeStdin(command + "\n"); !w) return fail(w.error());
  std::vector<std::string> lines;
  for (;;) {
    // Each reply line gets its own 10 s, so a long reply has no overall limit.
    auto l = line(std::chrono::seconds(10));
    if (!l) return fail(l.error());
    if (*l == "end" || *l == "ok") return lines;
    if (l->starts_with("error")) return fail(*l);
    lines.push_back(*l);
  }
}

Result<std::vector<std::pair<std::string, std::string>>> TrayWatcher::props() {
  auto lines = until("props");
  if (!lines) return fail(lines.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : *lines) {
    auto parts = splitTabs(l);
    // Only 3-field lines count, giving fields 1 and 2 as name and value.
    if (parts.size() == 3) out.emplace_back(parts[1], parts[2]);
  }
  return out;
}

Result<std::vector<TrayRow>> TrayWatcher::menu() {
  auto lines = until("menu");
  if (!lines) return fail(lines.error());
  std::vector<TrayRow> rows;
  for (const auto& l : *lines) {
    auto p = splitTabs(l);
    if (p.size() != 8) return fail("bad menu row: " + l);
    // Field 0 is skipped and fields 1 to 7 fill the row in order. stoi throws if the id is not a
    // number.
    rows.push_back({std::stoi(p[1]), p[2], p[3] == "true", p[4] == "true", p[5], p[6], p[7]});
  }
  return rows;
}

Status TrayWatcher::click(int id) {
  auto lines = until("click " + std::to_string(id));
  // A click's reply lines are discarded, and only an error matters.
  if (!lines) return fail(lines.error());
  return {};
}

Status TrayWatcher::clickIcon() {
  auto lines = until("secondary");
  if (!lines) return fail(lines.error());
  return {};
}

Result<std::string> output(const std::string& program, const std::vector<std::string>& args) {
  base::SpawnSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = ourEnv();
  spec.dir = "/";
  auto p = base::Process::spawn(spec);
  if (!p) return fail(p.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  auto status = p->wait();
  if (!status) return fail(status.error());
  if (!status->success()) {
    return fail(program + ": " + status->describe() + ": " + p->stderrTail());
  }
  return out;
}

Result<std::string> screenPixel(int x, int y) {
  auto out = output(std::string(QB_TEST_BINARY_DIR) + "/fakes/screen-pixel",
                    {std::to_string(x), std::to_string(y)});
  // Only one trailing newline is removed.
  if (out && !out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

void Heard::add(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    heard_.push_back(what);
  }
  changed_.notify_all();
}

std::optional<std::string> Heard::wait(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The predicate scans everything heard so far, so an entry heard before wait was called also
  // counts. A timeout returns nullopt.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& h : heard_) {
      if (h.starts_with(prefix)) {
        found = h;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Heard::all() {
  std::lock_guard lock(mu_);
  return heard_;
}

void driveToolkit(shell::Toolkit& toolkit, const std::function<void()>& body) {
  std::thread driver([&] {
    body();
    // The loop is quit only after body returns.
    toolkit.quit();
  });
  auto ran = toolkit.run();
  // The join comes before the throw, because destroying a thread that is still joinable would
  // terminate the program.
  driver.join();
  if (!ran) throw std::runtime_error(ran.error().text());
}

}  // namespace qb::test
