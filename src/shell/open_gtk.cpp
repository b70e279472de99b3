/*
 * Loads the GTK toolkit only once the environment shows a display and a session bus. It then
 * unpacks the carried module under the app directory, loads it with dlopen and calls its exported
 * factory to build the toolkit. Each failing step returns its own sentinel, with the loader's or
 * factory's text attached.
 */
#include "shell/open_gtk.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include "desktop/engine/extract.hpp"
#include "shell/module_abi.hpp"

// Defined by the generated assembly file that carries the module (cmake/Embed.cmake).
extern "C" const std::byte kQbShellModuleBegin[];
extern "C" const std::byte kQbShellModuleEnd[];

namespace qb::shell {
namespace {

bool isSocket(const std::string& path) {
  struct stat st {};
  // Only a socket counts; a plain file or directory at that path is no bus.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::span<const std::byte> shellPayload() { return {kQbShellModuleBegin, kQbShellModuleEnd}; }

Result<std::unique_ptr<Toolkit>> openGtk(const std::string& appDir, const Getenv& getenv,
                                         std::span<const std::byte> payload, Events events) {
  if (getenv("DISPLAY").empty() && getenv("WAYLAND_DISPLAY").empty()) return fail(kNoDisplay);
  // The bus address is usually in the environment; a systemd session has it at a known place.
  const std::string runtime = getenv("XDG_RUNTIME_DIR");
  if (getenv("DBUS_SESSION_BUS_ADDRESS").empty() &&
      (runtime.empty() || !isSocket(runtime + "/bus"))) {
    return fail(kNoSessionBus);
  }
  auto path = desktop::extract(appDir + "/shell", payload, kShellModuleName);
  if (!path) return fail(Error::of(kShellLoad, path.error().text()));
  // RTLD_NOW resolves every symbol here, so a missing GUI library fails now rather than mid-run;
  // the handle is never closed because the toolkit's code lives in it.
  void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return fail(Error::of(kShellLoad, why != nullptr ? why : "dlopen"));
  }
  auto factory = reinterpret_cast<ShellFactory>(::dlsym(module, kShellFactoryName));
  if (factory == nullptr) {
    const char* why = ::dlerror();
    return fail(Error::of(kShellLoad, why != nullptr ? why : kShellFactoryName));
  }
  std::unique_ptr<Toolkit> toolkit;
  std::string error;
  if (!factory(&events, &toolkit, &error)) return fail(Error::of(kShellStart, error));
  return toolkit;
}

Opener gtkOpener(std::string appDir, Getenv getenv) {
  // Binds directory and environment reader so the caller supplies only events.
  return [appDir = std::move(appDir), getenv = std::move(getenv)](Events events) {
    return openGtk(appDir, getenv, shellPayload(), std::move(events));
  };
}

}  // namespace qb::shell
