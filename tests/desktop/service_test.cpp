// The computer-control service's consent, grants and published state.

#include "desktop/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using Grants = std::map<std::string, std::string>;

// Everything the service hands to its hooks, in order.
class Hooked {
 public:
  // Replaces every hook and step of the service with a recorder, so the test sees their names in
  // call order; a "state" call also keeps its State in states_. Only calls made after this runs
  // are recorded, so it must come before the service does anything.
  void attach(Service& s) {
    s.onState = [this](const State& st) { add("state", st); };
    s.onGranted = [this] { add("granted"); };
    s.onTerminalOff = [this] { add("terminalOff"); };
    s.steps.closeGuide = [this] { add("closeGuide"); };
    s.steps.stopEngine = [this] { add("stopEngine"); };
    s.steps.haltRecorder = [this] { add("haltRecorder"); };
    s.steps.killPhysical = [this] { add("killPhysical"); };
  }
  // Hands back everything recorded since the last take and empties the record under the lock, so
  // each check sees only the calls caused by the steps just before it.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Unlike take, this does not clear anything, so states().back() is the latest state ever
  // published.
  std::vector<State> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Waits up to a few seconds for a call named `what`.
  bool waitFor(const std::string& what) {
    // The predicate is checked again on each notify; the call returns false if 5 seconds pass
    // without `what` appearing. The matching call stays in calls_ for a later take.
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 5s, [&] { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); });
  }

 private:
  // The lock is released before notify_all, so a woken waiter finds the mutex free; a State is
  // kept only when one is passed, which only the "state" hook does.
  void add(std::string what, std::optional<State> st = {}) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(what));
      if (st) states_.push_back(*st);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<State> states_;
};

class Svc : public test::Sandbox {
 protected:
  // Each service lives in the sandbox's "app" folder and gets the recorder attached at once, so no
  // hook call is missed.
  std::unique_ptr<Service> make(Os os = Os::kLinux, bool available = true) {
    auto s =
        std::make_unique<Service>(Config{.os = os, .dir = path("app"), .available = available});
    hooks_.attach(*s);
    return s;
  }
  Hooked hooks_;
};

using Calls = std::vector<std::string>;

// Consent and grants written to disk before construction are read by the constructor: the camera
// entry is dropped and the "yes" choice reads as "on".
TEST_F(Svc, StartsFromTheFiles) {
  ASSERT_TRUE(saveConsent(path("app"), "allowed", "t", false));
  write("app/desktop-grants.json",
        R"({"terminal":{"choice":"off"},"camera":{"choice":"off"},"physical":{"choice":"yes"}})");
  auto s = make();
  EXPECT_TRUE(s->allowed());
  EXPECT_EQ(s->consent().at, "t");
  EXPECT_FALSE(s->terminalOn());
  EXPECT_EQ(s->grants(), (Grants{{"physical", "on"}, {"terminal", "off"}}));
  EXPECT_EQ(hooks_.take(), Calls{});  // building publishes nothing
}

// perm is "unknown" without an engine and on macOS, and "granted" otherwise; grants are empty only
// when no engine is available.
TEST_F(Svc, StateFollowsSystemAndEngine) {
  struct Case {
    std::string name;
    Os os;
    bool available, failed;
    std::string perm, engine;
    bool grants;
  };
  const Case cases[] = {
      {"no engine", Os::kLinux, false, false, "unknown", "missing", false},
      {"linux", Os::kLinux, true, false, "granted", "ready", true},
      {"windows failed", Os::kWindows, true, true, "granted", "failed", true},
      {"macOS keeps its own answers", Os::kDarwin, true, false, "unknown", "ready", true},
  };
  // No case writes consent, so allowed is false and the terminal is on in every case.
  for (const auto& c : cases) {
    auto s = make(c.os, c.available);
    s->setFailed(c.failed);
    const State st = s->state();
    EXPECT_FALSE(st.allowed) << c.name;
    EXPECT_EQ(st.perm, c.perm) << c.name;
    EXPECT_EQ(st.screen, c.perm) << c.name;
    EXPECT_EQ(st.engine, c.engine) << c.name;
    // The engine version is expected in every case, including the one without an engine.
    EXPECT_EQ(st.engineVersion, "1.4.0") << c.name;
    EXPECT_EQ(st.grants.empty(), !c.grants) << c.name;
    EXPECT_TRUE(st.terminal) << c.name;
  }
}

// A default State leaves out engineVersion and grants, and the fields keep their declared order.
// Grants come out sorted by key whatever order they are given in.
TEST_F(Svc, StateJSONKeepsOrderAndOmitsEmpty) {
  State s;
  EXPECT_EQ(
      boost::json::serialize(toJSON(s)),
      R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"missing","terminal":false})");
  s = State{.allowed = true,
            .perm = "granted",
            .screen = "granted",
            .engine = "ready",
            .engineVersion = "1.4.0",
            .grants = {{"terminal", "off"}, {"physical", "on"}},
            .terminal = false};
  EXPECT_EQ(
      boost::json::serialize(toJSON(s)),
      R"({"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0",)"
      R"("grants":{"physical":"on","terminal":"off"},"terminal":false})");
}

TEST_F(Svc, WithdrawingStopsEverythingThatRuns) {
  auto s = make();
  ASSERT_TRUE(s->setAllowed(true));
  // Giving consent only publishes a state; no step runs.
  EXPECT_EQ(hooks_.take(), Calls{"state"});
  EXPECT_EQ(loadConsent(path("app")).choice, "allowed");
  // Kept so the check below can show that withdrawal adds exactly one to the generation.
  const auto gen = s->generation();

  ASSERT_TRUE(s->setAllowed(false));
  // Withdrawal runs the stop steps in this order and publishes the state last.
  EXPECT_EQ(hooks_.take(),
            (Calls{"closeGuide", "stopEngine", "haltRecorder", "terminalOff", "state"}));
  // Withdrawal stores "later" with a time rather than removing the consent file.
  EXPECT_EQ(loadConsent(path("app")).choice, "later");
  EXPECT_FALSE(loadConsent(path("app")).at.empty());
  EXPECT_FALSE(s->allowed());
  EXPECT_EQ(s->generation(), gen + 1);  // an engine start in progress is thrown away
  EXPECT_FALSE(hooks_.states().back().allowed);
}

// "app" is a file, so any save under it fails; both setters then report failure, leave memory
// unchanged and call no hook.
TEST_F(Svc, AWriteErrorChangesNothing) {
  write("app", "a file where the folder should be");
  auto s = make();
  EXPECT_FALSE(s->setAllowed(true));
  EXPECT_FALSE(s->allowed());
  EXPECT_FALSE(s->setGrant("terminal", false));
  EXPECT_TRUE(s->terminalOn());
  EXPECT_EQ(hooks_.take(), Calls{});
}

// Only "physical" and "terminal" are grants here; any other name is refused with this text.
TEST_F(Svc, SetGrant) {
  auto s = make();
  auto bad = s->setGrant("camera", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown grant");

  ASSERT_TRUE(s->setGrant("physical", false));
  // Turning physical off runs killPhysical before the state is published.
  EXPECT_EQ(hooks_.take(), (Calls{"killPhysical", "state"}));
  ASSERT_TRUE(s->setGrant("terminal", false));
  EXPECT_EQ(hooks_.take(), (Calls{"terminalOff", "state"}));
  EXPECT_FALSE(s->terminalOn());
  // Both writes end up in the file.
  EXPECT_EQ(loadGrants(path("app")), (Grants{{"physical", "off"}, {"terminal", "off"}}));
  ASSERT_TRUE(s->setGrant("terminal", true));
  // Turning the terminal back on runs no step; only the new state is published.
  EXPECT_EQ(hooks_.take(), Calls{"state"});
  EXPECT_TRUE(hooks_.states().back().terminal);
}

TEST_F(Svc, SameGrantRewritesTheFileButPublishesNothingNew) {
  auto s = make();
  ASSERT_TRUE(s->setGrant("physical", true));
  EXPECT_EQ(hooks_.take(), Calls{"state"});  // the first state is always published
  write("app/desktop-grants.json", R"({"physical":{"choice":"on","at":"old"}})");
  // The file is written again, with its old "at" replaced, but the state equals the one last
  // published, so nothing is sent.
  ASSERT_TRUE(s->setGrant("physical", true));
  EXPECT_EQ(hooks_.take(), Calls{});
  EXPECT_EQ(read("app/desktop-grants.json").find("old"), std::string::npos);
}

// Only a state that differs from the last one published reaches OnState; the grants map counts
// entry by entry. SendState publishes whatever was sent before.
TEST_F(Svc, ChangedPublishesOnlyDifferences) {
  auto s = make();
  // The second activate leaves the state unchanged, so only one "state" is recorded.
  s->activate(false);
  s->activate(false);
  EXPECT_EQ(hooks_.take(), Calls{"state"});
  // Each toggle differs from the state published just before it, so both are published.
  s->setFailed(true);
  s->setFailed(false);
  EXPECT_EQ(hooks_.take(), (Calls{"state", "state"}));
  // A change of the physical grant alone shows only in the grants map.
  ASSERT_TRUE(s->setGrant("physical", false));
  EXPECT_EQ(hooks_.take(), (Calls{"killPhysical", "state"}));
  EXPECT_EQ(hooks_.states().back().grants.at("physical"), "off");
  ASSERT_TRUE(s->setGrant("physical", false));
  // Setting physical off again still runs killPhysical, but the state is unchanged.
  EXPECT_EQ(hooks_.take(), Calls{"killPhysical"});
  // sendState publishes even when nothing changed.
  s->sendState();
  s->sendState();
  EXPECT_EQ(hooks_.take(), (Calls{"state", "state"}));
}

// With consent and an engine, announcing on Linux or Windows adds "granted" after the state. On
// macOS no state is published; the macPermissions step gets the announce flag instead.
TEST_F(Svc, Activate) {
  struct Case {
    std::string name;
    Os os;
    bool available, allowed, announce;
    Calls want;
  };
  const Case cases[] = {
      {"linux announces", Os::kLinux, true, true, true, {"state", "granted"}},
      {"windows announces", Os::kWindows, true, true, true, {"state", "granted"}},
      {"quiet at start", Os::kLinux, true, true, false, {"state"}},
      {"not allowed", Os::kLinux, true, false, true, {"state"}},
      {"no engine", Os::kWindows, false, true, true, {"state"}},
      {"macOS asks for permissions", Os::kDarwin, true, true, true, {"mac true"}},
  };
  for (const auto& c : cases) {
    // Removing the folder keeps one case's consent from leaking into the next.
    std::filesystem::remove_all(path("app"));
    if (c.allowed) {
      ASSERT_TRUE(saveConsent(path("app"), "allowed", "", false));
    }
    auto s = make(c.os, c.available);
    Calls mac;
    // Set after make, so it replaces any macPermissions step already in place; mac is captured by
    // reference and read below.
    s->steps.macPermissions = [&](bool announce) {
      mac.push_back(announce ? "mac true" : "mac false");
    };
    s->activate(c.announce);
    Calls got = hooks_.take();
    got.insert(got.end(), mac.begin(), mac.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Svc, ReloadNoticesGrantsTurnedOffElsewhere) {
  auto s = make();
  // Publishes the starting state, so later reloads publish only differences from it.
  s->sendState();
  hooks_.take();
  // Unchanged file: nothing at all.
  s->reloadGrants();
  EXPECT_EQ(hooks_.take(), Calls{});

  // saveGrant changes the file without the service knowing, as another process would.
  ASSERT_TRUE(saveGrant(path("app"), "terminal", false));
  s->reloadGrants();
  EXPECT_EQ(hooks_.take(), (Calls{"terminalOff", "state"}));
  EXPECT_FALSE(s->terminalOn());

  // physical goes from absent (on) to off; terminal stays off and is not stopped again.
  ASSERT_TRUE(saveGrant(path("app"), "physical", false));
  s->reloadGrants();
  // Terminal stays off, so only the grant that newly turned off has its step run.
  EXPECT_EQ(hooks_.take(), (Calls{"killPhysical", "state"}));

  ASSERT_TRUE(saveGrant(path("app"), "terminal", true));
  // After close, reloadGrants does nothing, even though the file now turns the terminal back on.
  s->close();
  s->reloadGrants();
  EXPECT_EQ(hooks_.take(), Calls{});
  EXPECT_FALSE(s->terminalOn());
}

TEST_F(Svc, WatchGrantsPicksUpTerminalOffAndEndsWithItsContext) {
  auto s = make();
  const Context ctx = Context::background().withCancel();
  // watchGrants checks every 10ms; the join below returns only because watchGrants ends once ctx
  // is cancelled.
  std::jthread watcher([&] { s->watchGrants(ctx, 10ms); });
  ASSERT_TRUE(saveGrant(path("app"), "terminal", false));
  // Returns false if terminalOff does not come within 5 seconds.
  EXPECT_TRUE(hooks_.waitFor("terminalOff"));
  EXPECT_FALSE(s->terminalOn());
  ctx.cancel();
  watcher.join();
}

// States from many threads reach OnState one at a time, and the last one published is the
// service's state once they are done.
TEST_F(Svc, StatesArriveOneAtATime) {
  auto s = make();
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  State last;
  // Replacing onState means hooks_ records nothing in this test. inside counts callers currently
  // in the hook, and yield widens the window in which an overlap would show.
  s->onState = [&](const State& st) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    last = st;
    inside.fetch_sub(1);
  };
  {
    // The jthreads join when this block ends, so all 100 calls have finished before the checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Threads 0 and 2 toggle the physical and terminal grants, and threads 1 and 3 toggle
          // failure, 25 times each.
          if (t % 2 == 0) {
            ASSERT_TRUE(s->setGrant(t == 0 ? "physical" : "terminal", i % 2 == 0));
          } else {
            s->setFailed(i % 2 == 0);
          }
        }
      });
    }
  }
  EXPECT_FALSE(overlapped);
  // Requires State to compare with ==; the last state published must match the final state.
  EXPECT_EQ(last, s->state());
}

}  // namespace
}  // namespace qb::desktop
