#pragma once
// The heart of a run (used by the run driver only): starts the engine, turns its output lines
// into sink calls through the engine's parser, and enforces the silence, turn, end and kill
// timers and the stop signal, so that the run always ends with one final event.

#include <functional>
#include <string>

#include "agent/parse/parser.hpp"
#include "agent/run/proc.hpp"
#include "agent/run/sink.hpp"
#include "base/context.hpp"
#include "base/timers.hpp"

namespace qb::agent {

// Longest output line taken from an engine. Of a longer line only this much reaches the
// parser, marked as cut: no parser can read it, but the guard must still see it.
inline constexpr std::size_t kPumpMaxLine = 8 * 1024 * 1024;
// Lines waiting for the parser: at most this many, and at most kPumpQueueBytes, so a slow
// sink holds the engine back instead of growing memory.
inline constexpr std::size_t kPumpQueueLines = 64;
inline constexpr std::size_t kPumpQueueBytes = 16 * 1024 * 1024;

struct PumpJob {
  const Context* ctx = nullptr;   // the caller's cancellation token
  const Context* stop = nullptr;  // the run's stop signal
  LineParser* parser = nullptr;
  Sink* sink = nullptr;
  std::string runID;
  std::string token;     // hidden wherever an engine text could carry it
  bool memoRun = false;  // standard error is logged only by its class
  SpawnFn spawn;
  Cmd cmd;
  Clock::duration maxStall{}, maxTurn{}, killAfter{};
  base::Timers* timers = nullptr;
  std::function<void(std::string)> log;  // already hides the token
};

struct PumpResult {
  Event final;
  std::string tail;  // the end of standard error (raw: the caller decides what may be logged)
};

PumpResult pump(const PumpJob& job);

}  // namespace qb::agent
