/*
 * Tests the UI asset lookups: folderFS serving request paths from a folder on disk, mimeFor
 * picking a content type by extension, and windowFS choosing between a development folder and
 * embedded file sets. The folder tests build a sandbox holding regular files, links that point
 * inside and outside the folder, and a FIFO. They then ask folderFS for many request paths and
 * compare the bytes and type, or check that the path is refused. The embedded tests build
 * EmbeddedFile lists tagged with a set name and check which source answers /index.html.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"

namespace qb::shell {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes the text as raw bytes; a failed write is not
// reported.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class FolderFS : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    root_ = fs::path(path()) / "ui";
    put(root_ / "index.html", "<p>page</p>");
    put(root_ / "assets" / "app.js", "let a;");
    put(fs::path(path()) / "secret.txt", "secret");
    // out.txt links to a file outside the folder, up links to the sandbox root, same.html links
    // inside, and pipe is a FIFO, which is not a regular file.
    fs::create_symlink(fs::path(path()) / "secret.txt", root_ / "out.txt");
    fs::create_symlink(fs::path(path()), root_ / "up");
    fs::create_symlink(root_ / "index.html", root_ / "same.html");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }

  fs::path root_;
};

TEST_F(FolderFS, ServesOnlyRegularFilesInsideTheFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: refused
    std::string mime;
  };
  // A request must start with "/". Doubled slashes and "." parts are tolerated, but any "..", any
  // backslash and any embedded NUL are refused, as are folders, FIFOs and links that lead outside.
  const std::vector<Case> cases{
      {"/index.html", "<p>page</p>", "text/html"},
      {"/assets/app.js", "let a;", "text/javascript"},
      {"/assets/./app.js", "let a;", "text/javascript"},
      {"//assets//app.js", "let a;", "text/javascript"},
      {"/same.html", "<p>page</p>", "text/html"},  // a link that stays inside
      {"/../secret.txt", std::nullopt, ""},
      {"/assets/../../secret.txt", std::nullopt, ""},
      {"/assets/../index.html", std::nullopt, ""},  // any `..` at all
      {"/out.txt", std::nullopt, ""},               // a link to a file outside
      {"/up/secret.txt", std::nullopt, ""},         // a link to a folder outside
      {"/pipe", std::nullopt, ""},
      {"/assets", std::nullopt, ""},
      {"/missing.html", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"index.html", std::nullopt, ""},
      {"/assets\\app.js", std::nullopt, ""},
      {std::string("/index.html\0x", 13), std::nullopt, ""},
  };
  const AssetFn files = folderFS(root_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = files(c.path);
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes);
    EXPECT_EQ(got->mime, c.mime);
  }
}

TEST(MimeFor, KnowsThePageFileKinds) {
  // Extensions match regardless of case, and a dot in a folder name does not count as an
  // extension.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/x/y.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/d.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mimeFor(path), mime) << path;
}

// Each array also holds a terminating NUL, so the sizes passed to file (9, 16, 5) count only the
// visible characters.
const unsigned char kDist[] = "dist page";
const unsigned char kPlace[] = "placeholder page";
const unsigned char kOther[] = "other";

// The EmbeddedFile gets the begin and end pointers of the bytes, so the bytes must outlive it.
EmbeddedFile file(std::string_view set, std::string_view path, const unsigned char* bytes,
                  std::size_t size) {
  return {set, path, bytes, bytes + size};
}

class WindowFS : public test::Sandbox {};

TEST_F(WindowFS, PicksTheFolderThenTheBuiltPageThenThePlaceholder) {
  const std::vector<EmbeddedFile> full{
      file("dist", "/index.html", kDist, 9),
      file("placeholder", "/index.html", kPlace, 16),
  };
  const std::vector<EmbeddedFile> distWithoutIndex{
      file("dist", "/app.js", kOther, 5),
      file("placeholder", "/index.html", kPlace, 16),
  };
  const std::vector<EmbeddedFile> neither{file("extra", "/index.html", kOther, 5)};
  struct Case {
    const char* name;
    const std::vector<EmbeddedFile>* files;
    std::string want;
  };
  // The order tried is: the "dist" set's index page, then the "placeholder" set's, and with
  // neither set known, any set's matching file.
  for (const Case& c : {Case{"built page", &full, "dist page"},
                        Case{"built page without index", &distWithoutIndex, "placeholder page"},
                        Case{"no known set", &neither, "other"}}) {
    SCOPED_TRACE(c.name);
    // An empty folder argument means that no development folder is consulted.
    const auto got = windowFS("", *c.files)("/index.html");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, c.want);
    EXPECT_EQ(got->mime, "text/html");
  }
  // The placeholder's other files are not served from the built page's set.
  EXPECT_FALSE(windowFS("", distWithoutIndex)("/app.js"));

  // Given a folder that holds index.html, windowFS serves it ahead of every embedded set.
  put(fs::path(path()) / "index.html", "dev page");
  const auto dev = windowFS(path(), full)("/index.html");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->bytes, "dev page");
}

TEST_F(WindowFS, CarriesThePlaceholderPage) {
  // The built-in set must answer /index.html with the placeholder page, recognised by two
  // fragments of its text.
  const auto page = windowFS("", embeddedUi())("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("Quorbel is running."), std::string::npos);
  EXPECT_NE(page->bytes.find("quorbel.call('Hello')"), std::string::npos);
}

}  // namespace
}  // namespace qb::shell
