/*
 * Builds the engine, permission and pipeline parts in dependency order: Perms gets the Engines and
 * Pipeline gets both. It then points the shared Service's steps at them. The destructor closes
 * everything first and then clears those steps.
 */
#include "desktop/control.hpp"

#include "desktop/service.hpp"

namespace qb::desktop {

Control::Control(ControlConfig cfg, Service& state)
    : state_(state),
      recorder_(cfg.pipeline.recorder),
      engines_(std::make_unique<Engines>(std::move(cfg.engines), state)),
      perms_(std::make_unique<Perms>(std::move(cfg.perms), state, *engines_)),
      pipeline_(std::make_unique<Pipeline>(std::move(cfg.pipeline), state, *engines_, *perms_)) {
  state.steps.closeGuide = [this] { perms_->closeGuide(); };
  state.steps.macPermissions = [this](bool announce) { perms_->activate(announce); };
  if (recorder_) state.steps.haltRecorder = [this] { recorder_->halt(); };
}

Control::~Control() {
  close();
  // The state may outlive this object; its steps must not reach into it afterwards.
  state_.steps.closeGuide = nullptr;
  state_.steps.macPermissions = nullptr;
  state_.steps.haltRecorder = nullptr;
}

void Control::close() {
  // exchange lets only the first caller through, so an explicit close followed by the destructor
  // shuts down once.
  if (closed_.exchange(true)) return;
  perms_->close();
  engines_->close();
  if (recorder_) recorder_->close();
}

}  // namespace qb::desktop
