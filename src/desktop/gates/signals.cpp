/*
 * Reads an engine envelope for an undelivered action. focusSteal recognizes a policy denial made
 * to keep the person's focus. needsForeground widens that to the refusals that are expected to
 * clear once the target is in front. Both require the delivery "not_delivered" and an error.
 */
#include "desktop/gates/signals.hpp"

#include <algorithm>

namespace qb::desktop {
namespace {

bool notDelivered(const Envelope& env) { return env.delivery == "not_delivered"; }

}  // namespace

bool focusSteal(const Envelope& env) {
  if (!notDelivered(env) || !env.error || env.error->code != kEnginePolicyDenied) return false;
  const EnvelopeDetails& d = env.error->details;
  return d.effect == "focus_steal" || d.check == "foreground" || d.foregroundEffect;
}

bool needsForeground(const Envelope& env, Os os) {
  if (!notDelivered(env) || !env.error) return false;
  const EnvelopeError& e = *env.error;
  const EnvelopeDetails& d = e.details;
  if (d.cause == "background_chord" || d.cause == "exact_window_focus_unconfirmed") return true;
  // A Windows-only case: a failed action with no cause, whose process_focus check ran before
  // physical delivery started.
  if (os == Os::kWindows && e.code == kEngineActionFailed && d.cause.empty() &&
      d.check == "process_focus" && d.physicalDeliveryStarted == false)
    return true;
  if (focusSteal(env)) return true;
  if (e.code != kEnginePolicyDenied) return false;
  // Other policy denials count only when exactly one check failed and that check is
  // "supported_action"; a count of one also means the find below has a match.
  const auto failed =
      std::ranges::count(d.checks, std::string_view("fail"),
                         [](const EnvelopeCheck& c) -> std::string_view { return c.status; });
  if (failed != 1) return false;
  const auto it =
      std::ranges::find(d.checks, std::string_view("fail"),
                        [](const EnvelopeCheck& c) -> std::string_view { return c.status; });
  return it->check == "supported_action";
}

}  // namespace qb::desktop
