#pragma once
// A platform a test sets up with plain values: the environment, the files a program search
// may find, the facts that name the computer. What the code asks it to do (write, show,
// notify, open) is recorded.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/calls.hpp"

namespace qb::test {

class FakePlatform final : public platform::Platform {
 public:
  // A fake whose PATH is `path` and whose whole environment is `environment`.
  static std::shared_ptr<FakePlatform> withPath(std::string path,
                                                std::vector<std::string> environment = {}) {
    auto fake = std::make_shared<FakePlatform>();
    fake->env["PATH"] = std::move(path);
    fake->environment = std::move(environment);
    return fake;
  }

  Os system = Os::kLinux;
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> environment;
  Result<std::string> executable = std::unexpected(Error("no executable"));
  bool stdinTerminal = false;
  // Looked up first; then the real file system, but only below `realFilesUnder` (empty: none).
  std::map<std::string, platform::FileInfo> files;
  std::string realFilesUnder = "/";
  std::map<std::string, Result<std::string>> systemFiles;
  Status openResult;
  std::map<std::string, Result<platform::Ran>> programs;
  std::vector<std::string> ranPrograms;
  std::vector<std::string> started;  // startDetached calls: program and arguments
  Status startResult;
  std::string host, computer;
  platform::Firmware firmwareFacts;
  Result<std::string> guid = std::unexpected(Error::of(platform::kUnavailable));
  Result<std::string> listing = std::unexpected(Error::of(platform::kUnavailable));
  Result<std::string> images = std::unexpected(Error::of(platform::kUnavailable));
  platform::DesktopHooks desktopHooks;

  // What was written to standard output, shown as a message, notified, opened.
  std::string out;
  std::vector<std::string> messages;
  Calls notes;
  std::vector<std::string> opened;

  Os os() const override { return system; }
  std::string getenv(std::string_view name) const override {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }
  std::vector<std::string> environ() const override { return environment; }
  Result<std::string> executablePath() const override { return executable; }
  bool stdinIsTerminal() const override { return stdinTerminal; }
  void writeOut(std::string_view text) override {
    std::lock_guard lock(mu_);
    out += text;
  }
  void message(std::string_view, std::string_view text) override {
    std::lock_guard lock(mu_);
    messages.emplace_back(text);
  }
  void notify(std::string_view text) override { notes.add(std::string(text)); }

  std::optional<platform::FileInfo> stat(const std::string& path) const override {
    if (auto it = files.find(path); it != files.end()) return it->second;
    if (!real(path)) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return platform::FileInfo{S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 07777)};
  }
  bool canExecute(const std::string& path) const override {
    if (auto it = files.find(path); it != files.end()) return (it->second.mode & 0111) != 0;
    return real(path) && ::access(path.c_str(), X_OK) == 0;
  }
  Result<std::string> readSystemFile(const std::string& path, std::size_t) const override {
    auto it = systemFiles.find(path);
    if (it == systemFiles.end()) return std::unexpected(Error("no such file: " + path));
    return it->second;
  }

  Status openUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return openResult;
  }
  // Programs answer from `programs` (keyed by program name); others fail to start. Every call
  // is kept in `ran`.
  Result<platform::Ran> runProgram(const std::string& program, const std::vector<std::string>& args,
                                   bool) override {
    std::lock_guard lock(mu_);
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    ranPrograms.push_back(line);
    if (auto it = programs.find(program); it != programs.end()) return it->second;
    return std::unexpected(Error("exec: \"" + program + "\": executable file not found in $PATH"));
  }
  Status startDetached(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    started.push_back(line);
    return startResult;
  }
  Status restart(const std::string&) override { return {}; }

  std::string hostName() const override { return host; }
  std::string computerName() const override { return computer; }
  platform::Firmware firmware() const override { return firmwareFacts; }
  Result<std::string> machineGuid() const override { return guid; }
  Result<std::string> hardwareListing() const override { return listing; }
  Result<std::string> diskImages() const override { return images; }
  platform::DesktopHooks& desktop() override { return desktopHooks; }

 private:
  bool real(const std::string& path) const {
    return !realFilesUnder.empty() && path.starts_with(realFilesUnder);
  }
  std::mutex mu_;
};

}  // namespace qb::test
