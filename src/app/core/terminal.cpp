// Terminal commands on the app's side: the service built over computer control's two switches,
// calls from the link answered on tasks of their own, and the one-time notice that agents may
// run commands here. The switch turning off is handled by the computer-control hook
// (app_computer.cpp), which stops everything through the part below.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/typed_command.hpp"
#include "desktop/service.hpp"
#include "terminal/service.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

constexpr const char* kNoticeMarker = "terminal-notice-seen";

class TerminalGlue final : public TerminalPart {
 public:
  explicit TerminalGlue(App& a) : a_(a) {}

  void terminalCall(const link::in::TerminalCall& msg) override { a_.terminalCall(msg); }
  bool busy() override { return a_.terminal->busy(); }
  void close(std::string_view reason) override { a_.terminal->closeFor(reason); }
  void stopAllFor(std::string_view reason) override { a_.terminal->stopAllFor(reason); }
  void terminalNotice(bool silent) override { a_.terminalNotice(silent); }

 private:
  App& a_;
};

// Creates the marker only when it is not there yet; false when it was, or cannot be made.
bool markOnce(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr std::string_view kText = "notified";
  ssize_t n = 0;
  do {
    n = ::write(fd, kText.data(), kText.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return true;
}

}  // namespace

void App::newTerminal(AppParts& with) {
  if (with.terminal) return;
  qb::terminal::ServiceOptions opt;
  opt.lang = d.lang;
  opt.home = [home = d.home] { return home; };
  // The desktop service outlives no call of the gate: the gate holds it.
  auto gate = [c = computer] {
    return qb::terminal::Gate{.terminalOn = c->terminalOn(), .allowed = c->allowed()};
  };
  qb::terminal::ProcessEnv env{
      .getenv = [p = d.platform](std::string_view n) { return p->getenv(n); },
      .vars = d.platform->environ(),
      .isProgram = [p = d.platform](const std::string& path) { return p->canExecute(path); }};
  terminal = qb::terminal::makeService(d.dir(), std::move(gate), d.os, env, std::move(opt));
  with.terminal = std::make_shared<TerminalGlue>(*this);
}

void App::terminalCall(const link::in::TerminalCall& msg) {
  if (msg.id.empty()) return;
  spawn([this, id = msg.id, args = msg.args] {
    const qb::terminal::CallResult r = terminal->call(ctx, args);
    if (auto sent = client->send(link::out::TerminalResult{id, qb::terminal::toJSON(r)});
        !sent && !ctx.done()) {
      d.log("터미널 명령 결과를 보내지 못함: " + sent.error().text());
    }
  });
}

void App::terminalNotice(bool silent) {
  if (!computer->allowed() || !computer->terminalOn()) return;
  if (!markOnce(d.dir() + "/" + kNoticeMarker)) return;
  if (silent) return;
  notifyText(d.canWindow ? texts::t(d.lang, "terminalNotice")
                         : texts::t(d.lang, "terminalNoticeNoWindow", appCmd(d, "terminal off")));
}

}  // namespace qb
