#include "versions/versions.hpp"

namespace qb::versions {
namespace {

thread_local std::uint64_t looked = 0;

// Walks the dotted parts of a version once, front to back; past the last part it yields empty
// parts, which count as 0 like any missing part.
class Parts {
 public:
  explicit Parts(std::string_view v) : rest_(v) {}
  bool done() const { return done_; }
  std::string_view next() {
    if (done_) return {};
    const std::size_t dot = rest_.find('.');
    looked += dot == std::string_view::npos ? rest_.size() : dot + 1;
    std::string_view part = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(dot + 1);
    }
    return part;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The digits of a part's value without leading zeros; empty for 0 and for a part that is not
// plain decimal.
std::string_view digits(std::string_view part) {
  looked += part.size();
  for (char c : part) {
    if (c < '0' || c > '9') return {};
  }
  const std::size_t first = part.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : part.substr(first);
}

// Numbers written without leading zeros: the longer is larger, equal lengths compare digit by
// digit.
int compareNumbers(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  looked += x.size();
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const bool aNoise = a.size() > kMaxVersionText, bNoise = b.size() > kMaxVersionText;
  if (aNoise || bNoise) return aNoise == bNoise ? 0 : (aNoise ? -1 : 1);
  Parts pa(a), pb(b);
  while (!pa.done() || !pb.done()) {
    if (int c = compareNumbers(digits(pa.next()), digits(pb.next())); c != 0) return c;
  }
  return 0;
}

std::uint64_t detail::charsLookedAt() { return looked; }

}  // namespace qb::versions
