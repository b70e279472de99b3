// One screenshot for the window's panes. It competes for the same turn as tool calls but never
// waits for it, and whatever it starts in the background keeps the turn until it ends, so an
// engine is never spoken to by two callers at once.

#include <boost/json/object.hpp>

#include "base/base64.hpp"
#include "base/inbox.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/call/finish.hpp"
#include "desktop/call/pipeline.hpp"
#include "desktop/call/pipeline_parts.hpp"
#include "desktop/perms/perms.hpp"
#include "desktop/service.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;

bool containsScreen(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("screen") != std::string::npos;
}

}  // namespace

template <class T, class F>
std::optional<T> Pipeline::inTask(const Context& cancel, F fn) {
  auto box = std::make_shared<base::Inbox<T>>(1);
  if (!tasks_.spawn([box, fn = std::move(fn)]() mutable { box->tryPush(fn()); })) {
    return std::nullopt;
  }
  return box->pop(cancel);
}

std::pair<std::string, std::string> Pipeline::snap(const Context& cancel) {
  auto code = [](std::string_view c) {
    return std::pair<std::string, std::string>{std::string(), std::string(c)};
  };
  if (!state_.allowed()) return code(kNotAllowed);
  if (!cfg_.available) return code(kEngineMissing);
  if (perms_.guideOpen()) return code(kGuideOpen);
  if (cfg_.os == Os::kDarwin && state_.screen() == "unknown") {
    auto checked = inTask<bool>(cancel, [this] { return perms_.probePerms().has_value(); });
    if (!checked) return code(kTimeout);
    if (!*checked) return code(kEngineFailed);
  }
  if (cfg_.os == Os::kDarwin && state_.screen() != "granted") return code(kScreenDenied);

  if (!turn_->slot.popUntil(Context::background().withCancel(), {})) return code(kBusy);
  // Shared with the tasks below: the last one to let go gives the turn back.
  auto hold = std::make_shared<Turn::Hold>(turn_.get());
  if (cancel.done()) return code(kTimeout);

  using Started = std::pair<std::shared_ptr<Engine>, CallResult>;
  // Each task lets go of the turn as soon as its work ends, before its answer is handed over, so
  // a snap that returned never leaves the turn held behind it.
  auto started = inTask<Started>(cancel, [this, hold]() mutable {
    Started s = engines_.engine();
    hold.reset();
    return s;
  });
  if (!started) return code(kTimeout);
  auto [eng, failed] = *started;
  if (!eng) return code(failed.error);

  using Shot = Result<ToolAnswer>;
  auto shot = inTask<Shot>(cancel, [this, hold, eng]() mutable {
    Shot s = eng->callTool("desktop_screenshot", json::object{{"screen", 0}}, cfg_.callTimeout);
    hold.reset();
    return s;
  });
  if (!shot) return code(kTimeout);
  if (!*shot) {
    (void)engines_.engineErr(eng, shot->error());
    return code(shot->error().is(kEngineTimedOut) ? kTimeout : kEngineFailed);
  }
  const ToolAnswer& a = **shot;
  if (a.isError) {
    if (cfg_.os == Os::kDarwin && engineCode(a.content) == "PERM_DENIED") {
      const std::optional<Envelope> env = readEnvelope(a.content);
      if (env && env->error && containsScreen(env->error->message)) {
        perms_.setScreenDenied();
        return code(kScreenDenied);
      }
    }
    return code(kEngineFailed);
  }
  for (const Content& c : a.content) {
    if (c.type != "image") continue;
    std::optional<std::string> bytes = base::decodeBase64(c.data);
    if (!bytes || bytes->empty()) return code(kEngineFailed);
    return {std::move(*bytes), {}};
  }
  return code(kEngineFailed);
}

}  // namespace qb::desktop
