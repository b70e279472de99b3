/*
 * Tests the file helpers, each test working in a fresh temporary folder: writeAll for complete
 * writes to a descriptor, writeAtomic that writes a temporary and renames it over the target,
 * readFile and readTail with byte limits, makeDirs, and openRegular. A parameterised suite plants
 * a FIFO, a link, a folder or a socket where a file is expected and checks that every reader and
 * opener refuses it with kNotRegular without blocking, bounded by test::returnsWithin. Failures
 * are checked both for their sentinel and for the path or step named in their text.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/no_hang.hpp"

namespace qb::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates a folder with a unique name, so tests never
    // share files.
    char tmpl[] = "/tmp/qb-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits together with setuid, setgid and sticky, dropping the file type so
    // results compare directly with modes like 0600.
    return st.st_mode & 07777;
  }
  static std::size_t entries(const std::string& d) {
    // Counts direct entries only, not recursively; used to show that no temporary was left behind.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), {}));
  }

  std::string dir_;
};

TEST_F(Files, WriteAllWritesEverythingOrGivesTheErrno) {
  const std::string p = dir_ + "/big";
  const std::string bytes(1 << 20, 'q');
  {
    auto fd = openRegular(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_TRUE(writeAll(fd->get(), bytes));
  }
  // The payload is 1 << 20 = 1048576 bytes, and the limit passed equals that size, so a limit
  // exactly matching the file must be accepted.
  auto got = readFile(p, bytes.size());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes);

  auto readOnly = openRegular(p, O_RDONLY);
  ASSERT_TRUE(readOnly);
  auto refused = writeAll(readOnly->get(), "x");
  ASSERT_FALSE(refused);
  // Writing through a read-only descriptor fails, and writeAll reports the bare errno EBADF.
  EXPECT_EQ(refused.error(), EBADF);
  EXPECT_TRUE(writeAll(readOnly->get(), ""));  // nothing to write: no call at all
}

TEST_F(Files, WriteAtomicSetsModeDespiteUmaskAndReplaces) {
  const std::string p = dir_ + "/token";
  // Under umask 0077 a plain create with 0644 would give 0600; expecting 0644 shows writeAtomic
  // applies the requested mode regardless of the umask.
  const mode_t oldMask = ::umask(0077);
  ASSERT_TRUE(writeAtomic(p, "first", 0644));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(p), 0644u);

  ASSERT_TRUE(writeAtomic(p, "second", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  auto got = readFile(p, 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(entries(dir_), 1u);  // no temporary left behind
}

TEST_F(Files, WriteAtomicUsesGivenTemporaryAndEmptyContent) {
  const std::string p = dir_ + "/x.json";
  // The fourth argument names the temporary; after the rename it must be gone, and empty content
  // still produces the file.
  ASSERT_TRUE(writeAtomic(p, "", 0600, dir_ + "/x.json.custom"));
  EXPECT_EQ(*readFile(p, 10), "");
  EXPECT_FALSE(fs::exists(dir_ + "/x.json.custom"));
}

TEST_F(Files, WriteAtomicFailureLeavesTargetAndNoTemporary) {
  // The parent is a file, so even root cannot create the temporary.
  const std::string file = dir_ + "/plain";
  ASSERT_TRUE(writeAtomic(file, "keep", 0600));
  // Nothing can be created below a regular file, so this fails, and the error text must name the
  // target path.
  auto st = writeAtomic(file + "/child", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(file + "/child"), std::string::npos) << st.error().text();

  // Rename fails (target is a non-empty folder): the temporary must be removed again.
  const std::string target = dir_ + "/busy";
  ASSERT_TRUE(makeDirs(target + "/inner", 0700));
  // A rename onto a non-empty folder fails; the error text names the rename step.
  st = writeAtomic(target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
  EXPECT_EQ(entries(dir_), 2u);  // "plain" and "busy" only
  EXPECT_EQ(*readFile(file, 10), "keep");
}

TEST_F(Files, ReadFileLimitsAndErrors) {
  const std::string p = dir_ + "/data";
  ASSERT_TRUE(writeAtomic(p, std::string(100, 'a'), 0600));
  // The limit is inclusive: a 100-byte file reads with limit 100 and is kTooLarge with limit 99.
  EXPECT_EQ(readFile(p, 100)->size(), 100u);
  auto big = readFile(p, 99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kTooLarge));

  auto missing = readFile(dir_ + "/nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
  // The error text has the form "open <path>: " followed by the system message.
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: No such file or directory");

  EXPECT_FALSE(readFile(dir_, 10));  // a folder
}

TEST_F(Files, MakeDirsCreatesParentsWithModeAndRefusesFiles) {
  // The doubled slash must be tolerated, and every level created, including the intermediate a and
  // b, gets the requested mode.
  const std::string deep = dir_ + "/a/b//c";
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
  ASSERT_TRUE(makeDirs(deep, 0755));  // exists: fine, mode untouched
  EXPECT_EQ(modeOf(deep), 0700u);

  ASSERT_TRUE(writeAtomic(dir_ + "/f", "x", 0600));
  auto st = makeDirs(dir_ + "/f/g", 0700);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Not a directory"), std::string::npos) << st.error().text();
}

// Things that can sit where the app expects one of its own files. None of them may hold a
// reader or writer, and none may be read or written through.
enum class Odd { kFifo, kLinkToFile, kFolder, kSocket };

// Each instance plants one kind of Odd, chosen by GetParam.
class OddFiles : public Files, public ::testing::WithParamInterface<Odd> {
 protected:
  // Plants the odd thing at `<dir>/own` and returns that path; a link points at `outside`,
  // which holds a secret.
  std::string plant() {
    const std::string own = dir_ + "/own";
    outside_ = dir_ + "/outside";
    EXPECT_TRUE(writeAtomic(outside_, "secret\n", 0600));
    switch (GetParam()) {
      case Odd::kFifo:
        EXPECT_EQ(::mkfifo(own.c_str(), 0600), 0);
        break;
      case Odd::kLinkToFile:
        EXPECT_EQ(::symlink(outside_.c_str(), own.c_str()), 0);
        break;
      case Odd::kFolder:
        EXPECT_TRUE(makeDirs(own, 0700));
        break;
      case Odd::kSocket: {
        sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zero-initialised and copy leaves the last byte of sun_path untouched, so the
        // path stays NUL-terminated; a longer path would be cut short.
        own.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        break;
      }
    }
    return own;
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    Files::TearDown();
  }
  std::string fifo(const std::string& own) const {
    // returnsWithin is given the FIFO path only in the FIFO case, and an empty string for every
    // other kind.
    return GetParam() == Odd::kFifo ? own : std::string();
  }

  std::string outside_;
  int sock_ = -1;
};

TEST_P(OddFiles, AreRefusedWithoutBlocking) {
  const std::string own = plant();
  using namespace std::chrono_literals;
  struct Op {
    const char* name;
    std::function<Status()> run;
  };
  const Op ops[] = {
      {"read_file",
       [&]() -> Status {
         auto r = readFile(own, 100);
         // Each op is reduced to a Status carrying the same error, so the loop can check all three
         // the same way.
         return r ? Status() : fail(r.error());
       }},
      {"read_tail",
       [&]() -> Status {
         auto r = readTail(own, 100);
         return r ? Status() : fail(r.error());
       }},
      {"append",
       [&]() -> Status {
         // Opening for append with O_CREAT must also refuse what is already there, rather than
         // open it or write through it.
         auto r = openRegular(own, O_WRONLY | O_APPEND | O_CREAT, 0600);
         return r ? Status() : fail(r.error());
       }},
  };
  for (const Op& op : ops) {
    Status got;
    // Opening a FIFO for reading could wait for a writer; each op must return within 5s.
    EXPECT_TRUE(test::returnsWithin([&] { got = op.run(); }, 5s, fifo(own))) << op.name;
    ASSERT_FALSE(got) << op.name;
    EXPECT_TRUE(got.error().is(kNotRegular)) << op.name << ": " << got.error().text();
    EXPECT_NE(got.error().text().find(own), std::string::npos) << got.error().text();
  }
  auto target = readFile(outside_, 100);
  ASSERT_TRUE(target);
  // In the link case the secret outside the app's path must still hold the bytes it started with.
  EXPECT_EQ(*target, "secret\n");
}

std::string oddName(const ::testing::TestParamInfo<Odd>& info) {
  constexpr const char* kNames[] = {"fifo", "link_to_file", "folder", "socket"};
  // Indexed by the enum value, so kNames must stay in the same order as Odd.
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFiles,
                         ::testing::Values(Odd::kFifo, Odd::kLinkToFile, Odd::kFolder,
                                           Odd::kSocket),
                         oddName);

// Something planted at the temporary name fails the write at once and is cleared away, so
// the next write succeeds; the target is never written through it.
TEST_F(Files, WriteAtomicIsNotHeldByItsTemporaryName) {
  const std::string p = dir_ + "/app-token";
  const std::string tmp = p + ".tmp";
  ASSERT_TRUE(writeAtomic(dir_ + "/outside", "keep", 0600));
  // Each kind is planted at the temporary name that the call is then given; the write must fail at
  // once, and the planted entry must be gone afterwards.
  for (const char* kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    const int planted = std::string_view(kind) == "fifo"
                            ? ::mkfifo(tmp.c_str(), 0600)
                            : ::symlink((dir_ + "/outside").c_str(), tmp.c_str());
    ASSERT_EQ(planted, 0);
    Status st;
    EXPECT_TRUE(test::returnsWithin([&] { st = writeAtomic(p, "new", 0600, tmp); },
                                    std::chrono::seconds(5), tmp));
    EXPECT_FALSE(st);
    // symlink_status checks the entry itself, so a remaining link is detected whatever it points
    // to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_TRUE(writeAtomic(p, "new", 0600, tmp));
    EXPECT_EQ(*readFile(dir_ + "/outside", 10), "keep");
  }
}

TEST_F(Files, SystemFilesMayBeReadThroughALink) {
  ASSERT_TRUE(writeAtomic(dir_ + "/real", "abc", 0600));
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  // A link is refused by default and read only when Links::kFollow is passed.
  EXPECT_FALSE(readFile(dir_ + "/link", 10));
  auto followed = readFile(dir_ + "/link", 10, Links::kFollow);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(*followed, "abc");
  // Following a link still never opens a FIFO for long.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ + "/pipe").c_str(), (dir_ + "/to-pipe").c_str()), 0);
  Result<std::string> piped;
  EXPECT_TRUE(test::returnsWithin([&] { piped = readFile(dir_ + "/to-pipe", 10, Links::kFollow); },
                                  std::chrono::seconds(5), dir_ + "/pipe"));
  ASSERT_FALSE(piped);
  EXPECT_TRUE(piped.error().is(kNotRegular));
}

TEST_F(Files, OpenRegularHandsBackABlockingDescriptor) {
  auto fd = openRegular(dir_ + "/new", O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(fd) << fd.error().text();
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // The descriptor handed back has O_NONBLOCK clear, keeps O_APPEND, and has close-on-exec set.
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(Files, ReadTailReadsOnlyTheEnd) {
  const std::string p = dir_ + "/log";
  ASSERT_TRUE(writeAtomic(p, "0123456789", 0600));
  auto all = readTail(p, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bytes, "0123456789");
  // cut tells whether bytes were dropped from the front: with a 10-byte file, limit 10 returns it
  // all uncut, while limit 4 leaves only "6789" with cut set.
  EXPECT_FALSE(all->cut);
  auto end = readTail(p, 4);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->bytes, "6789");
  EXPECT_TRUE(end->cut);
  auto missing = readTail(dir_ + "/nope", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

}  // namespace
}  // namespace qb::base
