/*
 * Exercises the picture-attachment checks. sniff names an image type from its leading signature
 * bytes, cleanAttachName turns any file name into a short printable one, the patterns validate
 * ids, media types, stored keys and chat ids, and base64 carries view bytes. checkImages combines
 * these to accept or reject all of a message's pictures at once, returning metas, agent images and
 * file records. toJson and attachFromJson round-trip an Attach with its view bytes in base64.
 */
#include "appchat/attach.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "appchat/patterns.hpp"
#include "base/base64.hpp"

namespace qb::appchat {
namespace {
namespace json = boost::json;
using namespace std::string_literals;

const std::string kJpeg = "\xFF\xD8\xFF\xE0rest"s;
const std::string kPng = "\x89PNG\r\n\x1A\n"s;
const std::string kGif = "GIF89a"s;
// The s suffix makes a std::string literal, so embedded NUL bytes stay part of the value instead
// of ending it.
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;
const std::string kGrin = "\xF0\x9F\x98\x80";
// Two distinct 32-character lowercase strings that pass isStoredKey, used as stored file keys.
const std::string kKeyA(32, 'a'), kKeyB(32, 'b');

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Sniff, MagicBytes) {
  struct Case {
    std::string bytes, want;
  };
  // Signatures are matched byte for byte and case-sensitively, so a lowercase tag or one changed
  // lead byte gives "". Content outside the four picture types, such as SVG text or a RIFF file
  // tagged WAVE, also gives "".
  const Case cases[] = {
      {kJpeg, "image/jpeg"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {kPng, "image/png"},
      {"\x89PNG"s, "image/png"},
      {kGif, "image/gif"},
      {"GIF87a", "image/gif"},
      {kWebp, "image/webp"},
      {"RIFF\0\0\0\0WEBPx"s, "image/webp"},  // 13 bytes
      {"RIFF\0\0\0\0WEB"s, ""},
      {"RIFF\0\0\0\0WAVEfmt "s, ""},
      {"\xFF\xD8"s, ""},
      {"\x88PNG"s, ""},
      {"\x89png"s, ""},
      {"GIF7", ""},
      {"", ""},
      {"<svg xmlns=", ""},
      {"BM6\0\0\0"s, ""},
  };
  // Serializing as a JSON string prints control and NUL bytes escaped in failure messages.
  for (const auto& c : cases)
    EXPECT_EQ(sniff(c.bytes), c.want) << json::serialize(json::string(c.bytes));
}

TEST(Sniff, TwelveByteWebpCounts) {
  // "longer than 11 bytes": twelve is enough when the tag is there.
  EXPECT_EQ(sniff("RIFF\0\0\0\0WEBP"s), "image/webp");
}

TEST(CleanAttachName, HostileNames) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Controls, DEL, NUL, double quotes and backslashes are dropped with no space left behind, while
  // slashes and dot names are kept. Unicode spaces, BOM and NEL become a space, runs collapse to
  // one, and the ends are trimmed. A zero-width space is not treated as a space. An empty result
  // becomes "image", and bad UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"plain", "cat.png", "cat.png"},
      {"controls vanish without a space", "a\tb\nc\rd", "abcd"},
      {"only controls and a quote", "\t\n\"", "image"},
      {"empty", "", "image"},
      {"quotes and backslashes", R"(my "best"\cat.png)", "my bestcat.png"},
      {"DEL and NUL",
       "a\x7F"
       "b\0c"s,
       "abc"},
      {"path separators: slash kept, backslash dropped", "../../etc/passwd", "../../etc/passwd"},
      {"windows path", R"(C:\Users\me\cat.png)", "C:Usersmecat.png"},
      {"space runs collapse",
       "  a   \xE3\x80\x80 b\xC2\xA0\xC2\xA0"
       "c  ",
       "a b c"},
      {"BOM is white space",
       "\xEF\xBB\xBF"
       "a\xEF\xBB\xBF"
       "b",
       "a b"},
      {"other unicode spaces",
       "a\xE2\x80\x83\xE2\x80\xA8\xE1\x9A\x80"
       "b",
       "a b"},
      {"NEL is a space, not dropped",
       "a\xC2\x85"
       "b",
       "a b"},
      {"zero width space is kept",
       "a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},
      {"only spaces", "   \xE3\x80\x80 ", "image"},
      {"control between spaces", "a \t b", "a b"},
      {"dot names stay", "..", ".."},
      {"dot file", ".hidden", ".hidden"},
      {"bad UTF-8 becomes U+FFFD",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"130 emoji keep 60", repeat(kGrin, 130), repeat(kGrin, 60)},
      {"long ascii cut to 120", std::string(500, 'x'), std::string(120, 'x')},
      {"cut falls before a pair", std::string(119, 'x') + kGrin, std::string(119, 'x')},
      {"cut falls after a space", std::string(119, 'x') + " yz", std::string(119, 'x')},
  };
  // The length limit is 120 UTF-16 units, so each emoji, a surrogate pair, costs two: 130 emoji
  // keep 60. 119 x plus an emoji would need 121 units, so the emoji is dropped whole rather than
  // split. A space left as the 120th unit is trimmed away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanAttachName(c.in), c.want);
  }
}

TEST(Patterns, Table) {
  EXPECT_TRUE(isPictureID("img-1"));
  EXPECT_TRUE(isPictureID("img-999"));
  EXPECT_TRUE(isPictureID("img-007"));
  // An id is lowercase "img-" plus one to three digits, leading zeros allowed, with nothing before
  // or after.
  for (const char* bad : {"img-1000", "img-", "IMG-1", "img-1\n", "img-a", " img-1", "img-1 "})
    EXPECT_FALSE(isPictureID(bad)) << bad;

  for (const char* good :
       {"image/png", "IMAGE/PNG", "application/vnd.ms-excel", "a/b", "image/svg+xml"})
    EXPECT_TRUE(isMediaType(good)) << good;
  // A media type needs exactly one slash between non-empty ASCII parts, with no spaces, controls
  // or NULs. The type may have at most 40 characters and the subtype at most 60, as the case below
  // at exactly those lengths shows. Case is ignored.
  for (const std::string& bad : std::vector<std::string>{
           "image", "/png", "image/", "image/png/x", "image/p ng", "image/png\n",
           std::string(41, 'a') + "/b", "a/" + std::string(61, 'b'),
           "\xE2\x84\xAAind/x"s /* Kelvin sign */, "image/pn\0g"s})
    EXPECT_FALSE(isMediaType(bad)) << bad;
  EXPECT_TRUE(isMediaType(std::string(40, 'a') + "/" + std::string(60, 'b')));

  // A stored key is exactly 32 characters. Lowercase letters and digits pass, and capitals fail.
  EXPECT_TRUE(isStoredKey(kKeyA));
  EXPECT_TRUE(isStoredKey("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isStoredKey(std::string(32, 'A')));
  EXPECT_FALSE(isStoredKey(std::string(31, 'a')));
  EXPECT_FALSE(isStoredKey(std::string(33, 'a')));
  EXPECT_FALSE(isStoredKey(""));

  // A chat id has 1 to 64 characters, each a letter, digit, '_' or '-'.
  EXPECT_TRUE(isChatID("a"));
  EXPECT_TRUE(isChatID("Ab_-09"));
  EXPECT_TRUE(isChatID(std::string(64, 'z')));
  for (const std::string& bad :
       {""s, std::string(65, 'z'), "a.b"s, "a/b"s, "../x"s, "a b"s, "a\n"s, "a\0b"s})
    EXPECT_FALSE(isChatID(bad)) << bad;
}

TEST(Base64, RoundTripAndRefusals) {
  for (const std::string& s :
       {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\0\xFF\x80"s}) {
    auto back = base::decodeBase64(base::encodeBase64(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base::encodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::encodeBase64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(base::encodeBase64("foob"), "Zm9vYg==");
  // The decoder skips CR LF line breaks. It refuses a space, the '-' and '_' letters, missing or
  // extra padding, and data after padding.
  EXPECT_EQ(base::decodeBase64("Zm9v\r\nYmFy").value_or("x"), "foobar");
  for (const char* bad :
       {"Zm9vYg", "Zm9vYg=", "Zm9vY===", "Z===", "Zm9v YmFy", "Zm9v_-==", "Zg==Zg==", "Zm=v", "="})
    EXPECT_FALSE(base::decodeBase64(bad)) << bad;
}

// Builds an attachment that passes checkImages on its own, with view bytes matching its mime, so
// each case changes only one field.
Attach pic(std::string id, const std::string& bytes = kPng, std::string mime = "image/png") {
  Attach a;
  a.id = std::move(id);
  a.name = "cat.png";
  a.type = "image/png";
  a.size = 1000;
  a.width = 10;
  a.height = 20;
  a.view = {std::move(mime), bytes};
  return a;
}

TEST(CheckImages, AcceptsAndFillsEveryRecord) {
  // An empty message is accepted with empty results.
  EXPECT_TRUE(checkImages({}, {}).has_value());
  EXPECT_TRUE(checkImages({}, {}).value().images.empty());

  Attach a = pic("img-1");
  a.name = " my\t\"cat\".png ";
  a.type = "Image/PNG";
  a.stored = AttachStored{kKeyA, kKeyB};
  Attach b = pic("img-2", kJpeg, "image/jpeg");
  b.stored = AttachStored{kKeyA, kKeyA};  // web same as original: not named
  Attach c = pic("img-3", kGif, "image/gif");
  c.stored = AttachStored{"not-a-key", kKeyB};  // not kept at all
  Attach d = pic("img-4", kWebp, "image/webp");
  d.stored = AttachStored{kKeyB, "nope"};  // kept, web not a key

  // img-9 is an id the chat already has, and none of the new ids clash with it.
  auto r = checkImages({a, b, c, d}, std::vector<std::string>{"img-9"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->metas.size(), 4u);
  // The meta carries the cleaned name (trimmed, tab and quotes dropped) and the type lowercased
  // from "Image/PNG".
  EXPECT_EQ(r->metas[0], (AttachMeta{"img-1", "mycat.png", "image/png", 1000, 10, 20}));
  ASSERT_EQ(r->images.size(), 4u);
  const agent::Image& im = r->images[0];
  EXPECT_EQ(
      std::tie(im.id, im.name, im.type, im.size, im.width, im.height, im.mime, im.data, im.kept),
      std::make_tuple("img-1", "mycat.png", "image/png", 1000, 10, 20, "image/png", kPng, true));
  EXPECT_TRUE(r->images[1].kept);
  // kept follows whether original is a valid key. c's bad original drops its file record, so files
  // holds three entries, for a, b and d.
  EXPECT_FALSE(r->images[2].kept);
  EXPECT_TRUE(r->images[3].kept);
  EXPECT_EQ(r->images[1].data, kJpeg);
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].id, "img-1");
  EXPECT_EQ(r->files[0].original, kKeyA);
  EXPECT_EQ(r->files[0].web, kKeyB);
  EXPECT_EQ(r->files[1].id, "img-2");
  // web is left empty when it equals original or is not a key.
  EXPECT_EQ(r->files[1].web, "");
  EXPECT_EQ(r->files[2].id, "img-4");
  EXPECT_EQ(r->files[2].original, kKeyB);
  EXPECT_EQ(r->files[2].web, "");
  EXPECT_EQ(r->images[0].label(),
            R"(Attachment img-1: "mycat.png" (image/png, 10x20, 1000 bytes))");
}

TEST(CheckImages, OneBadPictureRejectsAll) {
  struct Case {
    const char* name;
    std::function<void(Attach&)> spoil;
  };
  // Each case spoils only the middle one of three pictures, and the whole call still fails. The
  // sniffed bytes must match the mime, and the mime must be one of the four picture types in
  // lowercase.
  const Case cases[] = {
      {"png says jpeg bytes", [](Attach& a) { a.view.data = kJpeg; }},
      {"id too long", [](Attach& a) { a.id = "img-1000"; }},
      {"id of another form", [](Attach& a) { a.id = "pic-2"; }},
      {"id already in the chat", [](Attach& a) { a.id = "img-9"; }},
      {"id reused in the message", [](Attach& a) { a.id = "img-1"; }},
      {"bad type", [](Attach& a) { a.type = "image"; }},
      {"negative size", [](Attach& a) { a.size = -1; }},
      {"size over 60 MiB", [](Attach& a) { a.size = kMaxPictureSize + 1; }},
      {"zero width", [](Attach& a) { a.width = 0; }},
      {"too tall", [](Attach& a) { a.height = kMaxPictureSide + 1; }},
      {"mime not a picture", [](Attach& a) { a.view.mime = "image/svg+xml"; }},
      {"mime in capitals", [](Attach& a) { a.view.mime = "image/PNG"; }},
      {"no bytes", [](Attach& a) { a.view.data.clear(); }},
      {"too many bytes", [](Attach& a) { a.view.data = kPng + std::string(kMaxViewBytes, 'x'); }},
      {"unknown bytes", [](Attach& a) { a.view.data = "hello"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach second = pic("img-2");
    c.spoil(second);
    EXPECT_FALSE(
        checkImages({pic("img-1"), second, pic("img-3")}, std::vector<std::string>{"img-9"}));
  }
}

TEST(CheckImages, Limits) {
  Attach edge = pic("img-0");
  edge.size = kMaxPictureSize;
  edge.width = kMaxPictureSide;
  edge.height = 1;
  // The view is exactly kMaxViewBytes long, signature included. With size and width at their
  // maxima here and a size of 0 below, all limits are inclusive.
  edge.view.data = kPng + std::string(kMaxViewBytes - kPng.size(), 'x');
  Attach zero = pic("img-5");
  zero.size = 0;
  EXPECT_TRUE(checkImages({edge, zero}, {}));

  std::vector<Attach> ten, eleven;
  // ten gets img-1 to img-10 and eleven only img-11. The insert then prepends ten, so eleven holds
  // img-1 to img-11.
  for (int i = 1; i <= 11; ++i) (i <= 10 ? ten : eleven).push_back(pic("img-" + std::to_string(i)));
  eleven.insert(eleven.begin(), ten.begin(), ten.end());
  EXPECT_TRUE(checkImages(ten, {}));
  EXPECT_FALSE(checkImages(eleven, {}));

  // Twenty per chat, counting the pictures it already has.
  std::vector<std::string> have;
  for (int i = 100; i < 110; ++i) have.push_back("img-" + std::to_string(i));
  // 10 existing plus 10 new makes 20 and passes. One more existing makes 21 and fails.
  EXPECT_TRUE(checkImages(ten, have));
  have.push_back("img-110");
  EXPECT_FALSE(checkImages(ten, have));
}

TEST(Attach, JsonRoundTripAndErrors) {
  Attach a = pic("img-1", kJpeg, "image/jpeg");
  a.stored = AttachStored{kKeyA, ""};
  const std::string text = json::serialize(toJson(a));
  // The view data is base64, and stored omits its empty web.
  EXPECT_EQ(
      text,
      R"({"id":"img-1","name":"cat.png","type":"image/png","size":1000,"width":10,"height":20,)"
      R"("view":{"mime":"image/jpeg","data":"/9j/4HJlc3Q="},"stored":{"original":")" +
          kKeyA + R"("}})");
  auto back = attachFromJson(json::parse(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);

  // With no stored value, the key is left out entirely.
  a.stored.reset();
  EXPECT_EQ(json::serialize(toJson(a)).find("stored"), std::string::npos);

  // Unknown keys are ignored, a null stored means none, and missing fields keep their defaults.
  auto noStored = attachFromJson(json::parse(
      R"({"id":"img-2","view":{"mime":"image/png","data":"iVBORw=="},"stored":null,"x":1})"));
  ASSERT_TRUE(noStored);
  EXPECT_FALSE(noStored->stored);
  EXPECT_EQ(noStored->view.data, "\x89PNG");

  // A field of the wrong type, a fractional size, bad base64 or a non-object root makes parsing
  // fail.
  for (const char* bad :
       {R"({"id":1})", R"({"view":"x"})", R"({"view":{"data":"%%%"}})", R"({"view":{"mime":5}})",
        R"({"stored":{"web":1}})", R"({"size":1.5})", R"("x")"})
    EXPECT_FALSE(attachFromJson(json::parse(bad))) << bad;
}

}  // namespace
}  // namespace qb::appchat
