// Unpacking the carried engine: the hash folder, reuse without a write, replacement of whatever
// is in the way, and the files written beside it.

#include "desktop/engine/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>

#include "desktop/engine/payload.hpp"
#include "support/fake_platform.hpp"
#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

// The test payload, carried the way the app carries its engine (cmake/Embed.cmake).
extern "C" const std::byte kQbTestPayloadBegin[];
// Checks how the carried engine is unpacked and found, working on a temporary folder that the
// Sandbox fixture supplies. The payload is a linked-in byte range whose SHA-256 is fixed at build
// time as kSha, so every test can compare what lands on disk against it. extract writes into a
// folder named by the first 12 characters of that hash under the engine folder, and the fixture's
// target() builds that expected path on its own. Several cases plant folders, FIFOs or links where
// a file should go and wrap the call in returnsWithin, so a call that blocks fails the test
// instead of hanging it.
extern "C" const std::byte kQbTestPayloadEnd[];

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The span covers the bytes from Begin up to End, so its size is the distance between the two
// linker symbols.
std::span<const std::byte> testPayload() { return {kQbTestPayloadBegin, kQbTestPayloadEnd}; }

// The explicit size keeps any zero bytes inside the payload, so the string can be written with
// write() and compared with read() byte for byte.
std::string payloadText() {
  auto p = testPayload();
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// The hash is set at build time; extract names its folder after the first 12 characters, and
// target() repeats that rule.
const std::string kSha = QB_TEST_PAYLOAD_SHA256;

// lstat is used rather than stat, so a symlink reports itself rather than its target; if the call
// fails, a non-fatal failure naming the path is recorded and the zeroed struct is returned.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// target() is the path extract must return, for example <sandbox>/engine/<first 12 characters of
// kSha>/agent-desktop.
class Extract : public test::Sandbox {
 protected:
  std::string dir() const { return path("engine"); }
  std::string target() const { return dir() + "/" + kSha.substr(0, 12) + "/agent-desktop"; }
};

// The bytes begin with a shell header, and their hash on disk matches kSha, so the embedded range
// and the build-time hash describe the same file.
TEST_F(Extract, CarriedBytesAreTheFileBuiltIn) {
  ASSERT_FALSE(testPayload().empty());
  EXPECT_EQ(payloadText().substr(0, 10), "#!/bin/sh\n");
  write("copy", payloadText());
  EXPECT_EQ(fileHash(path("copy")), kSha);
}

TEST_F(Extract, UnpacksIntoTheHashFolderRunnableAndDeletesOlderOnes) {
  // Older engines and a stray file: the folders go, the file stays.
  write("engine/0123456789ab/agent-desktop", "old");
  write("engine/other/deep/x", "old");
  write("engine/notes.txt", "kept");
  fs::create_directories(path("outside"));
  write("outside/keep", "keep");
  // This is a link to a folder outside the engine folder; cleanup must remove the link itself,
  // because following it would delete outside/keep.
  fs::create_directory_symlink(path("outside"), path("engine/linked"));
  // A 077 umask would strip group and other bits from a plain create, so the 0755 check below
  // shows that extract sets the mode itself; the old mask is restored right after the call.
  const mode_t old = ::umask(077);
  auto got = extract(dir(), testPayload(), "agent-desktop");
  ::umask(old);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, target());
  EXPECT_EQ(read("engine/" + kSha.substr(0, 12) + "/agent-desktop"), payloadText());
  EXPECT_EQ(statOf(*got).st_mode & 07777, 0755u);
  EXPECT_FALSE(exists("engine/0123456789ab"));
  EXPECT_FALSE(exists("engine/other"));
  EXPECT_TRUE(exists("engine/notes.txt"));
  EXPECT_TRUE(exists("outside/keep"));
  // Listing the new hash folder would catch a temporary file left beside the engine, such as the
  // .<pid>.tmp name planted in a case below.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path("engine/" + kSha.substr(0, 12))))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"agent-desktop"}) << "no temporary file is left";
}

TEST_F(Extract, AMatchingCopyIsReusedWithoutAWrite) {
  auto first = extract(dir(), testPayload(), "agent-desktop");
  ASSERT_TRUE(first);
  // Backdate it: any rewrite would give a new inode or a new mtime.
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  // Both access and modification times go to second 1000, a value that no fresh write would keep.
  ASSERT_EQ(::utimensat(AT_FDCWD, first->c_str(), times, 0), 0);
  const struct stat before = statOf(*first);
  write("engine/stale/x", "old");
  auto again = extract(dir(), testPayload(), "agent-desktop");
  ASSERT_TRUE(again);
  const struct stat after = statOf(*again);
  // The same inode together with the old mtime shows the file was neither replaced by a rename nor
  // rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_FALSE(exists("engine/stale")) << "older folders go even when nothing is written";
}

TEST_F(Extract, ReplacesWhateverIsInTheWay) {
  // Each case plants one obstacle at the target path inside a freshly emptied engine folder before
  // extract runs.
  struct Case {
    std::string name;
    std::function<void(const std::string& target)> plant;
  };
  const std::vector<Case> cases = {
      {"changed content", [&](const std::string& t) { write(t, "tampered"); }},
      {"a folder with files",
       [&](const std::string& t) {
         fs::create_directories(t + "/inner");
         write(t + "/inner/f", "x");
       }},
      {"a FIFO", [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); }},
      {"a link to a copy of the engine",
       [&](const std::string& t) {
         write("elsewhere", payloadText());
         fs::create_symlink(path("elsewhere"), t);
       }},
      {"a stale temporary FIFO",
       [](const std::string& t) {
         // This path is the target name plus .<pid>.tmp; opening a FIFO for writing blocks until a
         // reader appears, so extract must get past it.
         ASSERT_EQ(::mkfifo((t + "." + std::to_string(::getpid()) + ".tmp").c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(fs::path(target()).parent_path());
    c.plant(target());
    // got starts as an error so that the lambda has a value to assign over.
    Result<std::string> got = fail("not run");
    ASSERT_TRUE(test::returnsWithin([&] { got = extract(dir(), testPayload(), "agent-desktop"); },
                                    5s, target()));
    ASSERT_TRUE(got) << got.error().text();
    // symlink_status does not follow links, so the link case passes only if the link itself was
    // replaced by a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*got)));
    EXPECT_EQ(fileHash(*got), kSha);
  }
  // The planted link's target keeps the engine bytes, which shows the link was removed and not
  // written through.
  EXPECT_EQ(read("elsewhere"), payloadText()) << "the link's target is left alone";
}

TEST_F(Extract, AHashFolderThatIsALinkIsReplacedByARealFolder) {
  fs::create_directories(path("outside"));
  fs::create_directories(dir());
  fs::create_directory_symlink(path("outside"), dir() + "/" + kSha.substr(0, 12));
  auto got = extract(dir(), testPayload(), "agent-desktop");
  ASSERT_TRUE(got) << got.error().text();
  // The hash folder must now be a real directory, and the empty outside folder shows that nothing
  // was written through the old link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir() + "/" + kSha.substr(0, 12))));
  EXPECT_TRUE(fs::is_empty(path("outside")));
}

TEST_F(Extract, NoPayloadIsNoEngine) {
  // An empty payload must fail with kNoEngine and the fixed message, without even creating the
  // engine folder.
  auto got = extract(dir(), {}, "agent-desktop");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kNoEngine));
  EXPECT_EQ(got.error().text(), "이 컴퓨터용 조작 엔진이 없습니다");
  EXPECT_FALSE(exists("engine"));
}

TEST_F(Extract, FileHashOnlyOfRegularFiles) {
  write("f", payloadText());
  fs::create_directories(path("d"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_symlink(path("f"), path("link"));
  EXPECT_EQ(fileHash(path("f")), kSha);
  // A missing path, a directory, a FIFO and even a link to a file with the right content must all
  // give the empty string; the FIFO is timed because opening it with no writer would block.
  for (const std::string name : {"missing", "d", "fifo", "link"}) {
    std::string h = "unset";
    ASSERT_TRUE(test::returnsWithin([&] { h = fileHash(path(name)); }, 5s, path("fifo")));
    EXPECT_EQ(h, "") << name;
  }
}

TEST_F(Extract, WriteBesideWritesOnlyWhatDiffers) {
  const std::string text = "licence text";
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  const std::string file = path("LICENSE");
  // The first call creates the file with exactly the given mode.
  writeBeside(file, bytes, 0644);
  EXPECT_EQ(read("LICENSE"), text);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0644u);

  const auto ino = statOf(file).st_ino;
  // A rewrite would replace the inode, so an unchanged inode means the second call wrote nothing.
  writeBeside(file, bytes, 0644);
  EXPECT_EQ(statOf(file).st_ino, ino) << "the same content and mode: untouched";

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  writeBeside(file, bytes, 0644);
  EXPECT_EQ(statOf(file).st_mode & 07777, 0644u) << "a wrong mode is rewritten";

  fs::remove(file);
  fs::create_directories(file + "/inner");
  writeBeside(file, bytes, 0644);
  EXPECT_EQ(read("LICENSE"), text) << "a folder in the way is replaced";

  // An empty byte span creates no file at all.
  writeBeside(path("empty"), {}, 0644);
  EXPECT_FALSE(exists("empty"));
}

TEST_F(Extract, LocateBySystem) {
  // Linux: unpacked, with the licence beside it and no clipboard helper (none carried).
  auto linuxPath = locateEngine(Os::kLinux, "/opt/app/quorbel", dir(), testPayload());
  ASSERT_TRUE(linuxPath) << linuxPath.error().text();
  EXPECT_EQ(*linuxPath, target());
  const std::string folder = fs::path(*linuxPath).parent_path().string();
  EXPECT_EQ(statOf(folder + "/LICENSE-agent-desktop.txt").st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(folder + "/agent-desktop-linux-clipboard-owner"));

  // Windows also unpacks from the payload; the returned file name ends in .exe, with the licence
  // beside it.
  auto windowsPath = locateEngine(Os::kWindows, "", path("win"), testPayload());
  ASSERT_TRUE(windowsPath);
  EXPECT_EQ(fs::path(*windowsPath).filename(), "agent-desktop.exe");
  EXPECT_TRUE(fs::exists(fs::path(*windowsPath).parent_path() / "LICENSE-agent-desktop.txt"));

  auto none = locateEngine(Os::kLinux, "", path("none"), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoEngine));

  // macOS: the helper inside the bundle, a regular file only.
  const std::string exe = path("Q.app/Contents/MacOS/Quorbel");
  // On macOS the payload is not unpacked: the engine must already sit in Contents/Helpers of the
  // bundle that contains the executable, and until it exists both calls fail.
  EXPECT_FALSE(locateEngine(Os::kDarwin, exe, dir(), testPayload()));
  EXPECT_FALSE(engineAvailable(Os::kDarwin, exe, testPayload()));
  fs::create_directories(path("Q.app/Contents/Helpers/agent-desktop"));
  EXPECT_FALSE(engineAvailable(Os::kDarwin, exe, testPayload())) << "a folder is no engine";
  fs::remove(path("Q.app/Contents/Helpers/agent-desktop"));
  write("Q.app/Contents/Helpers/agent-desktop", "engine");
  // Once the helper is a regular file, an empty payload still succeeds, and the returned path is
  // the helper itself rather than a copy under dir().
  auto mac = locateEngine(Os::kDarwin, exe, dir(), {});
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, path("Q.app/Contents/Helpers/agent-desktop"));
  EXPECT_TRUE(engineAvailable(Os::kDarwin, exe, {}));

  // On Linux and Windows, whether an engine is available depends only on whether a payload is
  // carried.
  EXPECT_TRUE(engineAvailable(Os::kLinux, "", testPayload()));
  EXPECT_FALSE(engineAvailable(Os::kLinux, "", {}));
  EXPECT_TRUE(engineAvailable(Os::kWindows, "", testPayload()));
}

TEST(EnginePayload, DevelopmentBuildsHonourTheOverride) {
  // The fake platform supplies the environment; the override is the variable's value, or empty
  // while it is unset.
  auto sys = test::FakePlatform::withPath("/usr/bin");
  EXPECT_EQ(devEngineOverride(*sys), "");
  sys->env["QUORBEL_DESKTOP_ENGINE"] = "/opt/stand-in";
  EXPECT_EQ(devEngineOverride(*sys), "/opt/stand-in");
}

}  // namespace
}  // namespace qb::desktop
