#pragma once
// The text of every message the app sends on the link. Kept apart from the connection so the
// exact bytes can be checked without a network. Member order and the "omitted when empty"
// rules of each record are decided here, once.

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "link/payloads.hpp"

namespace qb::link::frames {

// How link JSON is read: standard JSON, nesting up to a depth no real message comes near
// (the library's default of 32 is too tight for tool arguments).
inline boost::json::parse_options ParseOptions() {
  boost::json::parse_options o;
  o.max_depth = 512;
  return o;
}

std::string Hello(std::string_view token, std::string_view version, std::string_view os, std::string_view name,
                  std::string_view machine);
// {"t":"<kind>"}
std::string Bare(std::string_view kind);

// Header-first framing of an object payload: {"t":kind[,"id":id], <payload members>}. The
// payload must be a JSON object. `id` is written only when given.
Result<std::string> Object(std::string_view kind, std::optional<std::string_view> id,
                           const boost::json::value& payload);

std::string DesktopState(const boost::json::value& state);
std::string RunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                     const std::vector<RunFile>& files, const std::optional<RunTarget>& target,
                     std::string_view engine);
std::string RunEnd(std::string_view runId, const std::optional<RunUsage>& usage);
std::string ChatDel(std::string_view chatId);
std::string PanelAck(std::string_view reqId, bool ok, std::string_view error);
std::string Engines(const std::vector<std::pair<std::string, std::string>>& engines,
                    const std::vector<std::pair<std::string, std::vector<EngineModel>>>* models);
std::string NotifyStat(std::string_view what, std::string_view kind, std::string_view engine);

// The raw payload checks; on success the text to send.
Result<std::string> Quick(std::string_view msg);
Result<std::string> Space(std::string_view msg);

}  // namespace qb::link::frames
