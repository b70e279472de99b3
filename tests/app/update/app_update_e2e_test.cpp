// Self-update end to end. The installed app runs under a small supervisor that plays the user
// service (it restarts the app when it ends unsuccessfully), paired with one stand-in service
// for the link, while a second one, over HTTPS with a test authority, publishes releases signed
// with a key made for the test. A refused release changes nothing; a good one announced while
// a chat runs is downloaded only once the chat is over, replaces the installed file, and the
// restarted copy says hello with the new version, with the chat intact at the service.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_service.hpp"
#include "base/strings.hpp"
#include "support/eventually.hpp"
#include "support/release_server.hpp"

#ifndef QB_NEXT_APP_EXE
#error "QB_NEXT_APP_EXE must name the app built with the next version"
#endif

namespace qb {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAsset = "/downloads/quorbel-app-linux-amd64.tar.gz";

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::span<const unsigned char>(digest, n));
}

std::string versionOf(const std::string& exe) {
  auto p = base::Process::spawn({.path = exe, .args = {"--version"}, .env = {}, .dir = "/"});
  if (!p) return {};
  auto line = p->readLine(256, Context::background().withTimeout(10s));
  (void)p->wait();
  return line && line->kind == base::Line::kLine ? line->text : std::string();
}

class AppUpdate : public test::AppWithService {
 protected:
  void SetUp() override {
    AppWithService::SetUp();
    fs::create_directories(path("tls"));
    test::makeTestCertificates(path("tls"));
    ASSERT_TRUE(releases_.start(
        {"--tls-cert", path("tls/server.pem"), "--tls-key", path("tls/server.key")}));
    // The installed copy: what a first start put in the app folder.
    fs::copy_file(QB_APP_EXE, installed(), fs::copy_options::overwrite_existing);
    fs::permissions(installed(), fs::perms(0755));
    packNext();
    writeScenario();
  }

  void TearDown() override {
    if (supervisor_) {
      supervisor_->kill();
      (void)supervisor_->wait(Context::background().withTimeout(10s));
    }
    AppWithService::TearDown();
  }

  std::string installed() const { return path(std::string(kAppDir) + "/quorbel-app"); }

  // The next version as the release process packs it: stripped, one entry, quorbel-app.
  void packNext() {
    fs::create_directories(path("pack"));
    const std::string cmd = "strip -o '" + path("pack/quorbel-app") + "' '" + QB_NEXT_APP_EXE +
                            "' && tar -I 'gzip -1' -cf '" + path("next.tar.gz") + "' -C '" +
                            path("pack") + "' quorbel-app";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    nextVersion_ = versionOf(QB_NEXT_APP_EXE);
    ASSERT_FALSE(nextVersion_.empty());
  }

  // A chat run long enough to announce a release in the middle of it.
  void writeScenario() {
    json::array out{json::object{
        {"line", json::serialize(json::object{{"type", "system"}, {"subtype", "init"}})}}};
    for (int i = 0; i < 30; ++i) {
      json::object delta{
          {"type", "stream_event"},
          {"event",
           json::object{{"type", "content_block_delta"},
                        {"delta", json::object{{"type", "text_delta"}, {"text", "word "}}}}}};
      out.push_back(json::object{{"line", json::serialize(delta)}, {"delayMs", 150}});
    }
    out.push_back(json::object{
        {"line", json::serialize(json::object{
                     {"type", "result"},
                     {"subtype", "success"},
                     {"is_error", false},
                     {"result", "done"},
                     {"usage", json::object{{"input_tokens", 1}, {"output_tokens", 1}}}})}});
    json::object s{
        {"version", "2.1.400"},
        {"loggedIn", true},
        {"cases", json::array{json::object{{"argsPrefix", json::array{"-p"}}, {"out", out}}}}};
    write("scenario.json", json::serialize(s));
  }

  // Publishes the next version, its manifest signed by `key`.
  void publish(const test::Ed25519Key& key, const std::string& manifestVersion) {
    const std::string tarball = fileBytes(path("next.tar.gz"));
    json::object manifest{
        {"version", manifestVersion},
        {"releasedAt", "2026-12-15T00:00:00Z"},
        {"notes", json::array{"faster"}},
        {"files",
         json::object{
             {"linux-amd64", json::object{{"url", kAsset},
                                          {"sha256", sha256Hex(tarball)},
                                          {"size", static_cast<std::int64_t>(tarball.size())}}}}}};
    const std::string text = json::serialize(manifest);
    auto [status, body] = releases_.control(
        "/control/release/publish",
        json::object{
            {"manifest", text},
            {"signature", key.signatureFile(text)},
            {"assets", json::object{{kAsset, json::object{{"file", path("next.tar.gz")}}}}},
            {"cdnRedirect", true}});
    ASSERT_EQ(status, 200) << json::serialize(body);
  }

  // The installed app under a supervisor that restarts it after an unsuccessful end, as the
  // user service does (sooner than its 20 s, to keep the test short).
  void startSupervised() {
    base::SpawnSpec spec{
        .path = "/bin/sh",
        .args = {"-c",
                 "while :; do \"$0\" run; rc=$?; echo \"exit $rc\"; [ $rc -eq 0 ] && exit 0; "
                 "sleep 0.5; done",
                 installed()},
        .env = {"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                "XDG_CONFIG_HOME=" + path("config"), "XDG_RUNTIME_DIR=" + path("run"),
                "QUORBEL_API_URL=" + service_.url(),
                "QUORBEL_UPDATE_PORT=" + std::to_string(releases_.port()),
                "QUORBEL_UPDATE_KEYS=" + signer_.publicBase64() + "," + other_.publicBase64(),
                "QUORBEL_CA_FILE=" + path("tls/ca.pem"), "QUORBEL_UPDATE_BUSY_RETRY_MS=1000",
                // A sanitizer build is several times the size a release may be.
                "QUORBEL_UPDATE_MAX_EXE_MIB=1024", "QUORBEL_DESKTOP_ENGINE=none",
                "PATH=" + std::string(QB_FAKES_DIR) + ":/usr/bin:/bin",
                "QB_FAKE_SCENARIO=" + path("scenario.json")},
        .dir = path()};
    auto p = base::Process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    supervisor_.emplace(std::move(*p));
  }

  void announce(const std::string& version) {
    auto [status, body] = service_.control(
        "/control/send",
        json::object{{"conn", conn_},
                     {"msg", json::object{{"t", "latest"}, {"version", version}}}});
    ASSERT_EQ(status, 200) << json::serialize(body);
  }

  std::size_t releaseRequests() {
    return releases_.get("/control/release/requests").body.at("requests").as_array().size();
  }

  // The version the newest hello carried.
  std::string helloVersion() {
    auto hellos = service_.received("t=hello");
    if (hellos.empty()) return {};
    return std::string(json::parse(hellos.back()).at("version").as_string());
  }

  test::StandIn releases_;
  test::Ed25519Key signer_;
  test::Ed25519Key other_;
  test::Ed25519Key stranger_;
  std::optional<base::Process> supervisor_;
  std::string nextVersion_;
};

TEST_F(AppUpdate, ARefusedReleaseChangesNothingAndAGoodOneReplacesTheAppAfterTheChat) {
  startSupervised();
  waitOnline();
  const std::string current = versionOf(installed());
  EXPECT_EQ(helloVersion(), current);

  // Signed by a key this build does not know: refused, logged, nothing left behind.
  publish(stranger_, nextVersion_);
  announce(nextVersion_);
  auto [sigStatus, sigs] = releases_.get(
      "/control/release/requests?path=/downloads/app.json.sig&closed=1&min=1&waitMs=20000");
  ASSERT_EQ(sigStatus, 200);
  test::eventually([&] {
    return read(std::string(kAppDir) + "/update.log").find("서명이 맞지 않음") != std::string::npos;
  });
  EXPECT_NE(read(std::string(kAppDir) + "/update.log").find("자기 업데이트 실패: "),
            std::string::npos);
  EXPECT_EQ(versionOf(installed()), current);
  EXPECT_FALSE(exists(std::string(kAppDir) + "/self-work"));

  // A good release announced while a chat runs: nothing is fetched until the chat is over.
  publish(signer_, nextVersion_);
  ASSERT_EQ(releases_.control("/control/release/requests/clear").status, 200);
  const std::string chatId = panelSend("update me later", "claude");
  ASSERT_FALSE(chatId.empty());
  ASSERT_EQ(service_.get("/control/chats/" + chatId + "?running=1&waitMs=20000").status, 200);
  announce(nextVersion_);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(service_.get("/control/chats/" + chatId + "?running=1").status, 200)
      << "the run ended before the check could have happened";
  EXPECT_EQ(releaseRequests(), 0u) << "fetched a release while a chat runs";

  // Once idle: the new copy is put in place, the app exits 75 and the supervisor's restart
  // says hello with the new version.
  ++hellos_;
  auto [helloStatus, got] =
      service_.get("/control/received?t=hello&min=" + std::to_string(hellos_) + "&waitMs=90000");
  ASSERT_EQ(helloStatus, 200) << json::serialize(got);
  EXPECT_EQ(helloVersion(), nextVersion_);
  EXPECT_EQ(versionOf(installed()), nextVersion_);
  EXPECT_FALSE(exists(std::string(kAppDir) + "/self-work"));
  auto line = supervisor_->readLine(64, Context::background().withTimeout(5s));
  ASSERT_TRUE(line && line->kind == base::Line::kLine);
  EXPECT_EQ(line->text, "exit 75");

  // The download went web host -> CDN host.
  bool fromCdn = false;
  const json::value downloads =
      releases_.get("/control/release/requests?path=" + std::string(kAsset)).body;
  for (const auto& r : downloads.at("requests").as_array())
    fromCdn = fromCdn || (r.at("host") == "localhost" && r.at("status") == 200);
  EXPECT_TRUE(fromCdn);

  // Nothing lost: the chat that ran during the update is whole at the service.
  const json::array items = settledChat(chatId);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items.back().at("kind"), json::value("assistant"));
  expectNoFaults();
}

}  // namespace
}  // namespace qb
