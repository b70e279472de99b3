// The computer-control service's consent, grants and published state.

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
#include "desktop/service.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using Grants = std::map<std::string, std::string>;

// Everything the service hands to its hooks, in order.
class Hooked {
 public:
  void attach(Service& s) {
    s.OnState = [this](const State& st) { add("state", st); };
    s.OnGranted = [this] { add("granted"); };
    s.OnTerminalOff = [this] { add("terminalOff"); };
    s.steps.closeGuide = [this] { add("closeGuide"); };
    s.steps.stopEngine = [this] { add("stopEngine"); };
    s.steps.haltRecorder = [this] { add("haltRecorder"); };
    s.steps.killPhysical = [this] { add("killPhysical"); };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<State> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Waits up to a few seconds for a call named `what`.
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); });
  }

 private:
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
  std::unique_ptr<Service> make(Os os = Os::linux, bool available = true) {
    auto s = std::make_unique<Service>(Config{.OS = os, .Dir = path("app"), .Available = available});
    hooks.attach(*s);
    return s;
  }
  Hooked hooks;
};

using Calls = std::vector<std::string>;

TEST_F(Svc, StartsFromTheFiles) {
  ASSERT_TRUE(SaveConsent(path("app"), "allowed", "t", false));
  write("app/desktop-grants.json", R"({"terminal":{"choice":"off"},"camera":{"choice":"off"},"physical":{"choice":"yes"}})");
  auto s = make();
  EXPECT_TRUE(s->Allowed());
  EXPECT_EQ(s->Consent().At, "t");
  EXPECT_FALSE(s->TerminalOn());
  EXPECT_EQ(s->Grants(), (Grants{{"physical", "on"}, {"terminal", "off"}}));
  EXPECT_EQ(hooks.take(), Calls{});  // building publishes nothing
}

TEST_F(Svc, StateFollowsSystemAndEngine) {
  struct Case {
    std::string name;
    Os os;
    bool available, failed;
    std::string perm, engine;
    bool grants;
  };
  const Case cases[] = {
      {"no engine", Os::linux, false, false, "unknown", "missing", false},
      {"linux", Os::linux, true, false, "granted", "ready", true},
      {"windows failed", Os::windows, true, true, "granted", "failed", true},
      {"macOS keeps its own answers", Os::darwin, true, false, "unknown", "ready", true},
  };
  for (const auto& c : cases) {
    auto s = make(c.os, c.available);
    s->SetFailed(c.failed);
    const State st = s->State();
    EXPECT_FALSE(st.Allowed) << c.name;
    EXPECT_EQ(st.Perm, c.perm) << c.name;
    EXPECT_EQ(st.Screen, c.perm) << c.name;
    EXPECT_EQ(st.Engine, c.engine) << c.name;
    EXPECT_EQ(st.EngineVersion, "1.4.0") << c.name;
    EXPECT_EQ(st.Grants.empty(), !c.grants) << c.name;
    EXPECT_TRUE(st.Terminal) << c.name;
  }
}

TEST_F(Svc, StateJSONKeepsOrderAndOmitsEmpty) {
  State s;
  EXPECT_EQ(boost::json::serialize(toJSON(s)),
            R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"missing","terminal":false})");
  s = State{.Allowed = true, .Perm = "granted", .Screen = "granted", .Engine = "ready", .EngineVersion = "1.4.0",
            .Grants = {{"terminal", "off"}, {"physical", "on"}}, .Terminal = false};
  EXPECT_EQ(boost::json::serialize(toJSON(s)),
            R"({"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0",)"
            R"("grants":{"physical":"on","terminal":"off"},"terminal":false})");
}

TEST_F(Svc, WithdrawingStopsEverythingThatRuns) {
  auto s = make();
  ASSERT_TRUE(s->SetAllowed(true));
  EXPECT_EQ(hooks.take(), Calls{"state"});
  EXPECT_EQ(LoadConsent(path("app")).Choice, "allowed");
  const auto gen = s->Generation();

  ASSERT_TRUE(s->SetAllowed(false));
  EXPECT_EQ(hooks.take(), (Calls{"closeGuide", "stopEngine", "haltRecorder", "terminalOff", "state"}));
  EXPECT_EQ(LoadConsent(path("app")).Choice, "later");
  EXPECT_FALSE(LoadConsent(path("app")).At.empty());
  EXPECT_FALSE(s->Allowed());
  EXPECT_EQ(s->Generation(), gen + 1);  // an engine start in progress is thrown away
  EXPECT_FALSE(hooks.states().back().Allowed);
}

TEST_F(Svc, AWriteErrorChangesNothing) {
  write("app", "a file where the folder should be");
  auto s = make();
  EXPECT_FALSE(s->SetAllowed(true));
  EXPECT_FALSE(s->Allowed());
  EXPECT_FALSE(s->SetGrant("terminal", false));
  EXPECT_TRUE(s->TerminalOn());
  EXPECT_EQ(hooks.take(), Calls{});
}

TEST_F(Svc, SetGrant) {
  auto s = make();
  auto bad = s->SetGrant("camera", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown grant");

  ASSERT_TRUE(s->SetGrant("physical", false));
  EXPECT_EQ(hooks.take(), (Calls{"killPhysical", "state"}));
  ASSERT_TRUE(s->SetGrant("terminal", false));
  EXPECT_EQ(hooks.take(), (Calls{"terminalOff", "state"}));
  EXPECT_FALSE(s->TerminalOn());
  EXPECT_EQ(LoadGrants(path("app")), (Grants{{"physical", "off"}, {"terminal", "off"}}));
  ASSERT_TRUE(s->SetGrant("terminal", true));
  EXPECT_EQ(hooks.take(), Calls{"state"});
  EXPECT_TRUE(hooks.states().back().Terminal);
}

TEST_F(Svc, SameGrantRewritesTheFileButPublishesNothingNew) {
  auto s = make();
  ASSERT_TRUE(s->SetGrant("physical", true));
  EXPECT_EQ(hooks.take(), Calls{"state"});  // the first state is always published
  write("app/desktop-grants.json", R"({"physical":{"choice":"on","at":"old"}})");
  ASSERT_TRUE(s->SetGrant("physical", true));
  EXPECT_EQ(hooks.take(), Calls{});
  EXPECT_EQ(read("app/desktop-grants.json").find("old"), std::string::npos);
}

// Only a state that differs from the last one published reaches OnState; the grants map counts
// entry by entry. SendState publishes whatever was sent before.
TEST_F(Svc, ChangedPublishesOnlyDifferences) {
  auto s = make();
  s->Activate(false);
  s->Activate(false);
  EXPECT_EQ(hooks.take(), Calls{"state"});
  s->SetFailed(true);
  s->SetFailed(false);
  EXPECT_EQ(hooks.take(), (Calls{"state", "state"}));
  // A change of the physical grant alone shows only in the grants map.
  ASSERT_TRUE(s->SetGrant("physical", false));
  EXPECT_EQ(hooks.take(), (Calls{"killPhysical", "state"}));
  EXPECT_EQ(hooks.states().back().Grants.at("physical"), "off");
  ASSERT_TRUE(s->SetGrant("physical", false));
  EXPECT_EQ(hooks.take(), Calls{"killPhysical"});
  s->SendState();
  s->SendState();
  EXPECT_EQ(hooks.take(), (Calls{"state", "state"}));
}

TEST_F(Svc, Activate) {
  struct Case {
    std::string name;
    Os os;
    bool available, allowed, announce;
    Calls want;
  };
  const Case cases[] = {
      {"linux announces", Os::linux, true, true, true, {"state", "granted"}},
      {"windows announces", Os::windows, true, true, true, {"state", "granted"}},
      {"quiet at start", Os::linux, true, true, false, {"state"}},
      {"not allowed", Os::linux, true, false, true, {"state"}},
      {"no engine", Os::windows, false, true, true, {"state"}},
      {"macOS asks for permissions", Os::darwin, true, true, true, {"mac true"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("app"));
    if (c.allowed) {
      ASSERT_TRUE(SaveConsent(path("app"), "allowed", "", false));
    }
    auto s = make(c.os, c.available);
    Calls mac;
    s->steps.macPermissions = [&](bool announce) { mac.push_back(announce ? "mac true" : "mac false"); };
    s->Activate(c.announce);
    Calls got = hooks.take();
    got.insert(got.end(), mac.begin(), mac.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Svc, ReloadNoticesGrantsTurnedOffElsewhere) {
  auto s = make();
  s->SendState();
  hooks.take();
  // Unchanged file: nothing at all.
  s->ReloadGrants();
  EXPECT_EQ(hooks.take(), Calls{});

  ASSERT_TRUE(SaveGrant(path("app"), "terminal", false));
  s->ReloadGrants();
  EXPECT_EQ(hooks.take(), (Calls{"terminalOff", "state"}));
  EXPECT_FALSE(s->TerminalOn());

  // physical goes from absent (on) to off; terminal stays off and is not stopped again.
  ASSERT_TRUE(SaveGrant(path("app"), "physical", false));
  s->ReloadGrants();
  EXPECT_EQ(hooks.take(), (Calls{"killPhysical", "state"}));

  ASSERT_TRUE(SaveGrant(path("app"), "terminal", true));
  s->Close();
  s->ReloadGrants();
  EXPECT_EQ(hooks.take(), Calls{});
  EXPECT_FALSE(s->TerminalOn());
}

TEST_F(Svc, WatchGrantsPicksUpTerminalOffAndEndsWithItsContext) {
  auto s = make();
  const Context ctx = Context::background().with_cancel();
  std::jthread watcher([&] { s->WatchGrants(ctx, 10ms); });
  ASSERT_TRUE(SaveGrant(path("app"), "terminal", false));
  EXPECT_TRUE(hooks.waitFor("terminalOff"));
  EXPECT_FALSE(s->TerminalOn());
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
  s->OnState = [&](const State& st) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    last = st;
    inside.fetch_sub(1);
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          if (t % 2 == 0) {
            ASSERT_TRUE(s->SetGrant(t == 0 ? "physical" : "terminal", i % 2 == 0));
          } else {
            s->SetFailed(i % 2 == 0);
          }
        }
      });
    }
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(last, s->State());
}

}  // namespace
}  // namespace qb::desktop
