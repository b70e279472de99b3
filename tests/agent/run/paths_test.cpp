// Engine folders, the files kept in them, per-run prompt files and the Codex registration.

#include "agent/run/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/run/oserror.hpp"
#include "agent/run/sys.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Strings = std::vector<std::string>;

// Zero-initialised and the return of ::stat is ignored, so a missing path reads as mode 0 and
// inode 0 instead of failing the test here; callers compare only the fields they need.
struct stat statOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Every test works inside the sandbox folder: paths() roots the engine layout there, and listing()
// returns the names in a folder sorted, so a folder's contents can be compared with a fixed vector
// whatever order the directory gives.
class PathsTest : public test::Sandbox {
 protected:
  Paths paths() const { return newPaths(path()); }
  Strings listing(const std::string& dir) const {
    Strings out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// newPaths puts everything under an engines folder below the given app folder, while layout takes
// that engines root itself, which is why /r yields /r/prompts/claude.md.
TEST_F(PathsTest, LayoutFieldsInOrder) {
  const Paths p = newPaths("/app");
  EXPECT_EQ(p.root, "/app/engines");
  EXPECT_EQ(p.claude, "/app/engines/claude");
  EXPECT_EQ(p.codex, "/app/engines/codex");
  EXPECT_EQ(p.work, "/app/engines/work");
  EXPECT_EQ(p.prompt, "/app/engines/prompts/claude.md");
  EXPECT_EQ(p.mcp, "/app/engines/mcp.json");
  EXPECT_EQ(layout("/r").prompt, "/r/prompts/claude.md");
}

// Only the permission bits are compared (mask 07777), so the file-type bits in st_mode do not
// matter; folders must be 0700 and both written files 0600.
TEST_F(PathsTest, EnsureCreatesOwnerOnlyFoldersAndFiles) {
  const Paths p = paths();
  ASSERT_TRUE(p.ensure("https://api.example/mcp"));
  for (const auto& d : {p.root, p.claude, p.codex, p.work, path("engines/prompts")}) {
    EXPECT_EQ(statOf(d).st_mode & 07777, 0700u) << d;
  }
  EXPECT_EQ(read("engines/prompts/claude.md"), systemPrompt());
  EXPECT_EQ(read("engines/mcp.json"), mcpConfig("https://api.example/mcp"));
  EXPECT_EQ(statOf(p.prompt).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(p.mcp).st_mode & 07777, 0600u);
}

// An unchanged file keeps its inode, so a repeat call with the same URL must leave both files in
// place; a new URL gives mcp.json a new inode, meaning a fresh file took its place, while the
// prompt keeps its inode.
TEST_F(PathsTest, EnsureRewritesOnlyWhatChanged) {
  const Paths p = paths();
  ASSERT_TRUE(p.ensure("https://a/mcp"));
  const auto prompt0 = statOf(p.prompt), mcp0 = statOf(p.mcp);
  ASSERT_TRUE(p.ensure("https://a/mcp"));
  EXPECT_EQ(statOf(p.prompt).st_ino, prompt0.st_ino);
  EXPECT_EQ(statOf(p.mcp).st_ino, mcp0.st_ino);
  ASSERT_TRUE(p.ensure("https://b/mcp"));
  EXPECT_EQ(statOf(p.prompt).st_ino, prompt0.st_ino);
  EXPECT_NE(statOf(p.mcp).st_ino, mcp0.st_ino);
  EXPECT_EQ(read("engines/mcp.json"), mcpConfig("https://b/mcp"));
  // The exact listing also proves that no temporary file name is left in the engines root.
  EXPECT_EQ(listing(p.root),
            (Strings{"claude", "codex", "mcp.json", "prompts", "work"}));  // no temporaries
}

// The file is made read-only but already holds the right bytes, so ensure must succeed without
// needing write access to it.
TEST_F(PathsTest, EnsureAcceptsAReadOnlyFileThatAlreadyFits) {
  const Paths p = paths();
  ASSERT_TRUE(p.ensure("https://a/mcp"));
  ASSERT_EQ(::chmod(p.mcp.c_str(), 0400), 0);
  EXPECT_TRUE(p.ensure("https://a/mcp"));
}

TEST_F(PathsTest, EnsureFailsWhenAFolderCannotBeMade) {
  // A plain file named engines stands where the root folder must go, so creating the folders fails
  // and ensure reports false.
  write("engines", "a file where the folder should be");
  EXPECT_FALSE(paths().ensure("https://a/mcp"));
}

// Eight writers run forty rounds each against one target. Every call must succeed, and the final
// file must be one writer's whole text rather than a mix of two.
TEST_F(PathsTest, WriteIfChangedUnderConcurrentWriters) {
  const std::string target = path("f.json");
  constexpr int kWriters = 8, kRounds = 40;
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value so each thread keeps its own index; the rest is shared by reference.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Half the writers agree on one text, the rest each bring their own.
        const std::string text =
            (w % 2 == 0) ? std::string(1000, 'a') : "writer " + std::to_string(w) + "\n";
        if (!writeIfChanged(target, text)) ++failures;
      }
    });
  }
  // Destroying each jthread joins it, so every writer has finished before the checks below.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  const std::string final = read("f.json");
  EXPECT_TRUE(final == std::string(1000, 'a') || final.starts_with("writer ")) << final;
  EXPECT_EQ(listing(path()), Strings{"f.json"});  // every temporary renamed or removed
  // The 0600 mode must hold even after the racing replacements.
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);
}

// The parent of the target is a regular file, so nothing can be created below it; the folder must
// still hold only that file, with no temporary left behind.
TEST_F(PathsTest, WriteIfChangedReportsAFailureAndLeavesNothing) {
  write("file", "x");
  auto st = writeIfChanged(path("file/below"), "y");
  ASSERT_FALSE(st);
  EXPECT_EQ(listing(path()), Strings{"file"});
}

// A null creator means writeRunPrompt makes its own temporary file, placed in the same folder as
// the shared prompt and named run-…md.
TEST_F(PathsTest, RunPromptHoldsPromptBlankLineMemo) {
  const Paths p = paths();
  ASSERT_TRUE(p.ensureDirs());
  auto f = writeRunPrompt("메모\n둘째 줄", nullptr, p);
  ASSERT_TRUE(f) << f.error().text();
  const std::string name = fs::path(*f).filename().string();
  EXPECT_TRUE(name.starts_with("run-") && name.ends_with(".md")) << name;
  EXPECT_EQ(fs::path(*f).parent_path(), fs::path(p.prompt).parent_path());
  std::string want(systemPrompt());
  // systemPrompt ends in exactly one newline, so dropping it and adding two newlines leaves a
  // single blank line between the prompt and the memo.
  want.pop_back();
  EXPECT_EQ(read("engines/prompts/" + name), want + "\n\n메모\n둘째 줄");
  EXPECT_EQ(statOf(*f).st_mode & 07777, 0600u);

  // An empty memo still yields a file, and its name differs from the first, so each call gets its
  // own file.
  auto g = writeRunPrompt("", nullptr, p);
  ASSERT_TRUE(g);
  EXPECT_NE(*g, *f);
  EXPECT_TRUE(removeRunPrompt(*f));
  EXPECT_TRUE(removeRunPrompt(*f));  // already gone counts as removed
  EXPECT_FALSE(fs::exists(*f));
}

TEST_F(PathsTest, RunPromptWriteFailureLeavesNoFile) {
  const Paths p = paths();
  ASSERT_TRUE(p.ensureDirs());
  std::string made;
  // The injected creator makes a real temporary file, then swaps its descriptor for a read-only
  // one, so the write fails with EBADF and writeRunPrompt must delete the file it was given.
  auto broken = [&](const std::string& dir, std::string_view pattern) -> Result<TempFile> {
    auto t = createTemp(dir, pattern);
    if (!t) return t;
    made = t->path;
    // Read-only descriptor: the write fails.
    t->fd.reset(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
    return t;
  };
  auto f = writeRunPrompt("memo", broken, p);
  ASSERT_FALSE(f);
  EXPECT_EQ(errnoText(f.error()), std::string(::strerrordesc_np(EBADF)));
  // A non-empty path proves the creator ran, so the file's absence means it was removed, not that
  // it was never made.
  EXPECT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));

  // A creator that fails outright has its errno carried through to the error writeRunPrompt
  // returns.
  auto refused = [](const std::string&, std::string_view) -> Result<TempFile> {
    return fail(osError("create", ENOSPC));
  };
  auto g = writeRunPrompt("memo", refused, p);
  ASSERT_FALSE(g);
  EXPECT_EQ(errnoText(g.error()), std::string(::strerrordesc_np(ENOSPC)));
}

// Files whose names start with run- and end in .md are removed, including run-.md with nothing
// between and the file writeRunPrompt just made; a .txt suffix, a prefix before run-, a folder
// with a matching name, and claude.md all stay.
TEST_F(PathsTest, SweepRemovesOnlyRunPromptFiles) {
  const Paths p = paths();
  // With no prompts folder there is nothing to sweep, and that counts as success.
  EXPECT_TRUE(p.sweepRunPrompts());  // no prompts folder yet
  ASSERT_TRUE(p.ensure("https://a/mcp"));
  write("engines/prompts/run-1a2b.md", "x");
  write("engines/prompts/run-.md", "x");
  write("engines/prompts/run-1a2b.txt", "x");
  write("engines/prompts/xrun-1.md", "x");
  fs::create_directories(path("engines/prompts/run-x.md"));
  auto f = writeRunPrompt("memo", nullptr, p);
  ASSERT_TRUE(f);
  EXPECT_TRUE(p.sweepRunPrompts());
  EXPECT_EQ(listing(path("engines/prompts")),
            (Strings{"claude.md", "run-1a2b.txt", "run-x.md", "xrun-1.md"}));
}

TEST_F(PathsTest, SweepErrorCarriesOnlyTheSystemMessage) {
  // A file stands where the prompts folder should be, so reading it fails with ENOTDIR, and the
  // error text is only the system message, with no path in it.
  write("engines/prompts", "not a folder");
  auto st = paths().sweepRunPrompts();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), std::string(::strerrordesc_np(ENOTDIR)));
}

// errnoText finds the errno in an OS error even through wrap, and in base::errnoError, and returns
// only its system message, so paths never show; errors without an errno, plain or kCancelled, give
// other.
TEST(ErrnoText, SystemMessageOrOther) {
  EXPECT_EQ(errnoText(osError("remove /secret/run-1.md", EACCES)),
            std::string(::strerrordesc_np(EACCES)));
  EXPECT_EQ(errnoText(osError("x", EACCES).wrap("more context")),
            std::string(::strerrordesc_np(EACCES)));
  EXPECT_EQ(errnoText(base::errnoError("open", "/secret", ENOENT)),
            std::string(::strerrordesc_np(ENOENT)));
  EXPECT_EQ(errnoText(Error("plain")), "other");
  EXPECT_EQ(errnoText(Error::of(kCancelled)), "other");
}

// The paragraph count is one plus the number of blank-line separators. The text must end in one
// newline, contain no triple newline, and its size must lie between 1480 and 1640 bytes.
TEST(SystemPrompt, EightParagraphsNamingTheToolsInOrder) {
  const std::string_view p = systemPrompt();
  EXPECT_TRUE(base::validUtf8(p));
  EXPECT_TRUE(p.ends_with("\n"));
  EXPECT_FALSE(p.ends_with("\n\n"));
  std::size_t paragraphs = 1, at = 0;
  while ((at = p.find("\n\n", at)) != p.npos) ++paragraphs, at += 2;
  EXPECT_EQ(paragraphs, 8u);
  EXPECT_EQ(p.find("\n\n\n"), p.npos);
  EXPECT_NEAR(static_cast<double>(p.size()), 1560.0, 80.0);
  // Each search starts at the previous match, so the names must appear in this order; a match may
  // share the previous position, as a name and a longer name starting with it can.
  std::size_t last = 0;
  for (std::string_view tool :
       {"chrome_list_browsers", "chrome_select_browser", "get_windows_and_tabs", "tabId",
        "chrome_switch_tab", "desktop_", "desktop_snapshot", "desktop_act", "quorbel_app"}) {
    const auto i = p.find(tool, last);
    ASSERT_NE(i, p.npos) << tool;
    last = i;
  }
}

TEST(McpConfig, ExactBytes) {
  // The config is pinned byte for byte, including the two-space indents and the final newline, and
  // the token appears only as a ${…} placeholder.
  EXPECT_EQ(mcpConfig("https://api.quorbel.test/mcp"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quorbel\": {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://api.quorbel.test/mcp\",\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer ${QUORBEL_RUN_TOKEN}\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  // A URL holding quotes and a backslash must come back intact after parsing, so mcpConfig must
  // escape it as JSON.
  const auto doc = json::parse(mcpConfig("http://127.0.0.1:8/mcp?a=\"b\"\\")).as_object();
  EXPECT_EQ(doc.at("mcpServers").at("quorbel").at("url").as_string(),
            "http://127.0.0.1:8/mcp?a=\"b\"\\");
}

// Registration through the fake codex.
class CodexSetupTest : public PathsTest {
 protected:
  // A Linux Sys with the sandbox as home; the platform gets an empty first argument and an
  // environment entry pointing the fake at scenario.json.
  Sys sys() {
    Sys s;
    s.os = Os::kLinux;
    s.home = path();
    s.platform = test::FakePlatform::withPath("", {"QB_FAKE_SCENARIO=" + path("scenario.json")});
    return s;
  }
  void scenario(const json::object& s) { write("scenario.json", json::serialize(s)); }
  // One line in calls.jsonl per recorded run of the fake; a missing file counts as zero.
  std::size_t calls() {
    std::ifstream in(path("calls.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  const std::string codex_ = std::string(QB_FAKES_DIR) + "/codex";
};

// The first setup runs the fake once, from p.work with CODEX_HOME set to p.codex, and leaves a
// marker holding the URL plus a newline at mode 0600.
TEST_F(CodexSetupTest, RegistersOnceAndKeepsTheMarker) {
  scenario({{"record", path("calls.jsonl")}});
  const Paths p = paths();
  ASSERT_TRUE(p.ensure("https://a/mcp"));
  ASSERT_TRUE(sys().codexSetup(Context::background(), p, codex_, "https://a/mcp"));
  EXPECT_EQ(read("engines/codex/.quorbel-mcp-url"), "https://a/mcp\n");
  EXPECT_EQ(statOf(p.codex + "/.quorbel-mcp-url").st_mode & 07777, 0600u);
  EXPECT_EQ(read("engines/codex/config.toml"),
            "[mcp_servers.quorbel]\nurl = \"https://a/mcp\"\nbearer_token_env_var = "
            "\"QUORBEL_RUN_TOKEN\"\n");
  ASSERT_EQ(calls(), 1u);
  std::ifstream in(path("calls.jsonl"));
  std::string line;
  std::getline(in, line);
  const auto rec = json::parse(line).as_object();
  EXPECT_EQ(rec.at("cwd").as_string(), p.work);
  EXPECT_EQ(rec.at("env").at("CODEX_HOME").as_string(), p.codex);

  // The marker is rewritten with spaces and blank lines around the same URL; it still counts as a
  // match, so the second setup runs nothing.
  write("engines/codex/.quorbel-mcp-url", "  https://a/mcp \n\n");
  ASSERT_TRUE(sys().codexSetup(Context::background(), p, codex_, "https://a/mcp"));
  EXPECT_EQ(calls(), 1u);  // nothing ran
}

TEST_F(CodexSetupTest, FailedRegistrationLeavesTheMarker) {
  // The fake exits 1 for any call whose arguments start with mcp add, so setup fails and the
  // marker keeps the old URL; a later call will therefore not treat the server as registered.
  scenario({{"record", path("calls.jsonl")},
            {"cases",
             json::array{json::object{{"argsPrefix", json::array{"mcp", "add"}}, {"exit", 1}}}}});
  const Paths p = paths();
  ASSERT_TRUE(p.ensure("https://b/mcp"));
  write("engines/codex/.quorbel-mcp-url", "https://a/mcp\n");
  auto st = sys().codexSetup(Context::background(), p, codex_, "https://b/mcp");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "codex mcp add 실패");
  EXPECT_EQ(read("engines/codex/.quorbel-mcp-url"), "https://a/mcp\n");

  // A codex path that does not exist also fails and leaves the marker untouched.
  auto missing = sys().codexSetup(Context::background(), p, path("no-codex"), "https://b/mcp");
  EXPECT_FALSE(missing);
  EXPECT_EQ(read("engines/codex/.quorbel-mcp-url"), "https://a/mcp\n");
}

}  // namespace
}  // namespace qb::agent
