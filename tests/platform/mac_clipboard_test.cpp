// The macOS clipboard against a stand-in for `osascript`: which files it hands the scripts, with
// what modes, what it leaves behind, and how it reads the scripts' answers.

#include "platform/mac_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "../support/sandbox.hpp"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One script run as the runner saw it.
struct ScriptRun {
  // The runner's arguments. The tests read args[4] as the path of the file handed to the script.
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{};
  // The file named after the script, as it was while the script ran.
  bool fileExisted = false;
  unsigned fileMode = 0;
  unsigned dirMode = 0;
  std::string fileText;
};

class MacClipboardTest : public test::Sandbox {
 protected:
  std::string dir() const { return path("app"); }

  // Answers the runs in order with `answers` (the last one repeating).
  MacClipboard clip(std::deque<Result<std::string>> answers) {
    // Every MacClipboard built here shares these answers and appends to runs_, so tests that build
    // several of them clear runs_ first.
    answers_ = std::move(answers);
    return MacClipboard(dir(),
                        [this](const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) -> Result<std::string> {
                          ScriptRun r{.args = args, .timeout = timeout};
                          // A fifth argument is the file handed to the script. Its existence,
                          // permission bits and contents, and the folder's bits, are captured here
                          // while the clipboard code is still waiting on the runner, so they show
                          // the file as the script would find it.
                          if (args.size() > 4) {
                            struct stat st {};
                            r.fileExisted = ::stat(args[4].c_str(), &st) == 0;
                            r.fileMode = st.st_mode & 0777;
                            std::ifstream in(args[4], std::ios::binary);
                            r.fileText.assign(std::istreambuf_iterator<char>(in), {});
                            if (::stat(dir().c_str(), &st) == 0) r.dirMode = st.st_mode & 0777;
                          }
                          runs_.push_back(std::move(r));
                          // The front answer is copied and removed only while others follow it, so
                          // the last answer repeats for any further runs.
                          Result<std::string> a = answers_.front();
                          if (answers_.size() > 1) answers_.pop_front();
                          return a;
                        });
  }

  // The names of the files left in the app folder.
  std::vector<std::string> leftOver() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form yields no entries for a missing folder instead of throwing.
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename());
    return out;
  }

  std::deque<Result<std::string>> answers_;
  std::vector<ScriptRun> runs_;
};

// True only when at least one character lies between the prefix and the suffix.
bool named(const std::string& path, std::string_view prefix, std::string_view suffix) {
  const std::string name = fs::path(path).filename();
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

TEST_F(MacClipboardTest, SaveHandsTheScriptAnOwnerOnlyFileAndDiscardDeletesIt) {
  MacClipboard c = clip({std::string("saved\n")});
  auto saved = c.save();
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(runs_.size(), 1u);
  const ScriptRun& r = runs_[0];
  ASSERT_EQ(r.args.size(), 5u);
  // The three leading arguments select JavaScript and an inline script. The file path comes at
  // args[4].
  EXPECT_EQ((std::vector<std::string>{r.args[0], r.args[1], r.args[2]}),
            (std::vector<std::string>{"-l", "JavaScript", "-e"}));
  EXPECT_EQ(r.timeout, 10s);
  EXPECT_EQ(fs::path(r.args[4]).parent_path(), fs::path(dir()));
  EXPECT_TRUE(named(r.args[4], "clip-saved-", ".json")) << r.args[4];
  EXPECT_TRUE(r.fileExisted);
  // The file already exists when the script runs, readable by its owner only, inside a folder that
  // has owner-only bits.
  EXPECT_EQ(r.fileMode, 0600u);
  EXPECT_EQ(r.dirMode, 0700u);
  EXPECT_EQ(saved->file, r.args[4]);
  EXPECT_TRUE(saved->items.empty());

  // discard removes the saved file, leaving the app folder empty.
  c.discard(*saved);
  EXPECT_TRUE(leftOver().empty());
}

TEST_F(MacClipboardTest, AFailedSaveLeavesNoFileBehind) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    const char* error;
  };
  // Only the exact word counts, once its trailing newline is dropped. "too_large" maps to the size
  // error, and anything else, including a runner failure, maps to the read error. In every case
  // the file made for the script is removed.
  const Case cases[] = {
      {"too large", std::string("too_large\n"), "clipboard too large to keep"},
      {"unreadable", std::string("unreadable"), "could not read the clipboard"},
      {"an answer of another kind", std::string("saved it"), "could not read the clipboard"},
      {"the script failing", fail("osascript: exit status 1"), "could not read the clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacClipboard mac = clip({c.answer});
    auto saved = mac.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_TRUE(leftOver().empty());
  }
}

TEST_F(MacClipboardTest, SetPassesTheTextInAFileItRemovesAfterwards) {
  // Quotes, a dollar sign, backticks, a tab and non-ASCII letters check that the text reaches the
  // script unchanged through the file.
  const std::string text = "안녕 \"quoted\" $HOME `x`\n\ttab";
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::optional<std::int64_t> change;
  };
  // The answer must be a whole number with nothing but surrounding whitespace. "  42\n" gives 42,
  // while "42 items" is refused like any other word.
  const Case cases[] = {
      {"the change count", std::string("  42\n"), 42},
      {"a failure word", std::string("failed"), std::nullopt},
      {"a number with trailing words", std::string("42 items"), std::nullopt},
      {"the script failing", fail("timed out"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    MacClipboard mac = clip({c.answer});
    auto n = mac.set(text);
    ASSERT_EQ(runs_.size(), 1u);
    const ScriptRun& r = runs_[0];
    ASSERT_EQ(r.args.size(), 5u);
    EXPECT_TRUE(named(r.args[4], "clip-text-", ".txt")) << r.args[4];
    EXPECT_EQ(r.fileText, text);
    EXPECT_EQ(r.fileMode, 0600u);
    EXPECT_EQ(r.timeout, 10s);
    // The text file is gone after every outcome, including a failing runner.
    EXPECT_TRUE(leftOver().empty());
    if (c.change) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, *c.change);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "could not set the clipboard");
    }
  }
}

TEST_F(MacClipboardTest, ChangeReadsTheCount) {
  // The first run answers 17. The second call gets the repeated empty answer, which is an error.
  MacClipboard c = clip({std::string("17\n"), std::string("")});
  auto n = c.change();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 17);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].args.size(), 4u) << "the count needs no file";
  EXPECT_FALSE(c.change());
}

TEST_F(MacClipboardTest, RestoreAnswersTheScriptsWordAndNothingElse) {
  struct Case {
    const char* name;
    std::int64_t changeNumber;
    Result<std::string> answer;
    const char* status;  // nullptr: an error
    const char* error;
  };
  // Only restored, changed and not_kept are accepted, each returned as the status. Other words
  // give a fixed error, and a runner failure passes its own text through. The change number, even
  // -1, goes as decimal text in args[5].
  const Case cases[] = {
      {"restored", 42, std::string("restored\n"), "restored", nullptr},
      {"someone copied meanwhile", 42, std::string("changed"), "changed", nullptr},
      {"the saved file is gone", -1, std::string("not_kept"), "not_kept", nullptr},
      {"a word of another kind", 42, std::string("failed"), nullptr, "unexpected restore answer"},
      {"nothing at all", 42, std::string(""), nullptr, "unexpected restore answer"},
      {"the script failing", 42, fail("osascript: timed out"), nullptr, "osascript: timed out"},
  };
  const ClipSaved saved{.file = dir() + "/clip-saved-0123.json", .items = {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    MacClipboard mac = clip({c.answer});
    auto status = mac.restore(saved, c.changeNumber);
    ASSERT_EQ(runs_.size(), 1u);
    ASSERT_EQ(runs_[0].args.size(), 6u);
    EXPECT_EQ(runs_[0].args[4], saved.file);
    EXPECT_EQ(runs_[0].args[5], std::to_string(c.changeNumber));
    EXPECT_EQ(runs_[0].timeout, 10s);
    if (c.status) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(*status, c.status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    }
  }
}

TEST_F(MacClipboardTest, RestoreWithoutASavedFileIsNotKeptWithoutAsking) {
  MacClipboard c = clip({std::string("restored")});
  // A ClipSaved with no file answers not_kept without running any script.
  auto status = c.restore(ClipSaved{}, 3);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "not_kept");
  EXPECT_TRUE(runs_.empty());
}

}  // namespace
}  // namespace qb::platform
