/*
 * Declares the Linux Platform: process, file and program operations are implemented in the .cpp,
 * while the naming facts Linux has no source for are answered inline with empty values or
 * kUnavailable errors. desktop() hands out one DesktopHooks owned by this instance, so every
 * caller shares its state for the platform's lifetime.
 */
#pragma once
// The operating system as a Linux desktop session offers it.

#include <memory>

#include "platform/platform.hpp"

namespace qb::platform {

class LinuxPlatform final : public Platform {
 public:
  // `home` is the folder the browser opener starts in.
  explicit LinuxPlatform(std::string home);

  Os os() const override { return Os::kLinux; }
  std::string getenv(std::string_view name) const override;
  std::vector<std::string> environ() const override;
  Result<std::string> executablePath() const override;
  bool stdinIsTerminal() const override;
  void writeOut(std::string_view text) override;
  void message(std::string_view lang, std::string_view text) override;
  void notify(std::string_view text) override;

  std::optional<FileInfo> stat(const std::string& path) const override;
  bool canExecute(const std::string& path) const override;
  Result<std::string> readSystemFile(const std::string& path, std::size_t maxBytes) const override;

  Status openUrl(const std::string& url) override;
  Result<Ran> runProgram(const std::string& program, const std::vector<std::string>& args,
                         bool withStderr) override;
  Status startDetached(const std::string& program, const std::vector<std::string>& args) override;
  Status restart(const std::string& executable) override;

  std::string hostName() const override;
  // Empty text rather than a failure, as Platform allows for facts a system does not have.
  std::string computerName() const override { return {}; }
  Firmware firmware() const override { return {}; }
  Result<std::string> machineGuid() const override { return fail(kUnavailable); }
  Result<std::string> hardwareListing() const override { return fail(kUnavailable); }
  Result<std::string> diskImages() const override { return fail(kUnavailable); }

  DesktopHooks& desktop() override { return desktop_; }

 private:
  // Stored as given; openUrl and startDetached check at each call whether it is still an existing
  // folder.
  std::string home_;
  DesktopHooks desktop_;  // Linux computer control reads the session itself
};

}  // namespace qb::platform
