#pragma once
// Everything the app asks of the operating system, behind one interface: the process's
// environment and console, files whose meaning the system gives them, starting the browser,
// the facts that name this computer, and the desktop hooks. Logic that only differs by system
// takes an `Os` instead and stays testable everywhere. Tests build a fake in its place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "platform/desktop_hooks.hpp"
#include "platform/os.hpp"
#include "platform/shell.hpp"

namespace qb::platform {

// What a program search needs to know of a file.
struct FileInfo {
  bool dir = false;
  std::uint32_t mode = 0;  // permission bits
};

// A program run to its end.
struct Ran {
  base::ExitStatus status;
  std::string output;  // what it printed (see runProgram), at most kRanOutputMax bytes
};
inline constexpr std::size_t kRanOutputMax = 1u << 20;

// Firmware description texts (Windows); an unreadable value is empty.
struct Firmware {
  std::string manufacturer;
  std::string product;
  std::string family;
  std::string version;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Os os() const = 0;

  // The process: its environment, its executable, its standard streams.
  virtual std::string getenv(std::string_view name) const = 0;
  // The whole environment as NAME=value texts.
  virtual std::vector<std::string> environ() const = 0;
  // The running executable with links resolved.
  virtual Result<std::string> executablePath() const = 0;
  virtual bool stdinIsTerminal() const = 0;
  virtual void writeOut(std::string_view text) = 0;
  // Shows one text to the person through the console; `lang` is theirs.
  virtual void message(std::string_view lang, std::string_view text) = 0;
  // A notification beside the app's own ones; most systems have none.
  virtual void notify(std::string_view text) = 0;

  // Files: their kind, whether this process may run them, small files the system keeps.
  virtual std::optional<FileInfo> stat(const std::string& path) const = 0;
  virtual bool canExecute(const std::string& path) const = 0;
  // A system file's content, links followed, at most `maxBytes`.
  virtual Result<std::string> readSystemFile(const std::string& path,
                                             std::size_t maxBytes) const = 0;

  // Asks the person's browser to show `url`; an error means it could not be asked.
  virtual Status openUrl(const std::string& url) = 0;
  // Runs a system program to its end and captures its standard output (and standard error in
  // the same stream when `withStderr`). A name without a slash is looked up on PATH. An error
  // when it cannot be started or has not ended within 2 minutes (it is then killed).
  virtual Result<Ran> runProgram(const std::string& program, const std::vector<std::string>& args,
                                 bool withStderr) = 0;
  // Starts a program that outlives this process (the installed app where no service manager
  // starts it); waits only for the start.
  virtual Status startDetached(const std::string& program,
                               const std::vector<std::string>& args) = 0;
  // Starts the updated executable where the system needs the app to restart itself.
  virtual Status restart(const std::string& executable) = 0;

  // What names this computer. Facts a system does not have read as empty (or fail).
  virtual std::string hostName() const = 0;
  // The person-given computer name (macOS).
  virtual std::string computerName() const = 0;
  virtual Firmware firmware() const = 0;
  // The machine GUID from the registry's 64-bit view (Windows).
  virtual Result<std::string> machineGuid() const = 0;
  // The hardware registry listing that names IOPlatformUUID (macOS).
  virtual Result<std::string> hardwareListing() const = 0;
  // The attached disk images as `/usr/bin/hdiutil info -plist` prints them (macOS), run with
  // a 3 s limit and 1 s to collect what it printed.
  virtual Result<std::string> diskImages() const = 0;

  virtual DesktopHooks& desktop() = 0;

  // Features still to come; nullptr until a system's layer has them.
  virtual WindowShell* windowShell() { return nullptr; }
  virtual Tray* tray() { return nullptr; }
};

}  // namespace qb::platform
