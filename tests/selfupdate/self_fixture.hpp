#pragma once
// A temporary app folder and a Self pointed at it, with the program runner recorded.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "selfupdate/self.hpp"
#include "support/sandbox.hpp"

namespace qb::test {

// Sets the process's file mode mask for one test.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SelfFixture : public Sandbox {
 protected:
  // A Linux Self whose app folder is <sandbox>/app and whose running copy is `running_`.
  selfupdate::Self makeSelf(Os os = Os::kLinux) {
    selfupdate::Self s;
    s.os = os;
    s.home = path("home");
    s.current = "1.9.50";
    s.names.dir = path("app");
    s.exe = [this]() -> Result<std::string> { return running_; };
    s.out = [this](const std::string& program,
                   const std::vector<std::string>& args) -> Result<std::string> {
      asked_.push_back(line(program, args));
      auto it = versions_.find(program);
      if (it == versions_.end()) return fail(program + ": not found");
      return it->second;
    };
    return s;
  }

  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& a : args) text += " " + a;
    return text;
  }

  std::string running_;
  // What `out` prints for a program's --version.
  std::map<std::string, std::string> versions_;
  std::vector<std::string> asked_;  // what `out` ran
  std::vector<std::string> ran_;    // what `exec` ran
};

}  // namespace qb::test
