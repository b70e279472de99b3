// Release rules with the release build's values, the signature check against published Ed25519
// vectors, and fetching signed manifests from the in-process HTTPS server.

#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/http_client.hpp"
#include "support/release_server.hpp"
#include "support/sandbox.hpp"

namespace qb::manifest {
namespace {

using namespace std::chrono_literals;
using test::Ed25519Key;
using test::ReleaseServer;
using test::Route;

// Builds the rules from the release build's update source for version 1.0.0. On failure the EXPECT
// records it and default Rules come back, so the callers' assertions on fields still run and
// report.
Rules releaseRules() {
  auto rules = rulesFor(consts::releaseUpdateSource(), "1.0.0");
  EXPECT_TRUE(rules) << rules.error().text();
  return rules ? *rules : Rules{};
}

// Turns each pair of hex digits into one byte; an odd final digit is dropped, and empty input
// gives an empty string, which the first vector's empty message relies on.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Only https to the exact lowercase web or CDN host is allowed, on the default port or an explicit
// 443. User info, even an empty "@", a trailing dot, percent-encoding, other schemes, and
// scheme-relative or relative references are all refused. "0443" is refused although it reads as
// 443 as a number.
TEST(AllowedHost, OnlyHttpsToTheTwoHostsOnTheirPort) {
  const Rules r = releaseRules();
  // The table below depends on exactly this pair of release host names.
  ASSERT_EQ(r.webHost, "quorbel.com");
  ASSERT_EQ(r.cdnHost, "cdn.quorbel.com");
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://quorbel.com/downloads/app.json", true},
      {"https://cdn.quorbel.com/releases/x.zip?v=1#f", true},
      {"https://quorbel.com:443/x", true},
      {"https://quorbel.com", true},
      {"http://quorbel.com/x", false},
      {"http://cdn.quorbel.com:443/x", false},
      {"https://quorbel.com:8443/x", false},
      {"https://quorbel.com:0443/x", false},
      {"https://user@quorbel.com/x", false},
      {"https://user:pw@cdn.quorbel.com/x", false},
      {"https://@quorbel.com/x", false},
      {"https://www.quorbel.com/x", false},
      {"https://quorbel.com.example.net/x", false},
      {"https://example.net/quorbel.com", false},
      {"https://quorbel.com./x", false},
      {"https://QUORBEL.COM/x", false},
      {"HTTPS://quorbel.com/x", false},
      {"https://quorbel%2Ecom/x", false},
      {"ftp://quorbel.com/x", false},
      {"//quorbel.com/x", false},
      {"/downloads/app.json", false},
      {"", false},
      {"https://", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedHost(c.url, r), c.allowed) << c.url;
}

TEST(AllowedHost, TheRulesPortIsTheOnlyOtherPort) {
  Rules r = releaseRules();
  // Setting the rules' port replaces 443. The host without a port is still allowed, an explicit
  // 443 is not, and webOrigin then carries ":8443".
  r.port = 8443;
  EXPECT_TRUE(allowedHost("https://quorbel.com:8443/x", r));
  EXPECT_TRUE(allowedHost("https://quorbel.com/x", r));
  EXPECT_FALSE(allowedHost("https://quorbel.com:443/x", r));
  EXPECT_EQ(r.webOrigin(), "https://quorbel.com:8443");
}

// made counts the requests already made. From 5 up, the too-many error wins even for an off-host
// target (9 with example.net), and a refused target's error names only its host.
TEST(RedirectAllowed, CountsRequestsAndChecksTheTarget) {
  const Rules r = releaseRules();
  const struct {
    int made;
    const char* target;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {1, "https://cdn.quorbel.com/app.json", nullptr},
      {4, "https://quorbel.com/x", nullptr},
      {5, "https://cdn.quorbel.com/app.json", "확인 실패: 넘겨 주기가 너무 많음"},
      {9, "https://example.net/x", "확인 실패: 넘겨 주기가 너무 많음"},
      {1, "https://example.net/x", "확인 실패: 허용 안 된 주소로 넘겨 줌 example.net"},
      {1, "http://cdn.quorbel.com/x", "확인 실패: 허용 안 된 주소로 넘겨 줌 cdn.quorbel.com"},
      {1, "https://cdn.quorbel.com:8443/x", "확인 실패: 허용 안 된 주소로 넘겨 줌 cdn.quorbel.com"},
      {2, "https://a@quorbel.com/x", "확인 실패: 허용 안 된 주소로 넘겨 줌 quorbel.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.made) + " " + c.target);
    auto st = redirectAllowed(c.made, c.target, r);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kVerify));
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// Relative references resolve against the web origin, and "../../x" stops at the root. An absolute
// or scheme-relative result has to pass the host rules, and the refusal names only the host.
TEST(ResolveUrl, RelativeToTheWebOriginAndRefusedOffTheHosts) {
  const Rules r = releaseRules();
  const struct {
    const char* ref;
    const char* want;  // the resolved URL, or the exact error text
    bool ok;
  } cases[] = {
      {"x.exe", "https://quorbel.com/x.exe", true},
      {"/downloads/x.exe", "https://quorbel.com/downloads/x.exe", true},
      {"downloads/a.zip?v=2", "https://quorbel.com/downloads/a.zip?v=2", true},
      {"../../x", "https://quorbel.com/x", true},
      {"https://cdn.quorbel.com/r/a.tar.gz", "https://cdn.quorbel.com/r/a.tar.gz", true},
      {"https://quorbel.com:443/a", "https://quorbel.com:443/a", true},
      {"https://cdn.quorbel.com:8443/a", "확인 실패: 허용 안 된 주소 cdn.quorbel.com", false},
      {"https://u:p@cdn.quorbel.com/a", "확인 실패: 허용 안 된 주소 cdn.quorbel.com", false},
      {"http://cdn.quorbel.com/a", "확인 실패: 허용 안 된 주소 cdn.quorbel.com", false},
      {"//example.net/a", "확인 실패: 허용 안 된 주소 example.net", false},
      {"https://example.net/a", "확인 실패: 허용 안 된 주소 example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = resolveUrl(c.ref, r);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().is(kVerify));
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // A reference that does not parse is a verify error too.
  for (const char* bad : {"%zz", "a b", "https://[x/"}) {
    auto got = resolveUrl(bad, r);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().is(kVerify)) << bad;
  }
}

// Section 7.1 of RFC 8032: public key, message, signature.
struct Vector {
  // A label for SCOPED_TRACE.
  const char* name;
  // The public key as 64 hex digits, which is 32 bytes.
  const char* key;
  // The message in hex; it is a std::string so its length can be checked against the decoded size.
  std::string message;
  // The signature as 128 hex digits, which is 64 bytes; the pieces are joined by literal
  // concatenation.
  const char* signature;
};

// The long message is split into adjacent literals only to keep source lines short; the compiler
// joins them into one string.
std::vector<Vector> rfc8032() {
  return {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9"
       "f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b2"
       "0329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd17"
       "7e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a3"
       "6553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8"
       "bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdc"
       "b7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acb"
       "bb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd6"
       "5f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d"
       "9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46"
       "128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af"
       "8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47"
       "acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847d"
       "d988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6e"
       "e34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd"
       "4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939a"
       "e49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721"
       "aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496"
       "afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f"
       "3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb6860693"
       "7380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a"
       "3b8ca"
       "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

// Each vector must verify as plain Base64, with a trailing newline, with surrounding whitespace,
// and when listed after a short key that verify passes over. With the first vector's key placed
// first it must still verify, because verify tries the keys in turn. The wrong key alone, or a
// changed message, gives the mismatch error.
TEST(Verify, PublishedVectorsVerifyWithAnyOfTheKeysInTurn) {
  const auto vectors = rfc8032();
  // The first vector's key serves as the wrong key for all the others; for the first vector itself
  // the key check is skipped.
  const std::string otherKey = fromHex(vectors[0].key);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::string key = fromHex(v.key);
    const std::string message = fromHex(v.message);
    // verify takes the signature file's text, so the raw bytes are Base64-encoded first.
    const std::string sig = test::base64(fromHex(v.signature));
    // Confirms that fromHex used every digit; an odd-length hex string would fail here.
    ASSERT_EQ(message.size() * 2, v.message.size());
    EXPECT_TRUE(verify(message, sig, {key}));
    EXPECT_TRUE(verify(message, sig + "\n", {key})) << "a trailing newline is allowed";
    EXPECT_TRUE(verify(message, "  \t" + sig + "\r\n", {key}));
    EXPECT_TRUE(verify(message, sig, {"short", key})) << "a key not 32 bytes long is passed over";
    if (key != otherKey) {
      EXPECT_TRUE(verify(message, sig, {otherKey, key})) << "the second key";
      auto wrong = verify(message, sig, {otherKey});
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().text(), "확인 실패: 서명이 맞지 않음");
    }
    auto changed = verify(message + "x", sig, {key});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "확인 실패: 서명이 맞지 않음");
  }
}

// A signature that decodes to the wrong length (63 or 65 bytes), is empty or blank, is not Base64,
// or is raw bytes is a format error. A single flipped bit, or an empty key list, is a mismatch
// instead.
TEST(Verify, FormatErrorsAreNotMismatches) {
  Ed25519Key key;
  const std::string data = "{\"version\":\"1.2.3\"}";
  const std::string raw = key.signRaw(data);
  const struct {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"63 bytes", test::base64(raw.substr(0, 63)), "확인 실패: 서명 형식이 틀림"},
      {"65 bytes", test::base64(raw + "x"), "확인 실패: 서명 형식이 틀림"},
      {"empty", "", "확인 실패: 서명 형식이 틀림"},
      {"blank", " \n", "확인 실패: 서명 형식이 틀림"},
      {"not Base64", std::string(86, '!') + "==", "확인 실패: 서명 형식이 틀림"},
      {"URL alphabet", "-_" + test::base64(raw).substr(2), nullptr},
      {"raw bytes", raw, "확인 실패: 서명 형식이 틀림"},
      {"one bit off", test::base64(std::string(1, static_cast<char>(raw[0] ^ 1)) + raw.substr(1)),
       "확인 실패: 서명이 맞지 않음"},
      {"no keys", key.signatureFile(data), "확인 실패: 서명이 맞지 않음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "no keys" row uses an empty key list, which shows that no keys at all yields a
    // mismatch and not some other error.
    const std::vector<std::string> keys = std::string_view(c.name) == "no keys"
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{key.publicRaw()};
    auto st = verify(data, c.file, keys);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kVerify));
    // The URL-safe alphabet is no standard Base64: whichever way it fails, it fails as format.
    EXPECT_EQ(st.error().text(), c.error ? c.error : "확인 실패: 서명 형식이 틀림");
  }
}

// Fetching from a release server that answers as both hosts of a development build.
class Fetching : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    server_ = std::make_unique<ReleaseServer>(path());
    rules_ = Rules{.webHost = "127.0.0.1",
                   .cdnHost = "localhost",
                   .port = server_->port(),
                   .keys = {first_.publicRaw(), second_.publicRaw()},
                   .version = "1.2.3"};
  }
  void TearDown() override {
    // The server stops before the sandbox folder it serves from is removed.
    server_.reset();
    Sandbox::TearDown();
  }
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = 10s) {
    // The client trusts the server's own CA file; tests that need quick transport failures pass a
    // shorter timeout.
    return std::make_unique<Client>(rules_, server_->caFile(), timeout);
  }
  std::string web(std::string_view path) const { return server_->url("127.0.0.1", path); }
  std::string cdn(std::string_view path) const { return server_->url("localhost", path); }
  // The document and its signature file at `path` on the web host.
  void publish(const std::string& path, const std::string& doc, const Ed25519Key& key) {
    // The document goes on the web host, and its signature at the same path plus ".sig".
    server_->route("127.0.0.1", path, Route::ok(doc));
    server_->route("127.0.0.1", path + ".sig", Route::ok(key.signatureFile(doc)));
  }

  // Holds unknown members ("future", "extra"), a size that is missing and one that is null, and
  // relative and absolute URLs, so decoding must ignore the extras and keep the URLs as written.
  static constexpr std::string_view kManifest = R"({
    "version": "1.4.0", "releasedAt": "2026-01-02T03:04:05Z", "notes": ["빠름", "고침"],
    "future": {"ignored": true},
    "files": {
      "linux-amd64": {"url": "/downloads/q-linux-amd64", "sha256": "ab", "size": 1234},
      "darwin-universal": {"url": "https://localhost/q.zip", "sha256": "cd", "extra": 1},
      "windows-amd64": {"url": "q.exe", "sha256": "ef", "size": null}
    }
  })";

  std::unique_ptr<ReleaseServer> server_;
  Ed25519Key first_, second_, stranger_;
  Rules rules_;
  // Bounds every fetch in a test to 60 seconds overall.
  Context ctx_ = Context::background().withTimeout(60s);
};

TEST_F(Fetching, ReleaseSignedWithTheSecondKeyLoadsWithItsFields) {
  publish("/downloads/app.json", std::string(kManifest), second_);
  auto c = client();
  // loadRelease takes a path relative to the web origin and fetches the document, then its ".sig".
  auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->version, "1.4.0");
  EXPECT_EQ(rel->releasedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(rel->notes, (std::vector<std::string>{"빠름", "고침"}));
  ASSERT_EQ(rel->files.size(), 3u);
  // File URLs come back as written in the manifest, not resolved.
  EXPECT_EQ(rel->files.at("linux-amd64").url, "/downloads/q-linux-amd64");
  EXPECT_EQ(rel->files.at("linux-amd64").sha256, "ab");
  EXPECT_EQ(rel->files.at("linux-amd64").size, 1234);
  // A missing size and a null size both read as 0.
  EXPECT_EQ(rel->files.at("darwin-universal").size, 0);
  EXPECT_EQ(rel->files.at("windows-amd64").size, 0);

  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/downloads/app.json");
  EXPECT_EQ(log[1].path, "/downloads/app.json.sig");
  // Both requests carry the user agent built from the rules' version and ask caches not to answer.
  for (const auto& r : log) {
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.at("user-agent"), "QuorbelUpdater/1.2.3");
    EXPECT_EQ(r.headers.at("cache-control"), "no-cache");
  }
}

TEST_F(Fetching, SignedBytesComeBackExactlyAsReceived) {
  // Trailing "\r\n", a tab and a space must come back unchanged, because the signature covers the
  // exact bytes.
  const std::string doc = "{\"version\":\"2\"}\r\n\t ";
  publish("/d.json", doc, first_);
  auto c = client();
  auto got = fetchSigned(ctx_, *c, web("/d.json"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, doc);
}

TEST_F(Fetching, WebToCdnRedirectIsFollowed) {
  const std::string doc(kManifest);
  // Both files redirect to the CDN, the signature with status 307, giving four requests in order:
  // document redirect, document, signature redirect, signature.
  server_->route("127.0.0.1", "/downloads/app.json", Route::redirect(cdn("/r/app.json")));
  server_->route("127.0.0.1", "/downloads/app.json.sig",
                 Route::redirect(cdn("/r/app.json.sig"), 307));
  server_->route("localhost", "/r/app.json", Route::ok(doc));
  server_->route("localhost", "/r/app.json.sig", Route::ok(first_.signatureFile(doc)));
  auto c = client();
  auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->version, "1.4.0");
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].host, "localhost");
  // The follow-up request on the CDN host still carries the updater's user agent.
  EXPECT_EQ(log[1].headers.at("user-agent"), "QuorbelUpdater/1.2.3");
}

TEST_F(Fetching, FiveRequestsInAChainAreAllowedAndASixthIsNot) {
  // Chain a is six requests deep (a1 to a6); chain b is five (b1 to b5).
  for (int i = 1; i < 6; ++i)
    server_->route("/a" + std::to_string(i), Route::redirect("/a" + std::to_string(i + 1)));
  server_->route("/a6", Route::ok("six"));
  for (int i = 1; i < 5; ++i)
    server_->route("/b" + std::to_string(i), Route::redirect("/b" + std::to_string(i + 1)));
  server_->route("/b5", Route::ok("five"));
  auto c = client();

  auto five = get(ctx_, *c, web("/b1"), 100);
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(*five, "five");
  // The five requests of chain b are all allowed.
  EXPECT_EQ(server_->requests().size(), 5u);

  server_->clearLog();
  auto six = get(ctx_, *c, web("/a1"), 100);
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().is(kVerify)) << six.error().text();
  EXPECT_NE(six.error().text().find("넘겨 주기가 너무 많음"), std::string::npos);
  // Chain a would need a sixth request, which is refused before it is sent, just as
  // redirectAllowed refuses with 5 made.
  EXPECT_EQ(server_->requests().size(), 5u) << "the sixth request is never made";
}

TEST_F(Fetching, RedirectsOffTheAllowedHostsAreRefused) {
  const int port = server_->port();
  const struct {
    std::string location;
    std::string host;  // as the refusal names it
  } cases[] = {
      {"https://example.invalid/app.json", "example.invalid"},
      {"http://localhost:" + std::to_string(port) + "/ok", "localhost"},
      {"https://localhost:" + std::to_string(port == 1 ? 2 : 1) + "/ok", "localhost"},
      {"https://u@localhost:" + std::to_string(port) + "/ok", "localhost"},
      {"https://127.0.0.2:" + std::to_string(port) + "/ok", "127.0.0.2"},
      {"//example.invalid/x", "example.invalid"},
  };
  server_->route("/ok", Route::ok("reached"));
  auto c = client();
  // Each Location tried is off the hosts, plain http, on the wrong port, carries user info, names
  // another loopback address or is scheme-relative; only the /start request reaches the server.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.location);
    server_->clearLog();
    server_->route("/start", Route::redirect(cs.location));
    auto got = get(ctx_, *c, cdn("/start"), 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kVerify)) << got.error().text();
    EXPECT_NE(got.error().text().find("확인 실패: 허용 안 된 주소로 넘겨 줌 " + cs.host),
              std::string::npos)
        << got.error().text();
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

// 429 and the 5xx statuses are network errors; every other non-200 answer, including 204, 304 and
// a 302 without a Location, is a verify error. The text is the sentinel's text, ": ", the URL,
// then " → " and the status.
TEST_F(Fetching, AnswersAreSortedIntoNetworkAndVerifyFailures) {
  const struct {
    Route route;
    const Sentinel* kind;
    std::string suffix;  // the text after the sentinel's
  } cases[] = {
      {Route::withStatus(429), &kNetwork, " → 429"}, {Route::withStatus(500), &kNetwork, " → 500"},
      {Route::withStatus(503), &kNetwork, " → 503"}, {Route::withStatus(404), &kVerify, " → 404"},
      {Route::withStatus(403), &kVerify, " → 403"},  {Route::withStatus(204), &kVerify, " → 204"},
      {Route{.status = 302}, &kVerify, " → 302"},  // no Location: nothing to follow
      {Route::withStatus(304), &kVerify, " → 304"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.suffix);
    server_->route("/s", cs.route);
    auto got = get(ctx_, *c, cdn("/s"), 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*cs.kind));
    EXPECT_EQ(got.error().text(), std::string(cs.kind->text) + ": " + cdn("/s") + cs.suffix);
  }
}

TEST_F(Fetching, TransportFailuresAreNetworkErrors) {
  // "stall" stops sending after part of the answer, and "short" announces 100 bytes but sends 3;
  // with a 300 ms timeout both must end as network errors.
  server_->route("/stall", Route{.body = "x", .stall = true});
  server_->route("/short", Route{.body = "abc", .announcedLength = 100});
  auto quick = client(300ms);
  for (const char* path : {"/stall", "/short"}) {
    auto got = get(ctx_, *quick, web(path), 1000);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().is(kNetwork)) << got.error().text();
  }
  // Nothing listens on the rules' port of another rule set.
  Rules closed = rules_;
  // Port 1 is allowed by these rules, so the request passes the host check and fails to connect,
  // which makes it a network error.
  closed.port = 1;
  Client nowhere(closed, server_->caFile(), 5s);
  auto refused = get(ctx_, nowhere, "https://127.0.0.1:1/x", 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNetwork)) << refused.error().text();
}

TEST_F(Fetching, AnAddressOffTheHostsIsNeverAsked) {
  auto c = client();
  const std::string port = std::to_string(server_->port());
  for (const std::string& url : std::vector<std::string>{
           "https://example.invalid/x", "http://127.0.0.1:" + port + "/x",
           "https://127.0.0.1:" + port + "0/x", "https://u@localhost:" + port + "/x"}) {
    auto got = get(ctx_, *c, url, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "확인 실패: 허용 안 된 주소 " + url);
    EXPECT_TRUE(got.error().is(kVerify));
  }
  EXPECT_TRUE(server_->requests().empty());
}

// 1 << 20 is 1048576 bytes, accepted whether or not the body is chunked; one byte more is refused.
TEST_F(Fetching, AManifestOfExactlyOneMebibyteIsTheLargest) {
  const std::size_t kMiB = 1 << 20;
  auto c = client();
  const struct {
    const char* name;
    std::size_t size;
    bool chunked;
    bool ok;
  } cases[] = {
      {"exactly", kMiB, false, true},
      {"exactly, chunked", kMiB, true, true},
      {"one more", kMiB + 1, false, false},
      {"one more, chunked", kMiB + 1, true, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string doc = "{\"version\":\"1.0.0\",\"notes\":[\"";
    // The prefix up to the opening quote of the note is 29 characters and the closing "]} adds 3,
    // so the note is size minus 32 characters: 1048544 in the "exactly" case.
    doc += std::string(cs.size - doc.size() - 3, 'n') + "\"]}";
    ASSERT_EQ(doc.size(), cs.size);
    server_->route("/downloads/app.json", Route{.body = doc, .chunked = cs.chunked});
    server_->route("/downloads/app.json.sig", Route::ok(first_.signatureFile(doc)));
    auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
    if (cs.ok) {
      ASSERT_TRUE(rel) << rel.error().text();
      EXPECT_EQ(rel->notes.at(0).size(), cs.size - 32);
    } else {
      ASSERT_FALSE(rel);
      EXPECT_EQ(rel.error().text(), "확인 실패: 응답이 너무 큼");
    }
  }
}

// A 404, a signature over 4096 bytes and a redirect off the hosts all give the same fixed verify
// text. 500 and 429 keep the network kind with the signature URL and the status, and a cut-short
// body is a network error.
TEST_F(Fetching, SignatureFileThatCannotBeFetched) {
  const std::string doc(kManifest);
  const struct {
    const char* name;
    Route sig;
    const Sentinel* kind;
    std::string text;  // empty: only the kind is checked
  } cases[] = {
      {"missing", Route::withStatus(404), &kVerify, "확인 실패: 서명 파일을 받지 못함"},
      {"too large", Route::ok(std::string(4097, 'A')), &kVerify,
       "확인 실패: 서명 파일을 받지 못함"},
      {"redirected away", Route::redirect("https://example.invalid/s"), &kVerify,
       "확인 실패: 서명 파일을 받지 못함"},
      {"server error", Route::withStatus(500), &kNetwork,
       "네트워크 오류: " + web("/downloads/app.json.sig") + " → 500"},
      {"busy", Route::withStatus(429), &kNetwork,
       "네트워크 오류: " + web("/downloads/app.json.sig") + " → 429"},
      {"cut short", Route{.body = "abc", .announcedLength = 88}, &kNetwork, ""},
  };
  auto c = client();
  server_->route("/downloads/app.json", Route::ok(doc));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    server_->route("/downloads/app.json.sig", cs.sig);
    auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().is(*cs.kind)) << rel.error().text();
    if (!cs.text.empty()) {
      EXPECT_EQ(rel.error().text(), cs.text);
    }
  }
  // A signature file of exactly 4096 bytes is read and then judged by its content.
  server_->route("/downloads/app.json.sig", Route::ok(std::string(4096, 'A')));
  auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "확인 실패: 서명 형식이 틀림");
}

TEST_F(Fetching, TamperedOrForeignManifestsAreRefused) {
  const std::string doc(kManifest);
  std::string flipped = doc;
  // Offset 2 into "1.4.0" is the 4, so the served version becomes "1.5.0" while the signature
  // still covers the original.
  flipped[flipped.find("1.4.0") + 2] = '5';
  const std::string raw = first_.signRaw(doc);
  const struct {
    const char* name;
    std::string served, sig;
    const char* text;
  } cases[] = {
      {"document changed", flipped, first_.signatureFile(doc), "확인 실패: 서명이 맞지 않음"},
      {"byte appended", doc + " ", first_.signatureFile(doc), "확인 실패: 서명이 맞지 않음"},
      {"byte dropped", doc.substr(1), first_.signatureFile(doc), "확인 실패: 서명이 맞지 않음"},
      {"unknown key", doc, stranger_.signatureFile(doc), "확인 실패: 서명이 맞지 않음"},
      {"other document's signature", doc, first_.signatureFile(flipped),
       "확인 실패: 서명이 맞지 않음"},
      {"signature cut", doc, test::base64(raw.substr(0, 63)), "확인 실패: 서명 형식이 틀림"},
      {"signature grown", doc, test::base64(raw + std::string(1, '\0')),
       "확인 실패: 서명 형식이 틀림"},
      {"empty signature", doc, "", "확인 실패: 서명 형식이 틀림"},
      {"hex signature", doc, "e5564300c360ac729086e2cc806e828a", "확인 실패: 서명 형식이 틀림"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    server_->route("/downloads/app.json", Route::ok(cs.served));
    server_->route("/downloads/app.json.sig", Route::ok(cs.sig));
    auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().is(kVerify));
    EXPECT_EQ(rel.error().text(), cs.text);
  }
}

TEST_F(Fetching, SignedButMalformedManifestsAreDecodeErrors) {
  // Each document is validly signed but fails to decode: not JSON, the wrong top-level type,
  // trailing data, members of the wrong type, a fractional size, or a size of 2^64−1 that is out
  // of range.
  const char* cases[] = {
      "not json",
      "[]",
      "\"1.0.0\"",
      "{} {}",
      R"({"version": 5})",
      R"({"releasedAt": false})",
      R"({"notes": "one"})",
      R"({"notes": ["a", 2]})",
      R"({"files": []})",
      R"({"files": {"linux-amd64": "x"}})",
      R"({"files": {"linux-amd64": {"url": 1}}})",
      R"({"files": {"linux-amd64": {"sha256": ["ab"]}}})",
      R"({"files": {"linux-amd64": {"size": "12"}}})",
      R"({"files": {"linux-amd64": {"size": 1.5}}})",
      R"({"files": {"linux-amd64": {"size": 18446744073709551615}}})",
  };
  auto c = client();
  for (const char* doc : cases) {
    SCOPED_TRACE(doc);
    publish("/downloads/app.json", doc, first_);
    auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().is(kVerify));
    // rfind with position 0 checks that the text starts with the decode-error prefix.
    EXPECT_EQ(rel.error().text().rfind("확인 실패: 버전 정보를 읽지 못함: ", 0), 0u)
        << rel.error().text();
  }
  // Nulls, unknown members and an empty object are all fine.
  publish("/downloads/app.json", R"({"version":null,"notes":null,"files":null,"x":[1]})", first_);
  auto rel = loadRelease(ctx_, *c, "/downloads/app.json");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_TRUE(rel->version.empty());
  EXPECT_TRUE(rel->files.empty());
}

TEST_F(Fetching, DevelopmentRulesComeFromTheSource) {
  // A development source carries its keys as Base64 text and its own CA file.
  consts::UpdateSource source{.webHost = "127.0.0.1",
                              .cdnHost = "localhost",
                              .port = server_->port(),
                              .keyTexts = {first_.publicBase64(), second_.publicBase64()},
                              .caFile = server_->caFile()};
  auto rules = rulesFor(source, "9.9.9");
  ASSERT_TRUE(rules) << rules.error().text();
  // The key texts decode to the same raw keys the fixture's rules hold, and webOrigin includes the
  // server's port.
  EXPECT_EQ(rules->keys, rules_.keys);
  EXPECT_EQ(rules->webOrigin(), "https://127.0.0.1:" + std::to_string(server_->port()));
  // "AAAA" decodes to 3 bytes, not a 32-byte key, so the whole rule set is refused and the error
  // quotes the bad text.
  source.keyTexts.push_back("AAAA");
  auto bad = rulesFor(source, "9.9.9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "consts: 잘못된 공개키 AAAA");
}

}  // namespace
}  // namespace qb::manifest
