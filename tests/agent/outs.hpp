/*
 * Gives the parser tests a shared vocabulary: a PrintTo overload that gtest uses to show an Out in
 * failure messages, builders in namespace expect that each fill one part of an Out and leave the
 * rest default, and LinesCase with feed, which runs one case through a fresh parser.
 */
#pragma once
// Building expected parser outputs, and printing them when a case fails.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/parse/parser.hpp"

namespace qb::agent {

// gtest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of Out; only
// the parts that are set are printed, and strings go through PrintToString so quotes and escapes
// show.
inline void PrintTo(const Out& o, std::ostream* os) {
  *os << "{";
  if (o.event) {
    const Event& e = *o.event;
    *os << "event " << e.type << " text=" << testing::PrintToString(e.text) << " name=" << e.name
        << " summary=" << testing::PrintToString(e.summary);
    if (e.ok) *os << " ok=" << *e.ok;
  }
  if (!o.session.empty()) *os << " session=" << o.session;
  if (!o.violation.empty()) *os << " violation=" << testing::PrintToString(o.violation);
  if (!o.fail.empty()) *os << " fail=" << o.fail << " detail=" << testing::PrintToString(o.detail);
  if (o.end) *os << " end";
  // Usage prints as in/cw/cr/out in that fixed order.
  if (o.usage)
    *os << " usage=" << o.usage->in << "/" << o.usage->cw << "/" << o.usage->cr << "/"
        << o.usage->out;
  *os << "}";
}

namespace expect {
inline Out text(std::string t) {
  Out o;
  o.event = Event{.type = "text_delta", .text = std::move(t)};
  return o;
}
inline Out toolStart(std::string name, std::string summary) {
  Out o;
  o.event = Event{.type = "tool_start", .name = std::move(name), .summary = std::move(summary)};
  return o;
}
inline Out toolEnd(bool ok) {
  Out o;
  o.event = Event{.type = "tool_end", .ok = ok};
  return o;
}
inline Out violation(std::string v) {
  Out o;
  o.violation = std::move(v);
  return o;
}
inline Out failure(std::string code, std::string detail = {}, std::optional<Usage> usage = {}) {
  Out o;
  o.fail = std::move(code);
  o.detail = std::move(detail);
  o.usage = usage;
  return o;
}
inline Out end(std::optional<Usage> usage = {}) {
  Out o;
  o.end = true;
  o.usage = usage;
  return o;
}
inline Out session(std::string id) {
  Out o;
  o.session = std::move(id);
  return o;
}
}  // namespace expect

// One case: lines fed in order to one new parser, and everything they give.
struct LinesCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<Out> want;
  std::string lang = "ko";
};

template <class Parser>
std::vector<Out> feed(const LinesCase& c) {
  Parser p(c.lang);
  std::vector<Out> got;
  // A trailing newline is appended to each line, and outputs from all lines collect in one vector
  // in order, so a case checks the whole sequence and not each line alone.
  for (const std::string& l : c.lines) p.line(l + "\n", got);
  return got;
}

}  // namespace qb::agent
