// Terminal commands and the person's commands through the whole app: `terminal_call` over the
// real link, `terminal off` from a terminal stopping what runs, and the `status`, `allow` and
// `deny` commands seeing the computer control this build carries.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "app/desktop/app_desktop_e2e.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class TerminalEndToEnd : public test::DesktopWithService {
 protected:
  // Builds a run request whose cwd defaults to the test's home folder; keys in `extra` overwrite
  // the defaults, so the t2 call below replaces cwd with "home/sub dir". When the answer is not a
  // JSON object it records a failure and returns an empty object.
  json::object run(const std::string& id, const std::string& command, json::object extra = {}) {
    json::object args{{"action", "run"}, {"command", command}, {"cwd", path("home")}};
    for (auto& kv : extra) args[kv.key()] = kv.value();
    json::value got = terminalCall(id, args);
    EXPECT_TRUE(got.is_object()) << id;
    return got.is_object() ? got.as_object() : json::object();
  }
  // Fails the test unless the answer has ok set to true, then returns its data object, or an empty
  // object when the answer carries no data.
  static json::object data(const json::object& r) {
    EXPECT_EQ(r.at("ok"), json::value(true)) << json::serialize(r);
    return r.contains("data") ? r.at("data").as_object() : json::object();
  }
};

TEST_F(TerminalEndToEnd, CommandsRunAndTerminalOffStopsThem) {
  script(json::object());
  // The person's own answers, typed in a terminal before the app runs.
  const std::string allowed = cli("allow", true);
  EXPECT_NE(allowed.find(texts::t("en", "desktopAllowed", shownCommand("deny"))), std::string::npos)
      << allowed;
  // The app has not started yet, so the answer also says nothing is running; the second test
  // checks this text is absent once the app runs.
  EXPECT_NE(allowed.find(texts::t("en", "desktopNotRunning")), std::string::npos) << allowed;
  const std::string on = cli("terminal on", true);
  EXPECT_NE(on.find(texts::t("en", "terminalOn", shownCommand("terminal off"))), std::string::npos)
      << on;
  // Writing a file creates the folder with a space in its name, which t2 then uses as its cwd.
  write("home/sub dir/.keep", "");
  startDesktopApp();

  // Stdout and stderr come back in one output, in the order written, so "hi" then "err"; the exit
  // code 3 is reported while ok stays true.
  const json::object first = data(run("t1", "echo hi; echo err >&2; exit 3"));
  EXPECT_EQ(first.at("exit_code"), json::value(3));
  EXPECT_EQ(first.at("output"), json::value("hi\nerr\n"));
  EXPECT_EQ(first.at("cwd"), json::value(path("home")));
  EXPECT_EQ(first.at("timed_out"), json::value(false));
  // The success reply on the wire has exactly these keys in this order; compare b4, where error
  // and message replace data.
  EXPECT_EQ(rawKeys("terminal_result", "t1"), (std::vector<std::string>{"t", "id", "ok", "data"}));

  const json::object there = data(run("t2", "pwd", {{"cwd", path("home/sub dir")}}));
  EXPECT_EQ(there.at("output"), json::value(path("home/sub dir") + "\n"));
  EXPECT_EQ(there.at("cwd"), json::value(path("home/sub dir")));

  // Nothing of the app or its engine reaches a command.
  const std::string env(data(run("t3", "env")).at("output").as_string());
  // Requiring PATH shows the command got a real environment, so the checks below cannot pass just
  // because env printed nothing.
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  for (const std::string& secret :
       {std::string("QUORBEL_"), std::string("AGENT_DESKTOP_"), token()})
    EXPECT_EQ(env.find(secret), std::string::npos) << secret << "\n" << env;

  // A background job: started, read while it runs, stopped; then it is known no more.
  const json::object started =
      data(run("b1", "echo started; exec sleep 300", {{"background", true}}));
  // A background run answers at once with a job id and running true instead of waiting for the
  // command to end.
  ASSERT_TRUE(started.contains("job")) << json::serialize(started);
  const std::string job(started.at("job").as_string());
  EXPECT_EQ(started.at("running"), json::value(true));
  json::object readBack;
  // Reads are retried because the echo may not have reached the job's output yet; `exec sleep`
  // keeps the job alive, so running is still true afterwards.
  ASSERT_TRUE(test::eventually(
      [&] {
        readBack = data(terminalCall("b2", {{"action", "read"}, {"job", job}}).as_object());
        return readBack.at("output") == json::value("started\n");
      },
      10s))
      << json::serialize(readBack);
  EXPECT_EQ(readBack.at("running"), json::value(true));
  const json::object stopped =
      data(terminalCall("b3", {{"action", "stop"}, {"job", job}}).as_object());
  EXPECT_EQ(stopped.at("running"), json::value(false)) << json::serialize(stopped);
  // An unknown job id gives a fixed no_job error, compared as a whole object.
  const json::value none = terminalCall("b4", {{"action", "read"}, {"job", "j_nope"}});
  EXPECT_EQ(
      none,
      json::parse(R"({"ok":false,"error":"no_job","message":"no job j_nope on this computer"})"));
  EXPECT_EQ(rawKeys("terminal_result", "b4"),
            (std::vector<std::string>{"t", "id", "ok", "error", "message"}));

  // `terminal off` from a terminal stops a running command within seconds; later calls are
  // refused.
  terminalCall(
      "long",
      {{"action", "run"}, {"command", "touch running; exec sleep 300"}, {"cwd", path("home")}}, 0);
  // Waiting for the touched file ensures the long command is really running before terminal off is
  // typed.
  ASSERT_TRUE(test::eventually([&] { return exists("home/running"); }, 10s));
  // Timed from before the cli call, so the 10 s bound covers both switching off and the stop of
  // the running command.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string off = cli("terminal off");
  EXPECT_NE(off.find(texts::t("en", "terminalOff", shownCommand("terminal on"))), std::string::npos)
      << off;
  // The service waits up to 15 s for the long call's result; the 10 s check below is what enforces
  // the speed.
  auto [status, got] =
      service_.get("/control/results?t=terminal_result&id=long&min=1&waitMs=15000");
  ASSERT_EQ(status, 200) << json::serialize(got);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  const json::value& ended = got.at("results").at(0).at("result");
  EXPECT_EQ(ended.at("ok"), json::value(true)) << json::serialize(ended);
  // A nonzero exit code shows the sleep was cut short rather than finishing.
  EXPECT_NE(ended.at("data").at("exit_code"), json::value(0)) << json::serialize(ended);
  // The app notices the switch on its own poll.
  json::value refused;
  // Retried because early calls may still run until the app's poll sees the switch; the first
  // refusal ends the loop.
  ASSERT_TRUE(test::eventually(
      [&] {
        refused = terminalCall("after",
                               {{"action", "run"}, {"command", "echo no"}, {"cwd", path("home")}});
        return refused.is_object() && refused.at("ok") == json::value(false);
      },
      10s))
      << json::serialize(refused);
  EXPECT_EQ(
      refused,
      json::parse(
          R"({"ok":false,"error":"off","message":"terminal commands are turned off on this computer"})"));

  // The app token is in no log the app keeps.
  for (const char* log : {"/update.log", "/desktop-calls.log"})
    EXPECT_EQ(read(std::string(kAppDir) + log).find(token()), std::string::npos) << log;
  expectNoFaults();
}

TEST_F(TerminalEndToEnd, StatusAllowAndDenySeeComputerControl) {
  const auto desktopLine = [](const std::string& state) {
    return texts::t("en", "statusDesktop", state);
  };
  const std::string off = desktopLine(texts::t("en", "desktopStateOff", shownCommand("allow")));
  // Without an engine there is nothing to turn on.
  EXPECT_NE(cli("status", false, false).find(desktopLine(texts::t("en", "desktopStateNone"))),
            std::string::npos);
  EXPECT_NE(cli("allow", true, false).find(texts::t("en", "desktopUnavailable")),
            std::string::npos);

  script(json::object());
  startDesktopApp();
  // With the app running and nothing allowed, status shows the off state, naming the allow
  // command.
  EXPECT_NE(cli("status").find(off), std::string::npos) << cli("status");
  // Typed by a program, not a person: refused, and nothing changes.
  const std::string noTty = cli("allow");
  EXPECT_NE(noTty.find(texts::t("en", "desktopAllowNeedsTTY", shownCommand("allow"))),
            std::string::npos)
      << noTty;
  // While not allowed, desktop calls are refused with not_allowed.
  json::value got = desktopCall("d0", "desktop_list_apps", json::object());
  EXPECT_EQ(got.at("error"), json::value("not_allowed")) << json::serialize(got);

  const std::string allowed = cli("allow", true);
  EXPECT_NE(allowed.find(texts::t("en", "desktopAllowed", shownCommand("deny"))), std::string::npos)
      << allowed;
  // Now that the app runs, the not-running notice from the first test no longer appears.
  EXPECT_EQ(allowed.find(texts::t("en", "desktopNotRunning")), std::string::npos) << allowed;
  EXPECT_NE(cli("status").find(desktopLine(texts::t("en", "desktopStateOn"))), std::string::npos);
  // The running app takes the answer over on its own.
  int n = 0;
  // The counter gives each retry a new id (d1, d2, ...), and it carries on into the deny loop
  // below so no id is reused.
  ASSERT_TRUE(test::eventually(
      [&] {
        got = desktopCall("d" + std::to_string(++n), "desktop_list_apps", json::object());
        return got.is_object() && got.at("ok") == json::value(true);
      },
      10s))
      << json::serialize(got);

  const std::string denied = cli("deny");
  EXPECT_NE(denied.find(texts::t("en", "desktopDenied", shownCommand("allow"))), std::string::npos)
      << denied;
  EXPECT_NE(cli("status").find(off), std::string::npos);
  // After deny, calls keep succeeding until the app picks up the change, so this waits for the
  // first not_allowed.
  ASSERT_TRUE(test::eventually(
      [&] {
        got = desktopCall("d" + std::to_string(++n), "desktop_list_apps", json::object());
        return got.is_object() && got.at("error") == json::value("not_allowed");
      },
      10s))
      << json::serialize(got);
  expectNoFaults();
}

}  // namespace
}  // namespace qb
