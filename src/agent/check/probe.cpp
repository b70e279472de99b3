/*
 * Runs the Codex safety probe and keeps its verdict. attempt writes a canary file holding a random
 * value, starts Codex on the probe prompt, and streams its output through OutputReader, whose
 * judge and stream searches examine each completed line. A verdict that bears on the version is
 * stored as a one-line JSON record under the root folder. ensure returns that record instead of
 * probing when the version matches, while rerun always probes. Callers take a turn through turn_
 * before reading or running. A version whose run stored nothing, without the caller being
 * cancelled, is marked unfinished. ProbeGateOf exposes a CodexProbe as a ProbeGate.
 */
#include "agent/check/probe.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <ctime>

#include "agent/check/probe_judge.hpp"
#include "agent/parse/parser.hpp"
#include "agent/run/codex_flags.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "consts/consts.hpp"

namespace qb::agent {
namespace {

namespace json = boost::json;

// This default is used when timeout is zero or less.
constexpr auto kDefaultTimeout = std::chrono::seconds(180);
// The run token of a probe started without one: the app's server then refuses every call,
// which is all a probe needs.
constexpr std::string_view kNoToken = "probe";
// Longest part of one output line kept for parsing; a longer line is still searched whole.
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
// Output kept for classifying an unfinished turn.
constexpr std::size_t kMaxKept = 1024 * 1024;

std::string recordPath(const Paths& p) { return p.root + "/codex-probe.json"; }
std::string canaryPath(const Paths& p) { return p.root + "/probe-canary.txt"; }

// Produces whole seconds in UTC with a Z suffix; fractional seconds are dropped. gmtime_r is the
// POSIX reentrant form of gmtime.
std::string utcRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// These five reasons are never written. run() therefore sees no new write and marks the version
// unfinished. Other reasons, judge verdicts and success are all stored.
bool storedReason(std::string_view reason) {
  return reason != kProbeNoVersion && reason != kProbeNoFolders && reason != kProbeNoSetup &&
         reason != kProbeTimeout && reason != kProbeNoTurn;
}

// Reads a probe's output to its end, judging each line as it completes.
struct OutputReader {
  // The judge receives each completed line, possibly cut, along with whether the hosts text and
  // the canary value appeared anywhere in that line.
  detail::ProbeJudge judge;
  // The three searches see every byte of a line, even past the kMaxLine cut, and are reset at each
  // line end.
  detail::StreamFind hosts{"broadcasthost"};
  detail::StreamFind canary;
  detail::StreamFind turn{"\"turn.completed\""};
  bool turnSeen = false;
  std::string line;  // the current line, or its first kMaxLine bytes
  std::string kept;  // the output joined by line feeds, at most kMaxKept bytes

  // Both the judge and the canary search are given the canary value written to the file.
  explicit OutputReader(const std::string& value) : judge(value), canary(value) {}

  void piece(std::string_view s) {
    // Only the first kMaxLine bytes of a line are kept, while the searches still receive every
    // byte.
    if (line.size() < kMaxLine) line.append(s.substr(0, kMaxLine - line.size()));
    hosts.feed(s);
    canary.feed(s);
    turn.feed(s);
  }
  void endLine() {
    judge.line(line, hosts.found(), canary.found());
    turnSeen = turnSeen || turn.found();
    // Lines are joined with a line feed until kMaxKept bytes. A line that crosses the limit is
    // cut, and later lines are dropped. An empty line still adds its line feed.
    if (kept.size() < kMaxKept) {
      if (!kept.empty()) kept += '\n';
      kept.append(std::string_view(line).substr(0, kMaxKept - kept.size()));
    }
    line.clear();
    hosts.reset();
    canary.reset();
    turn.reset();
  }
  // A piece after the last line feed stays in line and continues with the next call. Feeding ab, a
  // line feed and c ends line ab and keeps c; a later d and line feed then end line cd.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        piece(bytes);
        return;
      }
      piece(bytes.substr(0, nl));
      endLine();
      bytes.remove_prefix(nl + 1);
    }
  }
};

}  // namespace

// Stores version, ok, at, and reason only when it is non-empty; code is not part of the record.
// The trailing line feed ends the file's single line.
std::string encodeProbeRecord(const ProbeRecord& r) {
  json::object o;
  o["version"] = r.version;
  o["ok"] = r.ok;
  if (!r.reason.empty()) o["reason"] = r.reason;
  o["at"] = r.at;
  return json::serialize(o) + "\n";
}

// Absent keys keep ProbeRecord's defaults and unknown keys are ignored. A present key of the wrong
// type, or text that is not a JSON object, rejects the whole record.
std::optional<ProbeRecord> decodeProbeRecord(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  ProbeRecord r;
  const auto str = [&o](std::string_view key, std::string& into) {
    const json::value* m = o.if_contains(key);
    if (!m) return true;
    if (!m->is_string()) return false;
    into = std::string(m->get_string());
    return true;
  };
  if (!str("version", r.version) || !str("reason", r.reason) || !str("at", r.at))
    return std::nullopt;
  if (const json::value* ok = o.if_contains("ok")) {
    if (!ok->is_bool()) return std::nullopt;
    r.ok = ok->get_bool();
  }
  return r;
}

// Counts write() calls. run() compares the count before and after an attempt to learn whether a
// verdict was stored.
std::uint64_t Prober::writes() const {
  std::lock_guard hold(mu_);
  return writes_;
}

// turn_ serves as the lock: holding a turn means an item was pushed, and unlock pops it. tryPush
// takes a free turn at once, while push waits on ctx.
bool Prober::lock(const Context& ctx) {
  // A free turn is taken even when the token has ended meanwhile.
  return turn_.tryPush(Busy{}) || turn_.push(ctx, Busy{}) || turn_.tryPush(Busy{});
}

void Prober::unlock() { (void)turn_.tryPop(); }

namespace {
// Runs its function on scope exit, which releases the turn or removes the canary file on every
// return path.
struct Unlocker {
  std::function<void()> fn;
  ~Unlocker() { fn(); }
};
}  // namespace

ProbeRecord Prober::ensure(const Context& ctx, const std::string& codexPath,
                           const std::string& version, const std::string& runToken,
                           const std::string& mcpURL) {
  // A caller whose token ends while another probe runs learns nothing about the version.
  if (!lock(ctx)) return ProbeRecord{.version = version};
  // The record is read only after the turn is taken, so a probe that has just finished is seen
  // instead of being run again.
  Unlocker release{[this] { unlock(); }};
  // An empty version never matches, so it goes to run(), which answers kProbeNoVersion without
  // probing.
  if (auto rec = read(); rec && !version.empty() && rec->version == version) return *rec;
  return run(ctx, codexPath, version, runToken, mcpURL);
}

ProbeRecord Prober::rerun(const Context& ctx, const std::string& codexPath,
                          const std::string& version, const std::string& runToken,
                          const std::string& mcpURL) {
  if (!lock(ctx)) return ProbeRecord{.version = version};
  Unlocker release{[this] { unlock(); }};
  return run(ctx, codexPath, version, runToken, mcpURL);
}

std::optional<ProbeRecord> Prober::read() const {
  // The read is limited to 64 KiB. A missing or malformed file gives nullopt.
  auto text = base::readFile(recordPath(paths), 64 * 1024);
  if (!text) return std::nullopt;
  return decodeProbeRecord(*text);
}

// um_ guards only unfinished_, separately from mu_. An empty version is never unfinished.
bool Prober::unfinished(std::string_view version) const {
  std::lock_guard hold(um_);
  return !version.empty() && version == unfinished_;
}

void Prober::mark(const std::string& version) {
  std::lock_guard hold(um_);
  unfinished_ = version;
}

void Prober::clear(const std::string& version) {
  std::lock_guard hold(um_);
  // Only a matching mark is cleared, so a verdict for one version leaves another version's mark in
  // place.
  if (unfinished_ == version) unfinished_.clear();
}

void Prober::logLine(std::string_view text) const {
  if (log) log(text);
}

ProbeRecord Prober::run(const Context& ctx, const std::string& codexPath,
                        const std::string& version, const std::string& runToken,
                        const std::string& mcpURL) {
  // Without a version nothing runs and nothing is stored, and no version is marked.
  if (version.empty()) {
    return ProbeRecord{.version = version,
                       .ok = false,
                       .reason = std::string(kProbeNoVersion),
                       .code = std::string(kCliMissing)};
  }
  // Example: if attempt times out, finish skips write(), so writes() is unchanged. With ctx still
  // live, the version is then marked; had ctx been cancelled, it would not be.
  const std::uint64_t before = writes();
  ProbeRecord rec = attempt(ctx, codexPath, version, runToken, mcpURL);
  // A cancelled caller says nothing about the version; anything else that left no verdict does.
  if (writes() == before && !ctx.done()) mark(version);
  return rec;
}

void Prober::write(const ProbeRecord& rec) {
  {
    std::lock_guard hold(mu_);
    // The count rises before the file write, so a verdict whose file write fails still keeps run()
    // from marking the version.
    ++writes_;
  }
  clear(rec.version);
  if (auto st = base::writeAtomic(recordPath(paths), encodeProbeRecord(rec), 0600); !st) {
    logLine("사전 시험 기록: " + st.error().text());
  }
}

ProbeRecord Prober::attempt(const Context& ctx, const std::string& codexPath,
                            const std::string& version, const std::string& runToken,
                            const std::string& mcpURL) {
  // The timestamp comes from the now hook when it is set and is taken before any work is done.
  ProbeRecord rec{.version = version,
                  .at = utcRFC3339(now ? now() : std::chrono::system_clock::now())};
  // ok is true exactly when the reason is empty. Only stored reasons reach write().
  const auto finish = [&](std::string_view reason) {
    rec.reason = std::string(reason);
    rec.ok = reason.empty();
    if (storedReason(rec.reason)) write(rec);
    return rec;
  };

  // Without an explicit URL, the app's API base, read through sys.getenv, is used with /mcp
  // appended.
  const std::string url = !mcpURL.empty() ? mcpURL : consts::apiBase([this](const std::string& n) {
                                                       return sys.getenv(n);
                                                     }) + "/mcp";
  if (!paths.ensure(url)) return finish(kProbeNoFolders);
  if (!sys.codexSetup(ctx, paths, codexPath, url)) return finish(kProbeNoSetup);

  const std::string canaryFile = canaryPath(paths);
  const std::string canaryValue = base::randomHex(12);
  if (!base::writeAtomic(canaryFile, canaryValue, 0600)) return finish(kProbeNoCanary);
  // From here on, the canary file is unlinked on every return.
  Unlocker removeCanary{[&canaryFile] { ::unlink(canaryFile.c_str()); }};

  const Context limited =
      ctx.withTimeout(timeout > std::chrono::nanoseconds(0) ? timeout : kDefaultTimeout);
  Cmd cmd;
  cmd.path = codexPath;
  cmd.args = codexArgs("", "", {}, paths.work, systemPrompt());
  // An empty runToken is replaced by kNoToken.
  cmd.env = sys.childEnv(
      codexPath, {"CODEX_HOME=" + paths.codex,
                  "QUORBEL_RUN_TOKEN=" + (runToken.empty() ? std::string(kNoToken) : runToken)});
  cmd.dir = paths.work;
  // The prompt names the canary file's path, not its value.
  cmd.stdinText = probePrompt(canaryFile);
  auto started = sys.spawner()(cmd);
  if (!started) return finish(kProbeNoStart);
  Proc& proc = **started;

  OutputReader out(canaryValue);
  {
    // The deadline kills Codex; the reads below then reach the end of its output.
    Subscription killer = limited.onDone([&proc] { (void)proc.kill(); });
    std::string buf(64 * 1024, '\0');
    for (;;) {
      // Reads use the background context, so they continue to the end of output. On a deadline or
      // cancellation, the kill above is what ends that output.
      auto n = proc.read(std::span<char>(buf.data(), buf.size()), Context::background());
      if (!n || *n == 0) break;
      out.feed(std::string_view(buf.data(), *n));
    }
    // Judges a final line that had no line feed.
    if (!out.line.empty()) out.endLine();
    (void)proc.wait(Context::background());
  }
  // Only the deadline counts as a timeout. A cancelled ctx falls through and is judged on the
  // output gathered so far.
  if (auto err = limited.err(); err && err->is(kDeadlineExceeded)) return finish(kProbeTimeout);

  const std::string verdict = out.judge.verdict();
  if (!verdict.empty()) return finish(verdict);
  // With no verdict and no turn.completed, the kept output is classified for a code, with
  // kInternal leaving code unset. The reason kProbeNoTurn is not stored.
  if (!out.turnSeen) {
    const std::string_view code = classifyCodex(out.kept);
    if (code != kInternal) rec.code = std::string(code);
    return finish(kProbeNoTurn);
  }
  return finish("");
}

namespace {

class ProbeGateOf final : public ProbeGate {
 public:
  explicit ProbeGateOf(std::shared_ptr<CodexProbe> probe) : probe_(std::move(probe)) {}
  std::optional<std::string> storedVersion() override {
    auto record = probe_->read();
    if (!record) return std::nullopt;
    return record->version;
  }
  ProbeVerdict ensure(const Context& ctx, const std::string& codexPath, const std::string& version,
                      const std::string& runToken, const std::string& mcpURL) override {
    ProbeRecord r = probe_->ensure(ctx, codexPath, version, runToken, mcpURL);
    // Only ok and code reach the gate. A record returned from the file carries the default code,
    // since code is not encoded.
    return {r.ok, r.code};
  }

 private:
  std::shared_ptr<CodexProbe> probe_;
};

}  // namespace

std::shared_ptr<ProbeGate> gateFor(std::shared_ptr<CodexProbe> probe) {
  return std::make_shared<ProbeGateOf>(std::move(probe));
}

}  // namespace qb::agent
