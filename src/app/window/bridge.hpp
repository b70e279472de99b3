#pragma once
// The one object the window's page calls: a method name and a JSON array of arguments in, the
// answer JSON out, {"ok":true,"value":...} or {"ok":false,"error":"..."}. Arguments are checked
// strictly; slow work is started in a task and the call answers at once.

#include <string>
#include <string_view>

namespace qb {

struct App;

// The largest text the page may put on the clipboard, in bytes.
inline constexpr std::size_t kCopyTextMax = 16'384;
// History entries the page is given.
inline constexpr std::size_t kHistoryShown = 50;

class Bridge {
 public:
  explicit Bridge(App& a) : a_(a) {}

  // Safe from several threads at once.
  std::string call(std::string_view method, std::string_view argsJSON);

  App& app() { return a_; }

 private:
  App& a_;
};

}  // namespace qb
