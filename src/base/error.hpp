#pragma once
// Errors are values. An Error carries a text and, optionally, the identity of a sentinel it
// was made from, so callers recognise a cause after it has been wrapped with context.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

// A named cause. Compare by address: declare sentinels as `inline constexpr Sentinel`.
struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, const Sentinel& kind) : text_(std::move(text)), kind_(&kind) {}

  static Error of(const Sentinel& kind) { return Error(std::string(kind.text), kind); }
  // "<sentinel text>: <detail>", still that sentinel: a cause with what went wrong in it.
  static Error of(const Sentinel& kind, std::string_view detail) {
    return Error(std::string(kind.text) + ": " + std::string(detail), kind);
  }

  // "<context>: <text>", keeping the sentinel so `is` still answers after wrapping.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.text_ = std::string(context) + ": " + text_;
    return e;
  }
  // Same as wrap, with the caller's exact prefix (for texts such as "연결 실패: ").
  Error prefixed(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + text_;
    return e;
  }

  const std::string& text() const { return text_; }
  bool is(const Sentinel& kind) const { return kind_ == &kind; }
  const Sentinel* kind() const { return kind_; }

 private:
  std::string text_;
  const Sentinel* kind_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Sentinel& kind) {
  return std::unexpected(Error::of(kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Joins two errors the way a caller reports both ("a\nb"); an empty side is dropped.
inline Status join(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return fail(a.error().text() + "\n" + b.error().text());
  return a ? b : a;
}

}  // namespace qb
