#pragma once
// The outline of an engine line that the full reader refused: nested too deeply, cut at the
// longest line the run takes, or holding a member of an odd type. A few members near the top
// are read straight from the text, without building the line and without any limit on its
// depth, so the guard can still tell whether the line could carry a tool call.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agent::detail {

class Outline {
 public:
  enum class Seen {
    kText,     // a JSON string; `text` holds it
    kAbsent,   // not there (null counts as not there)
    kUnknown,  // there but not a string, under a parent that is not an object, or past the cut
  };
  struct Member {
    Seen seen = Seen::kAbsent;
    std::string text;
  };

  // `paths`: the members to read, each a key of the top object or "key.key" one level down.
  Outline(std::string_view line, std::initializer_list<std::string_view> paths);

  // The line is (the start of) a JSON object; nothing else has an outline.
  bool object() const { return object_; }
  // One of `paths`.
  Member at(std::string_view path) const;

 private:
  struct Found {
    std::string path;
    Seen seen = Seen::kAbsent;
    bool parentOdd = false;  // the first key is there, but not as an object
    std::string text;
  };
  void scan(std::string_view s);
  Found* wanted(std::string_view path);

  std::vector<Found> found_;
  bool object_ = false;
  bool whole_ = false;  // the object's end was reached, so what was not seen is not there
};

// Why a line could not be read, as the guard's log says it.
inline constexpr std::string_view kTooDeep = "너무 깊음";
inline constexpr std::string_view kTooLong = "너무 긺";
inline constexpr std::string_view kOddShape = "모양이 다름";

// The guard's violation for a line it could not read: why, and the line's type (cut short).
std::string unreadable(std::string_view why, const Outline::Member& type);

}  // namespace qb::agent::detail
