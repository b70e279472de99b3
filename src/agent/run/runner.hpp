#pragma once
// The run driver: one chat turn becomes one engine process. It prepares the engine's folders,
// builds the command line and standard input, feeds every output line to the engine's parser,
// passes the events to a sink, enforces the time limits, reacts to stop requests, and ends
// every run with exactly one final event (`done` or `error`) that says how it ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/parse/event.hpp"
#include "agent/parse/fail_text.hpp"
#include "agent/run/paths.hpp"
#include "agent/run/probe_gate.hpp"
#include "agent/run/sink.hpp"
#include "agent/run/sys.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timers.hpp"

namespace qb::agent {

// One attached picture.
struct Image {
  std::string id;         // img-<n>
  std::string name;       // cleaned file name
  std::string type;       // declared media type of the uploaded file
  std::int64_t size = 0;  // bytes of the uploaded file
  int width = 0, height = 0;
  std::string mime;   // media type of Data
  std::string data;   // the preview-sized copy sent to the engine
  bool kept = false;  // the service stores the original and can put it on a web page

  // Attachment <ID>: "<Name>" (<Type>, <W>x<H>, <Size> bytes)
  std::string label() const;
};

// One run request.
struct Spec {
  std::string runId;       // also the key for Stop
  std::string engine;      // claude or codex
  std::string text;        // the user's message
  std::string sessionRef;  // the engine's conversation to continue; empty = a new one
  std::string runToken;    // never reaches an event or the log
  std::string mcpUrl;
  std::string model;  // empty = the engine's default
  std::string lang;   // ko or en: language of tool summaries
  std::vector<Image> images;
  std::string memo;  // extra instructions from the service; never serialised or logged
};

class Runner {
 public:
  agent::Sys sys;
  agent::Paths paths;
  std::shared_ptr<ProbeGate> probe;      // absent = every Codex run fails probe_failed
  std::function<void(std::string)> log;  // may be absent
  Clock::duration maxStall{};            // 0 = 360 s of silence
  Clock::duration maxTurn{};             // 0 = 1,800 s per run
  Clock::duration killAfter{};           // 0 = 8 s from interrupt to kill
  TempFileFn tempFile;                   // absent = createTemp
  base::Timers* timers = nullptr;        // absent = base::timers()

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Blocks until the run is over; the last call on the sink is the final event.
  void run(const Context& ctx, const Spec& spec, agent::Sink& sink);
  // Asks that run to stop.
  void stop(const std::string& runID);
  // Closes the driver and asks every run to stop; later runs end at once with `done`.
  void stopAll();
  // Whether any run is registered.
  bool busy() const;

  struct ActiveRun;

 private:
  agent::Event runEngine(const Context& ctx, const Spec& spec, agent::Sink& sink,
                         const ActiveRun& run);
  agent::Event runClaude(const Context& ctx, const Spec& spec, agent::Sink& sink,
                         const ActiveRun& run);
  agent::Event runCodex(const Context& ctx, const Spec& spec, agent::Sink& sink,
                        const ActiveRun& run);
  // The per-run prompt file for `memo`; a kClosed error once the driver is closed.
  Result<std::string> memoPrompt(std::string_view memo);
  void logLine(const Spec& spec, std::string text) const;

  mutable std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<ActiveRun>> runs_;
  bool closed_ = false;
};

// Raised by memoPrompt once StopAll has closed the driver.
inline constexpr Sentinel kRunnerClosed{"run driver closed"};

// ---- standard input with images ----

// How to put kept pictures on a web page; empty when none is kept.
std::string keptHint(const std::vector<Image>& images);
// Claude Code's stream-json user message: a label and the picture for each image, the hint,
// then the text; one line ending with a line feed.
std::string claudeInput(std::string_view text, const std::vector<Image>& images);
// Codex's prompt: the labels, the hint, then a blank line and the text.
std::string codexPrompt(std::string_view text, const std::vector<Image>& images);

// Pictures written for Codex: a private folder, removed when this goes away.
class ImageFiles {
 public:
  ImageFiles() = default;
  ImageFiles(std::string dir, std::vector<std::string> args)
      : dir_(std::move(dir)), args_(std::move(args)) {}
  ImageFiles(ImageFiles&& o) noexcept
      : dir_(std::exchange(o.dir_, {})), args_(std::move(o.args_)) {}
  ImageFiles& operator=(ImageFiles&& o) noexcept;
  ImageFiles(const ImageFiles&) = delete;
  ImageFiles& operator=(const ImageFiles&) = delete;
  ~ImageFiles() { remove(); }

  const std::string& dir() const { return dir_; }
  // --image=<file> in image order.
  const std::vector<std::string>& args() const { return args_; }
  void remove();
  // Gives up the folder without removing it.
  std::string release() {
    args_.clear();
    return std::exchange(dir_, {});
  }

 private:
  std::string dir_;
  std::vector<std::string> args_;
};

// Writes each image's Data to <tmp>/quorbel-img-<random>/<ID><ext> (0600). An ID other than
// letters, digits, '-' and '_' is refused, so no name from outside can leave the folder.
Result<ImageFiles> writeImages(const std::vector<Image>& images);

}  // namespace qb::agent
