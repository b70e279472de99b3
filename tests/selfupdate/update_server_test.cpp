// Whole update checks against an HTTPS release server: a manifest signed at test time, a
// tar.gz made here, the installed executable replaced or left alone.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <limits>
#include <random>

#include "base/strings.hpp"
#include "manifest/manifest.hpp"
#include "selfupdate/self_fixture.hpp"
#include "selfupdate/targz.hpp"
#include "support/release_server.hpp"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using selfupdate::Self;

// Hashes the data in one call with OpenSSL's EVP_Digest and returns the digest as lowercase hex,
// 64 characters for SHA-256, the form the manifest carries.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Fields left empty or negative are filled in by publish from the archive itself.
struct Published {
  std::string version = "1.10.0";
  std::string key = "linux-amd64";
  std::string url;         // default: the CDN address of the archive
  std::string sha256;      // default: the archive's digest
  std::int64_t size = -1;  // default: the archive's size; 0 leaves it out
};

class UpdateServerTest : public SelfFixture {
 protected:
  // The installed file is also set as the running executable, so update treats it as the installed
  // release build.
  void SetUp() override {
    SelfFixture::SetUp();
    fs::create_directories(path("tls"));
    server_ = std::make_unique<ReleaseServer>(path("tls"));
    write("app/quorbel-app", "old build");
    running_ = path("app/quorbel-app");
  }

  Self updater() {
    Self self = makeSelf();
    // Only the test key is trusted, and the version matches the current version makeSelf gives
    // Self, so a manifest with exactly that version is not newer.
    manifest::Rules rules{.webHost = "127.0.0.1",
                          .cdnHost = "localhost",
                          .port = server_->port(),
                          .keys = {key_.publicRaw()},
                          .version = "1.9.50"};
    self.http =
        std::make_shared<manifest::Client>(rules, server_->caFile(), std::chrono::seconds(30));
    return self;
  }

  // Serves `archive` from the CDN host and a manifest describing it, signed by the test key.
  void publish(const std::string& archive, Published p = {}) {
    const std::string assetPath = "/releases/quorbel-app-linux.tar.gz";
    // Each default is derived from the archive being served, so a case changes only the field it
    // is about.
    if (p.url.empty()) p.url = server_->url("localhost", assetPath);
    if (p.sha256.empty()) p.sha256 = sha256Hex(archive);
    if (p.size < 0) p.size = static_cast<std::int64_t>(archive.size());
    std::string asset = R"({"url":")" + p.url + R"(","sha256":")" + p.sha256 + "\"";
    // A size of 0 drops the field entirely, which covers a manifest that does not announce a size.
    if (p.size > 0) asset += ",\"size\":" + std::to_string(p.size);
    asset += "}";
    // The JSON is built by joining strings, so every value passed in must need no escaping.
    const std::string manifest = R"({"version":")" + p.version +
                                 R"(","releasedAt":"2026-12-01T00:00:00Z","notes":["x"],)"
                                 R"("files":{")" +
                                 p.key + "\":" + asset + "}}";
    // The manifest and its signature are routed by path alone, while the archive is routed by host
    // and path under /releases/, which is what assetRequested looks for.
    server_->route("/downloads/app.json", Route::ok(manifest));
    server_->route("/downloads/app.json.sig", Route::ok(key_.signatureFile(manifest)));
    server_->route("localhost", assetPath, Route::ok(archive));
  }

  // Scans the server's request log, so a false result shows that no archive fetch was even
  // attempted.
  bool assetRequested() const {
    return std::ranges::any_of(server_->requests(), [](const LoggedRequest& r) {
      return r.path.starts_with("/releases/");
    });
  }

  // The installed copy keeps its old contents, and neither the .new file nor the work folder is
  // left behind.
  void expectUntouched() {
    EXPECT_EQ(read("app/quorbel-app"), "old build");
    EXPECT_FALSE(exists("app/quorbel-app.new"));
    EXPECT_FALSE(exists("app/self-work"));
  }

  Ed25519Key key_;
  std::unique_ptr<ReleaseServer> server_;
};

TEST_F(UpdateServerTest, ANewerReleaseReplacesTheInstalledExecutable) {
  const UmaskScope mask(077);
  // The "./" folder entry comes before the executable, as a real release archive might have it.
  publish(makeTarGz({{"./", "", TarEntry::kFolder}, {"./quorbel-app", "new build"}}));

  auto updated = updater().update(Context::background());
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(read("app/quorbel-app"), "new build");
  EXPECT_EQ(modeOf(path("app/quorbel-app")), 0755U);
  EXPECT_FALSE(exists("app/quorbel-app.new"));
  EXPECT_FALSE(exists("app/self-work")) << "the work folder outlived the update";
  EXPECT_TRUE(assetRequested());
}

TEST_F(UpdateServerTest, AnyAnnouncedSizeWorks) {
  // Unknown, exact and the largest a size can be: the limit derived from it must not overflow.
  const std::string archive = makeTarGz({{"quorbel-app", "new build"}});
  // The limit is tried with no size (0), the exact size, and the largest int64; the last would
  // overflow if a mebibyte allowance were added to it directly.
  for (std::int64_t size : {std::int64_t{0}, static_cast<std::int64_t>(archive.size()),
                            std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(size);
    write("app/quorbel-app", "old build");
    publish(archive, {.size = size});
    auto updated = updater().update(Context::background());
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_TRUE(*updated);
    EXPECT_EQ(read("app/quorbel-app"), "new build");
  }
}

TEST_F(UpdateServerTest, AFailedAttemptLeavesTheInstalledCopyAndNoWorkFolder) {
  const std::string good = makeTarGz({{"quorbel-app", "new build"}});
  // A fixed seed makes the noise the same on every run. Random bytes barely compress, so this
  // archive stays well over the announced 100 bytes plus one mebibyte.
  std::mt19937 noise(7);
  std::string incompressible(1024 * 1024 + 4096, '\0');
  for (char& c : incompressible) c = static_cast<char>(noise());
  struct Case {
    const char* name;
    std::function<void()> stage;
    const Sentinel* kind;
  };
  // A missing archive (404) is a verify error, but a failing server (503) is a network error.
  const Case cases[] = {
      {"the archive is missing",
       [&] {
         publish(good);
         server_->route("localhost", "/releases/quorbel-app-linux.tar.gz", Route::withStatus(404));
       },
       &manifest::kVerify},
      {"the server is failing",
       [&] {
         publish(good);
         server_->route("localhost", "/releases/quorbel-app-linux.tar.gz", Route::withStatus(503));
       },
       &manifest::kNetwork},
      {"the digest does not match", [&] { publish(good, {.sha256 = std::string(64, 'a')}); },
       &manifest::kVerify},
      {"the archive is larger than announced plus a mebibyte",
       [&] {
         publish(makeTarGz({{"quorbel-app", incompressible}}), {.size = 100});
       },
       &manifest::kVerify},
      {"the archive holds no executable",
       [&] {
         publish(makeTarGz({{"bin/quorbel-app", "new build"}}));
       },
       &manifest::kVerify},
      {"the address is not a release host",
       [&] { publish(good, {.url = "https://example.com/quorbel-app.tar.gz"}); },
       &manifest::kVerify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are cleared first, so no route from the previous case serves this one.
    server_->clearRoutes();
    c.stage();
    auto updated = updater().update(Context::background());
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().is(*c.kind)) << updated.error().text();
    expectUntouched();
  }
}

TEST_F(UpdateServerTest, NoNewerVersionMeansNothingIsDownloaded) {
  const std::string archive = makeTarGz({{"quorbel-app", "new build"}});
  // Equal, older, shorter and empty versions all count as not newer, and none of them fetches the
  // archive.
  for (const char* version : {"1.9.50", "1.9.49", "1.9", ""}) {
    SCOPED_TRACE(version);
    server_->clearLog();
    publish(archive, {.version = version});
    auto updated = updater().update(Context::background());
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_FALSE(*updated);
    EXPECT_FALSE(assetRequested());
    expectUntouched();
  }
}

TEST_F(UpdateServerTest, AMissingOrMalformedAssetIsRefusedBeforeDownloading) {
  const std::string archive = makeTarGz({{"quorbel-app", "new build"}});
  struct Case {
    const char* name;
    Published published;
    std::string arch;
    std::string key;  // the key the error names
  };
  // A digest of the wrong length is reported with the same "file missing" message as a missing
  // key, naming the key for this system and arch.
  const Case cases[] = {
      {"no file for this system", {.key = "windows-amd64"}, "amd64", "linux-amd64"},
      {"arm64 needs its own file", {}, "arm64", "linux-arm64"},
      {"a digest one short", {.sha256 = std::string(63, 'a')}, "amd64", "linux-amd64"},
      {"a digest one long", {.sha256 = std::string(65, 'a')}, "amd64", "linux-amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearLog();
    publish(archive, c.published);
    Self self = updater();
    // Set after updater() so that the asset key is chosen from this arch.
    self.arch = c.arch;
    auto updated = self.update(Context::background());
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().is(manifest::kVerify));
    EXPECT_EQ(updated.error().text(), "확인 실패: 새 판 정보에 " + c.key + " 파일이 없음");
    EXPECT_FALSE(assetRequested());
    expectUntouched();
  }
}

TEST_F(UpdateServerTest, AManifestSignedByAnotherKeyIsNotUsed) {
  publish(makeTarGz({{"quorbel-app", "new build"}}));
  const Ed25519Key stranger;
  // This manifest offers a far newer version, but its signature is not from the trusted key, so
  // the update must fail before it reaches any asset.
  const std::string manifest = R"({"version":"9.0.0","files":{}})";
  server_->route("/downloads/app.json", Route::ok(manifest));
  server_->route("/downloads/app.json.sig", Route::ok(stranger.signatureFile(manifest)));
  auto updated = updater().update(Context::background());
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is(manifest::kVerify));
  EXPECT_FALSE(assetRequested());
  expectUntouched();
}

TEST_F(UpdateServerTest, WindowsPutsTheDownloadedExecutableInPlace) {
  // The Windows executable is the download itself, not an archive.
  Self self = updater();
  self.os = Os::kWindows;
  // The installed path is whatever Self computes for Windows; the old build is placed there and
  // marked as the running copy.
  const std::string installed = self.installedExe();
  write(fs::relative(installed, path()).string(), "old build");
  running_ = installed;
  // The served bytes are the executable itself, not a tar.gz, and are published under the Windows
  // key.
  publish("new windows build", {.key = "windows-amd64"});

  auto updated = self.update(Context::background());
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(read(fs::relative(installed, path()).string()), "new windows build");
  EXPECT_FALSE(fs::exists(installed + ".new"));
  EXPECT_FALSE(fs::exists(installed + ".old"));
}

}  // namespace
}  // namespace qb::test
