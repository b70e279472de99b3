// Failure texts and the engines' picture inputs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agent/run/runner.hpp"

namespace qb::agent {
namespace {

namespace json = boost::json;

TEST(RunnerTexts, DetailLine) {
  struct Case {
    std::string in, token, want;
  };
  // 199 ASCII letters plus two Hangul characters, 201 characters in all.
  const std::string cut = std::string(199, 'a') + "가나";
  const std::vector<Case> cases = {
      {"  plain  ", "", "plain"},
      {"key tok-1 and tok-1", "tok-1", "key <token> and <token>"},
      {"key to\x1b[1mk-1\x1b[0m end", "tok-1",
       "key <token> end"},                                   // whole again once the escapes go
      {"a to\x1b[0mk b tok", "tok", "a <token> b <token>"},  // a mark already made stays one
      {"a\x1b[1;31mred\x1b[0m b", "", "ared b"},
      {"a\x1b[?25l b", "", "a b"},
      {"title\x1b]0;window\x07 end", "", "title end"},
      {"link\x1b]8;;http://x\x1b\\ here", "", "link here"},
      {"unterminated \x1b]0;rest", "", "unterminated \x1b]0;rest"},
      {"many\n\t  spaces\r\nhere", "", "many spaces here"},
      {std::string(200, 'x'), "", std::string(200, 'x')},
      {cut, "", std::string(199, 'a') + "가…"},
      {"no token given", "", "no token given"},
  };
  for (const auto& c : cases) EXPECT_EQ(detailLine(c.in, c.token), c.want) << c.in;
}

// Every text of an engine that may reach a detail or the log hides the token, also where an
// escape splits it, whichever form the text takes there.
TEST(RunnerTexts, ATokenSplitByEscapesIsHiddenOnEveryPath) {
  const std::string token = "qrt_abcdef";
  struct Case {
    std::string in, engine, scrubbed;
  };
  // The engine form keeps the line breaks; the scrubbed form trims and joins lines with " / ".
  // Both hide a token rebuilt from pieces around any escape.
  const std::vector<Case> cases = {
      {"auth qrt_abc\x1b[0mdef failed", "auth <token> failed", "auth <token> failed"},
      {"qrt_\x1b[1;31mabc\x1b[0mdef", "<token>", "<token>"},
      {"line one\nkey qrt_abc\x1b]8;;http://x\x1b\\def\n", "line one\nkey <token>\n",
       "line one / key <token>"},
      {"qrt_abcdef and qrt_ab\x1b[?25lcdef", "<token> and <token>", "<token> and <token>"},
      {"\x1b[32mgreen\x1b[0m only", "green only", "green only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engineText(c.in, token), c.engine) << c.in;
    EXPECT_EQ(scrub(c.in, token), c.scrubbed) << c.in;
    // No detail may keep even the token's first seven characters.
    EXPECT_EQ(detailLine(c.in, token).find("qrt_abc"), std::string::npos) << c.in;
  }
  // Escapes are removed even when no token is given.
  EXPECT_EQ(engineText("\x1b[1mnpm\x1b[22m warn", ""), "npm warn");
}

TEST(RunnerTexts, ScrubLastLineAndClass) {
  EXPECT_EQ(scrub("  one\ntwo tok  \n", "tok"), "one / two <token>");
  // Scrub keeps the end of a long text within 300 bytes. 400 a plus 끝 keeps its last character; 가
  // plus 299 a is 302 bytes, and its last 300 bytes would begin inside 가, so only the 299 a
  // remain.
  const std::string longText = std::string(400, 'a') + "끝";
  const std::string s = scrub(longText, "");
  EXPECT_LE(s.size(), 300u);
  EXPECT_TRUE(s.ends_with("끝"));
  EXPECT_EQ(scrub("가" + std::string(299, 'a'), ""),
            std::string(299, 'a'));  // starts on a character

  // The last non-empty line, trimmed; empty input gives an empty string.
  EXPECT_EQ(lastLine("first\n  last one  \n\n"), "last one");
  EXPECT_EQ(lastLine("only"), "only");
  EXPECT_EQ(lastLine(""), "");

  EXPECT_EQ(stderrClass(" \n"), "empty");
  // A text that has both markers is classed unknown_option.
  EXPECT_EQ(stderrClass("error: unknown option '--x'\nNo conversation found"), "unknown_option");
  EXPECT_EQ(stderrClass("No conversation found with session ID: x"), "no_conversation");
  EXPECT_EQ(stderrClass("crash"), "other");
}

TEST(RunnerTexts, FailDetailOnlyForCodesThatCarryOne) {
  // Only these three codes carry a detail, cleaned like a detail line.
  for (std::string_view code : {kCliLoggedOut, kCliRateLimited, kModelUnavailable}) {
    const Event e = failDetail(code, " Not  logged in tok ", "tok");
    EXPECT_EQ(e.type, kError);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.detail, "Not logged in <token>");
  }
  for (std::string_view code : {kInternal, kTimeout, kGuardFailed, kCliMissing, kProbeFailed}) {
    EXPECT_EQ(failDetail(code, "something", "").detail, "") << code;
  }
}

std::vector<Image> pictures() {
  // The first picture's data contains a NUL byte, so its length is given explicitly. Only img-2
  // and img-3 are marked kept, and img-2's seventh field differs from its original type.
  return {Image{"img-1", "a b.png", "image/png", 1234, 640, 480, "image/png",
                std::string("\x89PNG\0\x01", 6), false},
          Image{"img-2", "c.heic", "image/heic", 99, 10, 20, "image/jpeg", "xyz", true},
          Image{"img-3", "d.gif", "image/gif", 5, 1, 1, "image/gif", "ab", true}};
}

TEST(RunnerInputs, LabelAndHint) {
  // The label gives the id, the quoted name, the third field's type, width x height, and the byte
  // size.
  EXPECT_EQ(pictures()[0].label(),
            "Attachment img-1: \"a b.png\" (image/png, 640x480, 1234 bytes)");
  EXPECT_EQ(keptHint(pictures()),
            "To put \"img-2\", \"img-3\" on a web page, call the Quorbel chrome_upload_file tool "
            "with attachments: "
            "[\"img-2\", \"img-3\"]. Quorbel uploads the original file.");
  // With no kept picture there is no hint.
  EXPECT_EQ(keptHint({pictures()[0]}), "");
}

TEST(RunnerInputs, ClaudeInput) {
  const auto imgs = pictures();
  const std::string in = claudeInput("look", imgs);
  ASSERT_TRUE(in.ends_with("}\n"));
  EXPECT_EQ(in.find('\n'), in.size() - 1);
  const auto doc = json::parse(in).as_object();
  EXPECT_EQ(doc.at("type").as_string(), "user");
  const auto& msg = doc.at("message").as_object();
  EXPECT_EQ(msg.at("role").as_string(), "user");
  const auto& content = msg.at("content").as_array();
  // Two blocks per picture (its label, then its base64 image), then the hint, then the prompt:
  // 3×2+1+1 = 8.
  ASSERT_EQ(content.size(), 8u);
  EXPECT_EQ(content[0], (json::object{{"type", "text"}, {"text", imgs[0].label()}}));
  EXPECT_EQ(content[1], (json::object{{"type", "image"},
                                      {"source", json::object{{"type", "base64"},
                                                              {"media_type", "image/png"},
                                                              {"data", "iVBORwAB"}}}}));
  // The base64 of "xyz" and "ab"; the two-byte data shows the = padding.
  EXPECT_EQ(content[3].at("source").at("data").as_string(), "eHl6");
  EXPECT_EQ(content[5].at("source").at("data").as_string(), "YWI=");
  EXPECT_EQ(content[6].at("text").as_string(), keptHint(imgs));
  EXPECT_EQ(content[7], (json::object{{"type", "text"}, {"text", "look"}}));
  // Member order is part of the form.
  EXPECT_TRUE(in.starts_with(R"({"type":"user","message":{"role":"user","content":[)"));
  // An empty prompt with one unkept picture gives only its label and image: no hint and no empty
  // text block.
  EXPECT_EQ(json::parse(claudeInput("", {imgs[0]})).at("message").at("content").as_array().size(),
            2u);
}

TEST(RunnerInputs, CodexPrompt) {
  const auto imgs = pictures();
  // Labels go one per line, then the hint, then a blank line and the prompt; with no pictures the
  // prompt is passed unchanged.
  EXPECT_EQ(codexPrompt("just text", {}), "just text");
  EXPECT_EQ(codexPrompt("look", imgs), imgs[0].label() + "\n" + imgs[1].label() + "\n" +
                                           imgs[2].label() + "\n" + keptHint(imgs) + "\n\nlook");
  EXPECT_EQ(codexPrompt("", {imgs[0]}), imgs[0].label() + "\n");
}

TEST(RunnerInputs, WriteImages) {
  auto imgs = pictures();
  imgs.push_back(Image{"img-4", "e", "image/webp", 1, 1, 1, "image/webp", "w", false});
  imgs.push_back(Image{"img-5", "f", "x/y", 1, 1, 1, "application/octet-stream", "o", false});
  std::string dir;
  {
    // File extensions follow the seventh field's type; the unknown application/octet-stream still
    // gets .jpg.
    auto files = writeImages(imgs);
    ASSERT_TRUE(files) << files.error().text();
    dir = files->dir();
    EXPECT_TRUE(std::filesystem::path(dir).filename().string().starts_with("quorbel-img-"));
    const std::vector<std::string> want = {
        "--image=" + dir + "/img-1.png", "--image=" + dir + "/img-2.jpg",
        "--image=" + dir + "/img-3.gif", "--image=" + dir + "/img-4.webp",
        "--image=" + dir + "/img-5.jpg"};
    EXPECT_EQ(files->args(), want);
    std::ifstream in(dir + "/img-1.png", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), imgs[0].data);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/img-1.png").c_str(), &st), 0);
    // Picture files are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Destroying the result at the end of the block deletes the folder and its files.
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A name from outside never leaves the folder.
  for (std::string bad : {"../escape", "a/b", "", "img-1.."}) {
    auto refused = writeImages({Image{bad, "n", "t", 1, 1, 1, "image/png", "x", false}});
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace qb::agent
