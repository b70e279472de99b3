#include "agent/parse/json_outline.hpp"

#include <boost/json/parse.hpp>
#include <optional>

#include "agent/parse/json_line.hpp"
#include "base/text.hpp"

namespace qb::agent::detail {
namespace json = boost::json;

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool delimiter(char c) {
  return space(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' ||
         c == '"';
}

// Index just past the string that opens at s[at], or npos when the text ends inside it.
std::size_t stringEnd(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// The value of a JSON string token, escapes and all; nullopt when it is not a valid one.
std::optional<std::string> decode(std::string_view token) {
  json::parse_options o;
  o.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value v = json::parse(token, ec, {}, o);
  if (ec || !v.is_string()) return std::nullopt;
  return text(v.get_string());
}

}  // namespace

Outline::Outline(std::string_view line, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) found_.push_back(Found{std::string(p)});
  try {
    scan(line);
  } catch (const std::exception&) {
    whole_ = false;  // memory exhausted: what was not seen stays unknown
  }
}

Outline::Found* Outline::wanted(std::string_view path) {
  for (Found& f : found_)
    if (f.path == path) return &f;
  return nullptr;
}

Outline::Member Outline::at(std::string_view path) const {
  for (const Found& f : found_) {
    if (f.path != path) continue;
    if (f.seen != Seen::kAbsent) return {f.seen, f.text};
    if (f.parentOdd || !whole_) return {Seen::kUnknown, {}};
    return {};
  }
  return {};
}

// One pass over the text. Only the top object and the objects right under it keep their
// state; deeper containers are only counted, so the cost is one step per byte at any depth.
void Outline::scan(std::string_view s) {
  struct Frame {
    bool isObject = false;
    bool wantKey = false;
    std::string key;
  };
  Frame frames[2];
  std::size_t depth = 0;  // containers open

  // The path of a value met now, when every container on the way is an object.
  const auto pathHere = [&]() -> std::string {
    if (depth == 1 && !frames[0].wantKey) return frames[0].key;
    if (depth == 2 && frames[1].isObject && !frames[1].wantKey && frames[0].isObject)
      return frames[0].key + "." + frames[1].key;
    return {};
  };
  // A value begins. `parent`: for a value of the top object, what it means for the paths
  // under its key (a later duplicate key starts them over).
  const auto value = [&](Seen what, std::string_view token, bool oddParent) {
    const std::string path = pathHere();
    if (path.empty()) return;
    if (depth == 1) {
      for (Found& f : found_)
        if (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '.') {
          f.seen = Seen::kAbsent;
          f.text.clear();
          f.parentOdd = oddParent;
        }
    }
    Found* f = wanted(path);
    if (!f) return;
    f->seen = what;
    f->text.clear();
    if (what != Seen::kText) return;
    if (auto t = decode(token))
      f->text = std::move(*t);
    else
      f->seen = Seen::kUnknown;
  };

  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  if (i == s.size() || s[i] != '{') return;
  object_ = true;

  while (i < s.size()) {
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (depth >= 1 && depth <= 2) value(Seen::kUnknown, {}, c != '{');
      ++depth;
      if (depth <= 2) frames[depth - 1] = Frame{c == '{', c == '{', {}};
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return;
      --depth;
      ++i;
      if (depth == 0) {
        whole_ = true;
        return;
      }
    } else if (c == ':') {
      if (depth >= 1 && depth <= 2) frames[depth - 1].wantKey = false;
      ++i;
    } else if (c == ',') {
      if (depth >= 1 && depth <= 2 && frames[depth - 1].isObject) frames[depth - 1].wantKey = true;
      ++i;
    } else if (c == '"') {
      const std::size_t end = stringEnd(s, i);
      if (end == std::string_view::npos) return;  // cut inside a string
      if (depth >= 1 && depth <= 2) {
        Frame& f = frames[depth - 1];
        if (f.isObject && f.wantKey)
          f.key = decode(s.substr(i, end - i)).value_or(std::string());
        else
          value(Seen::kText, s.substr(i, end - i), true);
      }
      i = end;
    } else if (space(c)) {
      ++i;
    } else {
      std::size_t end = i;
      while (end < s.size() && !delimiter(s[end])) ++end;
      const bool null = s.substr(i, end - i) == "null";
      if (depth >= 1 && depth <= 2) value(null ? Seen::kAbsent : Seen::kUnknown, {}, !null);
      i = end;
    }
  }
}

std::string unreadable(std::string_view why, const Outline::Member& type) {
  constexpr std::size_t kTypeMax = 40;  // characters; the type comes from outside
  std::string kind = type.seen == Outline::Seen::kText
                         ? std::string(base::cutCodePoints(type.text, kTypeMax))
                         : "종류 모름";
  return "읽지 못한 줄 (" + std::string(why) + "): " + kind;
}

}  // namespace qb::agent::detail
