#pragma once
// The app object over fake parts, a fake link and a fake machine, in a sandbox of its own.

#include <memory>
#include <string>
#include <string_view>

#include "app/app_fakes.hpp"
#include "app/core/app.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::test {

class AppCore : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    d_ = newDepsAt(machine_, path("home"), "");
    d_.appDir = path("app");
    d_.self->names.dir = d_.appDir;
    // The service manager is asked nothing.
    d_.sched->exec = [](const std::string&, const std::vector<std::string>&) -> Status {
      return {};
    };
    recordOtherParts(parts_, calls_);
    parts_.chat = chat_ = std::make_shared<FakeChatSide>(calls_);
    parts_.computer = computer_ = std::make_shared<FakeComputer>(calls_);
    parts_.terminal = terminal_ = std::make_shared<FakeTerminal>(calls_);
  }
  void TearDown() override {
    a_.reset();
    Sandbox::TearDown();
  }

  App& make() {
    a_ = newAppWith(
        Context::background(), d_, [this](App&) { return fake_; }, parts_);
    a_->version = "1.9.50";
    return *a_;
  }
  std::string log() const { return read("app/update.log"); }
  bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

  std::shared_ptr<FakePlatform> machine_ = std::make_shared<FakePlatform>();
  Deps d_;
  Calls calls_;
  AppParts parts_;
  std::shared_ptr<FakeChatSide> chat_;
  std::shared_ptr<FakeComputer> computer_;
  std::shared_ptr<FakeTerminal> terminal_;
  std::shared_ptr<FakeLink> fake_ = std::make_shared<FakeLink>();
  Calls& depsNotes_ = machine_->notes;
  std::unique_ptr<App> a_;
};

}  // namespace qb::test
