// Computer control on the app's side: the person's answer as the app applies it (from the
// window, the tray, a preset, or the `allow`/`deny` commands through the marker file), the
// grant watcher of builds without a window, and the service's hooks into the link, the window
// and the terminal service.

#include <unistd.h>

#include <chrono>
#include <string>

#include "app/core/app.hpp"
#include "desktop/consent.hpp"
#include "desktop/control.hpp"
#include "desktop/service.hpp"
#include "recorder/recorder.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConsentMarker = "desktop-consent-changed";

// The deps' poll interval when it is above zero and at most a second, else a second.
std::chrono::milliseconds pollInterval(std::chrono::milliseconds every) {
  return every > 0ms && every <= 1s ? every : std::chrono::milliseconds(1s);
}

// The recorder as the pipeline sees it.
class RecorderGlue final : public desktop::RecorderPort {
 public:
  explicit RecorderGlue(recorder::Config cfg) : rec_(std::move(cfg)) {}
  bool busy() override { return rec_.busy(); }
  void close() override { rec_.close(); }
  void halt() override { rec_.halt(); }
  desktop::RecordAnswer record(const Context& cancel, const boost::json::object& args) override {
    recorder::RecordAnswer a = rec_.record(cancel, args);
    return {.text = std::move(a.text), .isError = a.isError, .screenOff = a.screenOff};
  }

 private:
  recorder::Recorder rec_;
};

class ComputerGlue final : public ComputerPart {
 public:
  explicit ComputerGlue(App& a) : a_(a) {}

  void desktopCall(const link::in::DesktopCall& msg) override { a_.desktopCall(msg); }
  void sendState() override { a_.computer->sendState(); }
  void desktopStart() override { a_.desktopStart(); }
  bool busy() override { return a_.control->pipeline().busy(); }
  void close() override {
    a_.computer->close();
    a_.control->close();
  }

 private:
  App& a_;
};

}  // namespace

void App::newComputer(AppParts& with) {
  computer = std::make_shared<desktop::Service>(
      desktop::Config{.os = d.os, .dir = d.dir(), .available = d.desktopAvail});
  computer->onState = [this](const desktop::State& s) {
    // Offline the send fails; the state goes out again in full when the link comes up.
    if (client) (void)client->send(link::out::DesktopState{desktop::toJSON(s)});
    std::function<void()> refresh;
    {
      std::lock_guard lock(mu);
      refresh = onDesktop;
    }
    if (refresh) refresh();
  };
  computer->onGranted = [this] { notifyText(texts::t(d.lang, "desktopConnected")); };
  control = std::make_shared<desktop::Control>(controlConfig(), *computer);
  control->perms().onPermLost = [this] {
    d.log("손쉬운 사용이 꺼짐");
    notifyText(texts::t(d.lang, "desktopPermLost"));
  };
  control->perms().onScreenNeeded = [this] {
    d.log("녹화: 화면 기록이 꺼져 있어 준비 화면을 연다");
    notifyText(texts::t(d.lang, "recordScreenOff"));
  };
  computer->onTerminalOff = [this] {
    d.log("터미널 명령이 꺼져 돌던 명령을 모두 끈다");
    // Stopping may wait seconds for commands to end; the switch that turned them off returns now.
    spawn([this] { parts.terminal->stopAllFor("off"); });
  };
  if (!with.computer) with.computer = std::make_shared<ComputerGlue>(*this);

  if (d.desktopAvail) loopTasks.push_back([](App& a) { a.consentLoop(); });
  if (d.desktopAvail && d.os == Os::kDarwin) loopTasks.push_back([](App& a) { a.permLoop(); });
  // Without a window the `terminal on|off` command is the only switch, and it writes the file.
  if (!d.canWindow) {
    loopTasks.push_back(
        [](App& a) { a.computer->watchGrants(a.ctx, pollInterval(a.d.pollEvery)); });
  }
}

desktop::ControlConfig App::controlConfig() const {
  desktop::ControlConfig c;
  c.engines.os = d.os;
  c.engines.dir = d.dir();
  c.engines.appEnv = d.platform->environ();
  c.engines.locate = d.desktopLocate;
  c.engines.env = d.desktopEnv;
  if (d.os == Os::kLinux) c.engines.sessionEnv = d.desktopSessionEnv;
  c.engines.log = [d = d](std::string_view line) { d.log(line); };
  c.perms.os = d.os;
  c.perms.available = d.desktopAvail;
  c.perms.openSettings = d.desktopSettings;
  c.perms.resetPerm = d.desktopReset;
  c.perms.log = c.engines.log;
  c.pipeline.os = d.os;
  c.pipeline.dir = d.dir();
  c.pipeline.available = d.desktopAvail;
  c.pipeline.clipboard = d.desktopClip;
  c.pipeline.callTimeout = d.desktopCallTimeout;
  if (d.recLocate) {
    c.pipeline.recorder =
        std::make_shared<RecorderGlue>(recorder::Config{.locate = d.recLocate,
                                                        .dir = recorder::recordingDir(d.home),
                                                        .env = d.recEnv,
                                                        .log = c.engines.log});
  }
  return c;
}

void App::desktopCall(const link::in::DesktopCall& msg) {
  if (msg.id.empty()) return;
  const Context token = session().value_or(ctx);
  spawn([this, token, id = msg.id, tool = msg.tool, args = msg.args] {
    const desktop::CallResult r = control->pipeline().call(token, tool, args);
    boost::json::object result;
    desktop::appendJSON(r, result);
    if (auto sent = client->send(link::out::DesktopResult{id, std::move(result)});
        !sent && !token.done()) {
      d.log("컴퓨터 조작 결과를 보내지 못함: " + sent.error().text());
    }
  });
}

void App::consentLoop() {
  const std::string marker = d.dir() + "/" + kConsentMarker;
  // Left from before this run: the answer it announced is already in the file we started from.
  (void)::unlink(marker.c_str());
  const auto every = pollInterval(d.pollEvery);
  while (!ctx.waitFor(every)) {
    if (::unlink(marker.c_str()) != 0) continue;
    const bool on = desktop::loadConsent(d.dir()).choice == "allowed";
    d.log(std::string("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 ") +
          (on ? "true" : "false") + ")");
    setDesktop(on);
  }
}

void App::desktopStart() {
  if (!d.desktopAvail) return;
  const std::string choice = computer->consent().choice;
  if (choice == "allowed") {
    computer->activate(false);
    parts.terminal->terminalNotice(false);
    return;
  }
  if (choice == "later") return;
  if (!d.testConsent.empty()) {
    setDesktop(d.testConsent == "allow");
    return;
  }
  bool window = false;
  {
    std::lock_guard lock(mu);
    window = hasWindow;
  }
  // With a window its setup screen asks the question.
  if (!window)
    d.log("창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다. 컴퓨터 조작은 꺼져 있다");
}

void App::setDesktop(bool on) {
  if (auto saved = computer->setAllowed(on); !saved) {
    d.log("컴퓨터 조작 대답 기록 실패: " + saved.error().text());
    return;
  }
  if (!on || ctx.done()) return;
  computer->activate(true);
  parts.terminal->terminalNotice(d.canWindow);
}

void App::toggleDesktop() { setDesktop(!computer->state().allowed); }

bool App::setup() {
  if (!d.desktopAvail) return false;
  const std::string choice = computer->consent().choice;
  if (choice.empty()) return true;
  if (d.os != Os::kDarwin || choice != "allowed") return false;
  return computer->perm() == "denied" || computer->screen() == "denied";
}

void App::allowFromSetup() {
  if (auto probed = control->perms().probePerms(); !probed)
    d.log("권한 확인 실패: " + probed.error().text());
  if (auto saved = computer->setAllowed(true); !saved) {
    d.log("컴퓨터 조작 대답 기록 실패: " + saved.error().text());
    return;
  }
  if (ctx.done()) return;
  if (d.os != Os::kDarwin) {
    computer->activate(true);
    return;
  }
  computer->activate(false);
  if (computer->perm() == "granted" && computer->screen() != "denied")
    notifyText(texts::t(d.lang, "desktopConnected"));
}

void App::recheckPerms() {
  if (d.os != Os::kDarwin || !d.desktopAvail || ctx.done()) return;
  const auto checked = control->perms().checkPerms();
  if (!checked && !permFailed) d.log("권한 확인 실패: " + checked.error().text());
  permFailed = !checked;
}

void App::permLoop() {
  auto last = std::chrono::steady_clock::now();
  while (!ctx.waitFor(permFast)) {
    if (!computer->allowed()) continue;
    bool window = false;
    {
      std::lock_guard lock(mu);
      window = hasWindow;
    }
    const auto now = std::chrono::steady_clock::now();
    if ((window && setup()) || now - last >= permSlow) {
      recheckPerms();
      last = now;
    }
  }
}

}  // namespace qb
