// Registration on each system through a recording stand-in for the system programs: which
// programs run with which arguments, in what order, and what is left on disk afterwards.

#include "schedule/scheduler.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/sandbox.hpp"

namespace qb {
namespace {

using Call = std::vector<std::string>;
using Calls = std::vector<Call>;
using std::chrono::milliseconds;

// Builds schedulers wired to this fixture: the environment lookup reads env_, the program runner
// appends each call to calls_ and replies through answer_, and sleep appends to sleeps_ instead of
// pausing. make() never clears any of these, so tests that loop or call make() more than once
// clear calls_ and sleeps_ themselves.
class Registration : public test::Sandbox {
 protected:
  // Names missing from env_ read as an empty string. The returned scheduler keeps lambdas that
  // capture this, so it must not outlive the fixture.
  schedule::Scheduler make(Os os) {
    auto s = schedule::newScheduler(os, path("home"), [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    });
    s.exec = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      // The program goes first, so a recorded call compares as one vector, e.g. {"systemctl",
      // "--user", "daemon-reload"} for program "systemctl" with two arguments.
      Call call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls_.push_back(call);
      // With no answer_ set, every program succeeds.
      return answer_ ? answer_(call) : Status{};
    };
    // Recording instead of sleeping keeps retry tests instant and lets them compare the exact
    // pauses.
    s.sleep = [this](milliseconds d) { sleeps_.push_back(d); };
    return s;
  }

  // Keeps only the permission, setuid, setgid and sticky bits. EXPECT rather than ASSERT lets the
  // caller go on; a failed stat leaves the zeroed struct, so the mode reads 0 and the caller's own
  // comparison fails as well.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Read only through the lookup lambda, so an entry counts if it is present at the moment the
  // scheduler asks for it.
  std::map<std::string, std::string> env_;
  // Decides the Status of each recorded call; null means success.
  std::function<Status(const Call&)> answer_;
  Calls calls_;
  std::vector<milliseconds> sleeps_;
};

// Fails with text when any element of the call, the program included, equals word. The case tables
// pass "" to mean no failure, which matches none of the calls these tests make, since none of them
// has an empty element.
Status failWhen(const Call& call, std::string_view word, std::string text) {
  for (const auto& a : call)
    if (a == word) return fail(std::move(text));
  return {};
}

// --- Linux ---------------------------------------------------------------------------------

const Call kReload = {"systemctl", "--user", "daemon-reload"};
const Call kEnableNow = {"systemctl", "--user", "enable", "--now", "quorbel-app.service"};

// "reload fails" expects enable never to run, while "enable fails" expects both calls; in both
// failing cases the written unit must be gone again and the runner's text returned unchanged.
TEST_F(Registration, LinuxEnableWritesTheUnitAndUndoesAFailedLoad) {
  struct Case {
    const char* name;
    const char* failing;  // the systemctl word that fails; empty: none
    Calls calls;
    bool unitStays;
  };
  const Case cases[] = {
      {"both succeed", "", {kReload, kEnableNow}, true},
      {"reload fails", "daemon-reload", {kReload}, false},
      {"enable fails", "enable", {kReload, kEnableNow}, false},
  };
  // With XDG_CONFIG_HOME set, the unit lands under config/ rather than under home/.config/ as in
  // the next test.
  env_["XDG_CONFIG_HOME"] = path("config");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Captures c by reference; the lambda is replaced on each pass before make() runs, so it never
    // reads a finished case.
    answer_ = [&](const Call& call) { return failWhen(call, c.failing, "nope"); };
    auto s = make(Os::kLinux);
    ASSERT_EQ(s.unitPath(), path("config/systemd/user/quorbel-app.service"));
    auto r = s.appEnable("/opt/q/quorbel-app", path("app"));
    EXPECT_EQ(calls_, c.calls);
    // Success and the unit staying on disk go together: any failure must undo the write.
    EXPECT_EQ(r.has_value(), c.unitStays);
    if (!r) {
      EXPECT_EQ(r.error().text(), "nope");
    }
    EXPECT_EQ(s.appEnabled(), c.unitStays);
    if (c.unitStays) {
      EXPECT_EQ(read("config/systemd/user/quorbel-app.service"),
                schedule::unitText("/opt/q/quorbel-app"));
      // The unit file is expected to be owner-writable and readable by all, 0644.
      EXPECT_EQ(modeOf(s.unitPath()), 0644u);
    }
  }
}

TEST_F(Registration, LinuxUnitGoesUnderHomeConfigWithoutXdg) {
  EXPECT_EQ(make(Os::kLinux).unitPath(), path("home/.config/systemd/user/quorbel-app.service"));
}

// Disable runs disable --now and then daemon-reload, and neither its result nor the removal of the
// unit may depend on whether systemctl succeeds.
TEST_F(Registration, LinuxDisableRemovesTheUnitWhateverSystemctlSays) {
  for (const bool systemctlFails : {false, true}) {
    SCOPED_TRACE(systemctlFails);
    calls_.clear();
    answer_ = nullptr;
    auto s = make(Os::kLinux);
    // answer_ is null here, so enabling succeeds and writes the unit that disable then removes.
    ASSERT_TRUE(s.appEnable("/opt/q/quorbel-app", path("app")));
    // Cleared again so that only the calls made by appDisable are compared.
    calls_.clear();
    if (systemctlFails) answer_ = [](const Call&) -> Status { return fail("down"); };
    EXPECT_TRUE(s.appDisable());
    EXPECT_EQ(calls_,
              (Calls{{"systemctl", "--user", "disable", "--now", "quorbel-app.service"}, kReload}));
    EXPECT_FALSE(s.appEnabled());
  }
  // Nothing registered: still no failure to report.
  EXPECT_TRUE(make(Os::kLinux).appDisable());
}

// Without XDG_CONFIG_HOME the unit path is under home/.config; the folder planted there makes
// removal fail, and the error is expected to name the unit file.
TEST_F(Registration, LinuxDisableReportsAUnitThatCannotBeRemoved) {
  auto s = make(Os::kLinux);
  // A non-empty folder where the unit file belongs cannot be removed.
  write("home/.config/systemd/user/quorbel-app.service/x", "");
  auto r = s.appDisable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("quorbel-app.service"), std::string::npos) << r.error().text();
}

// Registering needs systemd as the init system and the user's manager listening; containers,
// WSL and systems without systemd have neither.
TEST_F(Registration, LinuxCanRegisterOnlyWhereAUserManagerListens) {
  auto s = make(Os::kLinux);
  // root moves the place where the systemd marker folder is looked for, here
  // root/run/systemd/system.
  s.root = path("root");
  env_["XDG_RUNTIME_DIR"] = path("runtime");
  EXPECT_FALSE(s.canRegister()) << "no systemd";
  std::filesystem::create_directories(path("root/run/systemd/system"));
  EXPECT_FALSE(s.canRegister()) << "no user manager";
  write("runtime/systemd/private", "");
  EXPECT_FALSE(s.canRegister()) << "a plain file is not the manager's socket";
  std::filesystem::remove(path("runtime/systemd/private"));

  // Binding an AF_UNIX socket creates a socket node at the path; listen is never called, so
  // canRegister is expected to accept a socket-type file there while rejecting a plain file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = path("runtime/systemd/private");
  // sun_path must hold the path plus a terminating NUL; addr was zero-filled and copy() writes no
  // NUL, so this length check is what keeps the path terminated.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(s.canRegister());
  ::close(fd);

  // The other systems have no such check and report true here.
  EXPECT_TRUE(make(Os::kDarwin).canRegister());
  EXPECT_TRUE(make(Os::kWindows).canRegister());
}

// Each system's stop is a single program call, and a failed call's text comes back as the error;
// SystemRoot set to D:\Win moves schtasks.exe, and uid 501 selects the gui/501 domain for
// launchctl.
TEST_F(Registration, StopRunsEachSystemsStop) {
  env_["SystemRoot"] = "D:\\Win";
  struct Case {
    Os os;
    Call call;
  };
  const Case cases[] = {
      {Os::kLinux, {"systemctl", "--user", "stop", "quorbel-app.service"}},
      {Os::kDarwin, {"/bin/launchctl", "bootout", "gui/501/com.quorbel.app"}},
      {Os::kWindows, {"D:\\Win\\System32\\schtasks.exe", "/End", "/TN", "Quorbel App"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::osName(c.os));
    calls_.clear();
    answer_ = [](const Call&) -> Status { return fail("not running"); };
    auto s = make(c.os);
    s.uid = 501;
    // Linux stops only a service whose unit file exists, so one is planted first.
    if (c.os == Os::kLinux) write("home/.config/systemd/user/quorbel-app.service", "[Unit]\n");
    auto r = s.appStop();
    EXPECT_EQ(calls_, Calls{c.call});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not running");
  }
  // A service of that name without our unit file is not ours: it is neither stopped nor
  // disabled.
  std::filesystem::remove(path("home/.config/systemd/user/quorbel-app.service"));
  // With the unit file gone, neither stop nor disable runs anything, and both report success.
  calls_.clear();
  EXPECT_TRUE(make(Os::kLinux).appStop());
  EXPECT_TRUE(make(Os::kLinux).appDisable());
  EXPECT_TRUE(calls_.empty());
}

// --- macOS ---------------------------------------------------------------------------------

TEST_F(Registration, MacBootstrapRetriesWithGrowingPausesThenGivesUp) {
  const Call bootout = {"/bin/launchctl", "bootout", "gui/501/com.quorbel.app"};
  const Call bootstrap = {"/bin/launchctl", "bootstrap", "gui/501",
                          path("home/Library/LaunchAgents/com.quorbel.app.plist")};
  struct Case {
    int failures;  // bootstrap attempts that fail before one succeeds
    Calls calls;
    std::vector<milliseconds> sleeps;
    bool ok;
  };
  // Pauses start at 500 ms and double, with at most three bootstrap attempts and no pause after
  // the last one: three failures give three attempts, two pauses and the third attempt's text as
  // the error.
  const Case cases[] = {
      {0, {bootout, bootstrap}, {}, true},
      {1, {bootout, bootstrap, bootstrap}, {milliseconds(500)}, true},
      {2,
       {bootout, bootstrap, bootstrap, bootstrap},
       {milliseconds(500), milliseconds(1000)},
       true},
      {3,
       {bootout, bootstrap, bootstrap, bootstrap},
       {milliseconds(500), milliseconds(1000)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    calls_.clear();
    sleeps_.clear();
    int attempts = 0;
    // A bootout failure (nothing loaded) must not stop the registration.
    answer_ = [&](const Call& call) -> Status {
      // call[0] is the program, so call[1] is the launchctl subcommand.
      if (call[1] == "bootout") return fail("no such service");
      ++attempts;
      if (attempts <= c.failures) return fail("attempt " + std::to_string(attempts));
      return {};
    };
    auto s = make(Os::kDarwin);
    s.uid = 501;
    auto r = s.appEnable("/Applications/Quorbel.app/quorbel-app", path("app"));
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(s.appEnabled(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text(), "attempt 3");
    }
    if (c.ok) {
      EXPECT_EQ(read("home/Library/LaunchAgents/com.quorbel.app.plist"),
                schedule::agentPlist("/Applications/Quorbel.app/quorbel-app", path("app")));
      EXPECT_EQ(modeOf(s.agentPath()), 0644u);
    }
    // Disabling removes the agent, so the next case starts with none.
    ASSERT_TRUE(s.appDisable());
  }
}

// Disable runs only bootout, ignores its "not loaded" failure and removes the agent file; a second
// disable with nothing left still succeeds.
TEST_F(Registration, MacDisableBootsOutAndRemovesTheAgent) {
  answer_ = [](const Call& call) { return failWhen(call, "bootout", "not loaded"); };
  auto s = make(Os::kDarwin);
  s.uid = 501;
  ASSERT_TRUE(s.appEnable("/x/quorbel-app", path("app")));
  calls_.clear();
  EXPECT_TRUE(s.appDisable());
  EXPECT_EQ(calls_, (Calls{{"/bin/launchctl", "bootout", "gui/501/com.quorbel.app"}}));
  EXPECT_FALSE(s.appEnabled());
  EXPECT_TRUE(s.appDisable());  // already gone
}

// --- Windows -------------------------------------------------------------------------------

class WindowsRegistration : public Registration {
 protected:
  // USERDOMAIN and USERNAME make the task's user OFFICE\kim, which the expected task XML embeds.
  void SetUp() override {
    Registration::SetUp();
    env_["USERDOMAIN"] = "OFFICE";
    env_["USERNAME"] = "kim";
  }
  // Builds an expected schtasks call, e.g. task({"/Create", "/F"}, {"/XML", f}) gives schtasks.exe
  // /Create /F /TN "Quorbel App" /XML f. The program path assumes SystemRoot is unset, which gives
  // the C:\Windows default checked in SchtasksFollowsSystemRoot.
  Call task(std::initializer_list<std::string> before,
            std::initializer_list<std::string> after = {}) {
    Call c{"C:\\Windows\\System32\\schtasks.exe"};
    c.insert(c.end(), before);
    c.insert(c.end(), {"/TN", "Quorbel App"});
    c.insert(c.end(), after);
    return c;
  }
  std::string taskFile() const { return path("app/task.xml"); }
};

// The task document goes into the app folder, is passed to /Create, and must be gone afterwards
// whether Create or Run failed; a failed Create skips Run.
TEST_F(WindowsRegistration, EnableCreatesThenRunsAndLeavesNoDocument) {
  struct Case {
    const char* name;
    const char* failing;  // the schtasks verb that fails; empty: none
    size_t calls;         // how many of Create, Run ran
  };
  const Case cases[] = {
      {"success", "", 2}, {"create fails", "/Create", 1}, {"run fails", "/Run", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    std::string seen;
    answer_ = [&](const Call& call) -> Status {
      if (call[1] == "/Create") {
        // The document is there while Task Scheduler reads it.
        seen = read("app/task.xml");
        struct stat st {};
        EXPECT_EQ(::stat(taskFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
      }
      return failWhen(call, c.failing, "ERROR: denied");
    };
    auto s = make(Os::kWindows);
    auto r = s.appEnable("C:\\Program Files\\Q\\quorbel-app.exe", path("app"));
    const Calls want = {task({"/Create", "/F"}, {"/XML", taskFile()}), task({"/Run"})};
    // Compares against the first c.calls expected calls; the cast gives the iterator arithmetic a
    // signed count.
    EXPECT_EQ(calls_, Calls(want.begin(), want.begin() + static_cast<long>(c.calls)));
    EXPECT_EQ(r.has_value(), *c.failing == '\0');
    if (!r) {
      EXPECT_EQ(r.error().text(), "ERROR: denied");
    }
    // Create runs in every case, so seen always holds the document: the task XML for user
    // OFFICE\kim, encoded as UTF-16LE with a byte order mark.
    EXPECT_EQ(seen, schedule::utf16leWithBom(
                        schedule::taskXml("C:\\Program Files\\Q\\quorbel-app.exe", "OFFICE\\kim")));
    EXPECT_FALSE(exists("app/task.xml"));
  }
  // The app folder created for the document is expected at 0755.
  EXPECT_EQ(modeOf(path("app")), 0755u);
}

TEST_F(WindowsRegistration, AFailedWriteRunsNothing) {
  // A plain file named app blocks creating the folder, so the document cannot be written and no
  // schtasks call may follow.
  write("app", "a file where the folder belongs");
  auto r = make(Os::kWindows).appEnable("C:\\q.exe", path("app"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WindowsRegistration, RegisteringTwiceReplacesTheTask) {
  // Task Scheduler refuses to create an existing task unless told to replace it.
  std::set<std::string> tasks;
  // Refuses a second /Create of an existing task without /F, as Task Scheduler does; both enables
  // succeed only if the scheduler passes /F.
  answer_ = [&](const Call& call) -> Status {
    if (call[1] == "/Create") {
      const bool replace = std::find(call.begin(), call.end(), "/F") != call.end();
      if (tasks.contains("Quorbel App") && !replace) return fail("ERROR: exists");
      tasks.insert("Quorbel App");
    }
    return {};
  };
  auto s = make(Os::kWindows);
  EXPECT_TRUE(s.appEnable("C:\\q.exe", path("app")));
  EXPECT_TRUE(s.appEnable("C:\\q.exe", path("app")));
  // Two rounds of /Create and /Run.
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(WindowsRegistration, DisableDeletesOnlyAnExistingTask) {
  // appEnabled runs /Query. Disable queries again, deletes with /F only when the query succeeds,
  // and reports success either way.
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    calls_.clear();
    answer_ = [&](const Call& call) -> Status {
      if (call[1] == "/Query" && !registered) return fail("ERROR: not found");
      return {};
    };
    auto s = make(Os::kWindows);
    EXPECT_EQ(s.appEnabled(), registered);
    calls_.clear();
    EXPECT_TRUE(s.appDisable());
    Calls want = {task({"/Query"})};
    if (registered) want.push_back(task({"/Delete", "/F"}));
    EXPECT_EQ(calls_, want);
  }
}

TEST_F(WindowsRegistration, SchtasksFollowsSystemRoot) {
  // With SystemRoot unset, the path falls back to C:\Windows.
  EXPECT_EQ(make(Os::kWindows).schtasks(), "C:\\Windows\\System32\\schtasks.exe");
  env_["SystemRoot"] = "E:\\WINNT";
  EXPECT_EQ(make(Os::kWindows).schtasks(), "E:\\WINNT\\System32\\schtasks.exe");
}

// --- Who the registration is for -------------------------------------------------------------

TEST_F(Registration, UserAndIdAreReadOnce) {
  struct Case {
    const char* domain;
    const char* computer;
    const char* name;
    const char* want;
  };
  // On Windows an empty USERDOMAIN falls back to COMPUTERNAME, an empty USERNAME gives an empty
  // user whatever the domain, and uid stays -1.
  const Case cases[] = {
      {"OFFICE", "PC1", "kim", "OFFICE\\kim"},
      {"", "PC1", "kim", "PC1\\kim"},
      {"OFFICE", "PC1", "", ""},
  };
  for (const auto& c : cases) {
    // Replaces the whole environment so no entry from an earlier case leaks into the next.
    env_ = {{"USERDOMAIN", c.domain}, {"COMPUTERNAME", c.computer}, {"USERNAME", c.name}};
    auto s = make(Os::kWindows);
    EXPECT_EQ(s.user, c.want);
    EXPECT_EQ(s.uid, -1);
  }

  // On Linux and macOS the user is the passwd name of the real uid and USERNAME is ignored, as the
  // second make() with a different USERNAME shows.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const Os os : {Os::kLinux, Os::kDarwin}) {
    auto s = make(os);
    EXPECT_EQ(s.uid, static_cast<int>(::getuid()));
    EXPECT_EQ(s.user, pw->pw_name);
    env_["USERNAME"] = "someone-else";
    EXPECT_EQ(make(os).user, pw->pw_name);
  }
}

TEST_F(Registration, WithoutARunnerEveryStepFailsInsteadOfCrashing) {
  // No environment lookup is given and exec is never assigned. now and sleep still get defaults,
  // each step that must run a program fails instead of crashing, and disable still reports success
  // for the planted unit, as it does whenever systemctl fails.
  auto s = schedule::newScheduler(Os::kLinux, path("home"), nullptr);
  EXPECT_TRUE(s.now);
  EXPECT_TRUE(s.sleep);
  EXPECT_FALSE(s.appEnable("/x/quorbel-app", path("app")));
  EXPECT_FALSE(s.appEnabled());
  write("home/.config/systemd/user/quorbel-app.service", "[Unit]\n");
  EXPECT_FALSE(s.appStop());
  EXPECT_TRUE(s.appDisable());
}

}  // namespace
}  // namespace qb
