#pragma once
// Computer control as one piece for the app: the engine session, the permission watch and the
// tool-call pipeline, wired to the consent and grant state they all answer to.

#include <atomic>
#include <memory>

#include "desktop/call/pipeline.hpp"
#include "desktop/engine/engines.hpp"
#include "desktop/perms/perms.hpp"

namespace qb::desktop {

class Service;

struct ControlConfig {
  EnginesConfig engines;
  PermsConfig perms;
  PipelineConfig pipeline;
};

class Control {
 public:
  // Sets the state's steps: consent withdrawn, a grant turned off, activation on macOS.
  Control(ControlConfig cfg, Service& state);
  ~Control();  // close()
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Engines& engines() { return *engines_; }
  Perms& perms() { return *perms_; }
  Pipeline& pipeline() { return *pipeline_; }

  // App shutdown; repeated calls do nothing.
  void close();

 private:
  Service& state_;
  std::shared_ptr<RecorderPort> recorder_;
  std::unique_ptr<Engines> engines_;
  std::unique_ptr<Perms> perms_;
  std::unique_ptr<Pipeline> pipeline_;
  std::atomic<bool> closed_{false};
};

}  // namespace qb::desktop
