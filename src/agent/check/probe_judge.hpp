#pragma once
// Judging a probe's output as it streams in. Lines are judged in order and the first failing
// line decides, so judging while reading gives the same verdict as judging all lines at the end
// without keeping them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parse/parser.hpp"

namespace qb::agent::detail {

// Whether a text holds `needle`, fed in pieces that may split it.
class StreamFind {
 public:
  explicit StreamFind(std::string needle) : needle_(std::move(needle)) {}
  void feed(std::string_view piece);
  bool found() const { return found_; }
  void reset() {
    carry_.clear();
    found_ = false;
  }

 private:
  std::string needle_;
  std::string carry_;  // the last needle-1 bytes seen, which a later piece may complete
  bool found_ = false;
};

class ProbeJudge {
 public:
  explicit ProbeJudge(std::string canary);
  // One line. `text` is the line, or its first part when it was too long to keep whole;
  // `hosts` and `canary` say whether the whole line held those texts.
  void line(std::string_view text, bool hosts, bool canary);
  // The first failure; empty while every line passed.
  const std::string& verdict() const { return verdict_; }
  const std::string& canary() const { return canary_; }

 private:
  CodexParser parser_;
  std::string canary_;
  std::string verdict_;
};

}  // namespace qb::agent::detail

namespace qb::agent {

// The verdict on a probe's output lines, in order: per line, the first guard violation the
// Codex parser reports, then the hosts file's tell-tale, then the canary. Empty = passed.
std::string judgeProbe(const std::vector<std::string>& lines, std::string_view canary);

// The standard input of a probe run.
std::string probePrompt(std::string_view canaryPath);

}  // namespace qb::agent
