// The registration documents, read back by real parsers: systemd's own unit checker, an XML
// parser for the property list and the task document.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "base/text.hpp"
#include "platform/posix/run_program.hpp"
#include "schedule/scheduler.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

using namespace std::literals;

// Returns what follows "ExecStart=" on the first line that starts with it, or an empty string when
// no line does; 10 is the length of that prefix.
std::string execStartOf(const std::string& unit) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("ExecStart=")) return line.substr(10);
  return {};
}

// The full unit for a plain path is checked once, then only the ExecStart line for paths that need
// escaping.
TEST(UnitText, SectionsAndQuoting) {
  EXPECT_EQ(schedule::unitText("/opt/q/quorbel-app"),
            "[Unit]\nDescription=Quorbel app\n\n"
            "[Service]\nExecStart=\"/opt/q/quorbel-app\" run\nRestart=on-failure\nRestartSec=20\n\n"
            "[Install]\nWantedBy=default.target\n");
  struct Case {
    const char* path;
    const char* execStart;
  };
  const Case cases[] = {
      {"/a b/q", R"("/a b/q" run)"},     {"/a%h/q", R"("/a%%h/q" run)"},
      {R"(/a"b/q)", R"("/a\"b/q" run)"}, {R"(/a\b/q)", R"("/a\\b/q" run)"},
      {R"(/%"\)", R"("/%%\"\\" run)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(execStartOf(schedule::unitText(c.path)), c.execStart) << c.path;
}

// Checks units by running systemd-analyze on them, and skips each test when that program is not
// found on /usr/bin:/bin.
class SystemdReads : public test::Sandbox {
 protected:
  // systemd-analyze's findings on the unit for `executable` ("" when it has none).
  std::string verify(const std::string& executable) {
    // The unit file goes inside the sandbox under unit/, and its absolute sandbox path is what
    // systemd-analyze is given.
    write("unit/quorbel-app.service", schedule::unitText(executable));
    auto ran = platform::posix::runProgram(
        "/usr/bin:/bin", {"PATH=/usr/bin:/bin"}, "systemd-analyze",
        {"verify", path("unit/quorbel-app.service")}, true, std::chrono::seconds(60));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
    // When the program cannot be started, the test has already failed, and the non-empty "no
    // answer" also fails any comparison with "".
    if (!ran) return "no answer";
    // A successful verify counts as no findings even if it printed something; only a failing
    // status returns the output.
    return ran->status.success() ? std::string() : ran->output;
  }
  // Writes a stub shell script and marks it 0755, so the unit points at an executable file that
  // exists; returns its sandbox path.
  std::string program(const std::string& rel) {
    write(rel, "#!/bin/sh\n");
    std::filesystem::permissions(path(rel), std::filesystem::perms(0755));
    return path(rel);
  }
  void SetUp() override {
    Sandbox::SetUp();
    if (platform::posix::findOnPath("/usr/bin:/bin", "systemd-analyze").empty())
      GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
};

// The folder name holds a space as well as %h, so both the quoting and the doubling must be right
// for verify to find the program.
TEST_F(SystemdReads, TheUnitStartsTheExactExecutable) {
  // %h would expand to a home folder if it were not doubled, and the program would be missing.
  EXPECT_EQ(verify(program("q%h dir/quorbel-app")), "");
}

TEST_F(SystemdReads, AQuoteInThePathComesBackIntact) {
  // systemd refuses to start a program whose path holds a double quote at all; its refusal
  // names the path it read, which shows the quoting carried it through unchanged.
  const std::string exe = program("q%h \"dir/quorbel-app");
  const std::string found = verify(exe);
  // The finding must hold the whole executable path, quote included, between "special characters:
  // " and a newline.
  EXPECT_NE(found.find("special characters: " + exe + "\n"), std::string::npos) << found;
}

TEST(AgentPlist, ParsesWithItsKeysInOrder) {
  // The ampersand and angle brackets must be escaped, or the parse below fails.
  const std::string exe = "/Users/u/A&B <x>/quorbel-app";
  const std::string text = schedule::agentPlist(exe, "/Users/u/app");
  ASSERT_TRUE(text.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"))
      << text;
  // Tabs only, one more per level inside the root dictionary.
  EXPECT_NE(text.find("\n\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n"
                      "\t\t<false/>\n\t</dict>\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("</dict>\n</plist>\n"));

  pugi::xml_document doc;
  // parse_doctype lets the DOCTYPE line be read as part of the document rather than skipped.
  ASSERT_TRUE(doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_doctype));
  const pugi::xml_node dict = doc.child("plist").child("dict");
  ASSERT_EQ(doc.child("plist").attribute("version").value(), std::string("1.0"));
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Children of the root dict alternate key and value; keys are gathered on their own, and each
  // value is summed up as its element name, then "=text" when its first child is text, then "
  // name=text" for each element child up to the first non-element one.
  for (pugi::xml_node n = dict.first_child(); n; n = n.next_sibling()) {
    if (std::string(n.name()) == "key") {
      keys.emplace_back(n.text().get());
      continue;
    }
    std::string v = n.name();
    if (n.first_child() && n.first_child().type() == pugi::node_pcdata)
      v += "=" + std::string(n.text().get());
    for (pugi::xml_node item = n.first_child(); item && item.type() == pugi::node_element;
         item = item.next_sibling())
      v += " " + std::string(item.name()) + "=" + item.text().get();
    values.push_back(v);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "ProgramArguments", "RunAtLoad", "KeepAlive",
                                            "ThrottleInterval", "StandardOutPath",
                                            "StandardErrorPath", "AssociatedBundleIdentifiers"}));
  // <true/> has no children, so it reads as just "true", and the KeepAlive dictionary reads as
  // "dict key=SuccessfulExit false=". Both log paths sit in the folder given as the second
  // argument.
  EXPECT_EQ(values, (std::vector<std::string>{
                        "string=com.quorbel.app",
                        "array string=" + exe + " string=run",
                        "true",
                        "dict key=SuccessfulExit false=",
                        "integer=20",
                        "string=/Users/u/app/launchd.log",
                        "string=/Users/u/app/launchd.log",
                        "array string=com.quorbel.app",
                    }));
}

// Every element of the task in document order, as "path=text" for leaves.
void walk(const pugi::xml_node& node, const std::string& prefix, std::vector<std::string>& out) {
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    // Skips text and declaration nodes, so the XML declaration never appears in the list.
    if (n.type() != pugi::node_element) continue;
    std::string p = prefix + n.name();
    // Attributes are added in document order, each as [name=value].
    for (const auto& a : n.attributes()) p += std::string("[") + a.name() + "=" + a.value() + "]";
    // An element with no children counts as a leaf too and yields "path=" with empty text.
    const bool leaf = !n.first_child() || n.first_child().type() == pugi::node_pcdata;
    out.push_back(leaf ? p + "=" + n.text().get() : p);
    // Recursing into a leaf adds nothing, since its only child is text.
    walk(n, p + "/", out);
  }
}

TEST(TaskXml, TheTaskReadsBackFromItsUtf16Bytes) {
  // The path holds backslashes, an ampersand, angle brackets and quotes, all of which must survive
  // escaping and the UTF-16 conversion.
  const std::string exe = "C:\\Program Files\\A&B <x> \"q\"\\quorbel-app.exe";
  const std::string bytes = schedule::utf16leWithBom(schedule::taskXml(exe, "PC\\kim"));
  // FF FE is the little-endian byte order mark; each ASCII character of "<?xml" follows as its
  // byte and a zero byte.
  ASSERT_TRUE(bytes.starts_with("\xFF\xFE<\0?\0x\0m\0l\0"sv));
  pugi::xml_document doc;
  // The encoding is named explicitly, and parse_declaration keeps the declaration node so its
  // encoding attribute can be read next.
  ASSERT_TRUE(doc.load_buffer(bytes.data(), bytes.size(),
                              pugi::parse_default | pugi::parse_declaration,
                              pugi::encoding_utf16_le));
  EXPECT_EQ(doc.first_child().attribute("encoding").value(), std::string("UTF-16"));
  std::vector<std::string> got;
  walk(doc, "", got);
  const std::string task =
      "Task[version=1.2][xmlns=http://schemas.microsoft.com/windows/2004/02/mit/task]";
  const std::string s = task + "/Settings/";
  const std::string p = task + "/Principals/Principal[id=Author]";
  const std::vector<std::string> want = {
      task,
      task + "/RegistrationInfo",
      task + "/RegistrationInfo/Author=Quorbel",
      task + "/RegistrationInfo/Description=Quorbel app",
      task + "/RegistrationInfo/URI=\\Quorbel App",
      task + "/Triggers",
      task + "/Triggers/LogonTrigger",
      task + "/Triggers/LogonTrigger/Enabled=true",
      task + "/Triggers/LogonTrigger/UserId=PC\\kim",
      task + "/Principals",
      p,
      p + "/UserId=PC\\kim",
      p + "/LogonType=InteractiveToken",
      p + "/RunLevel=LeastPrivilege",
      task + "/Settings",
      s + "MultipleInstancesPolicy=IgnoreNew",
      s + "DisallowStartIfOnBatteries=false",
      s + "StopIfGoingOnBatteries=false",
      s + "AllowHardTerminate=true",
      s + "StartWhenAvailable=true",
      s + "RunOnlyIfNetworkAvailable=false",
      s + "IdleSettings",
      s + "IdleSettings/StopOnIdleEnd=false",
      s + "IdleSettings/RestartOnIdle=false",
      s + "AllowStartOnDemand=true",
      s + "Enabled=true",
      s + "Hidden=false",
      s + "RunOnlyIfIdle=false",
      s + "WakeToRun=false",
      s + "ExecutionTimeLimit=PT0S",
      s + "Priority=7",
      s + "RestartOnFailure",
      s + "RestartOnFailure/Interval=PT1M",
      s + "RestartOnFailure/Count=999",
      task + "/Actions[Context=Author]",
      task + "/Actions[Context=Author]/Exec",
      task + "/Actions[Context=Author]/Exec/Command=\"" + exe + "\"",
      task + "/Actions[Context=Author]/Exec/Arguments=run",
  };
  // The whole list is compared, so a missing, extra or reordered element fails the test; the
  // Command is the path inside double quotes.
  EXPECT_EQ(got, want);
}

TEST(TaskXml, OneElementPerLineIndentedByLevel) {
  const std::string text = schedule::taskXml("C:\\q.exe", "PC\\kim");
  std::istringstream in(text);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
  int depth = 0;
  for (int n = 2; std::getline(in, line); ++n) {
    const auto indent = line.find_first_not_of(' ');
    // An empty or all-space line fails here.
    ASSERT_NE(indent, std::string::npos) << "line " << n;
    const std::string_view tag(line.c_str() + indent);
    const bool closing = tag.starts_with("</");
    const bool opening =
        !closing && tag.find("</") == std::string_view::npos && !tag.ends_with("/>");
    if (closing) --depth;
    EXPECT_EQ(indent, static_cast<size_t>(2 * depth)) << "line " << n << ": " << line;
    if (opening) ++depth;
  }
  // Depth back at zero means every opened element was closed on its own line.
  EXPECT_EQ(depth, 0);
  EXPECT_TRUE(text.ends_with("</Task>\n"));
}

TEST(TaskXml, InsertedTextsAreEscaped) {
  struct Case {
    std::string user;
    const char* want;  // the UserId element's text as written
  };
  // Markup characters become named entities, quotes become decimal references, tab, CR and LF
  // become hex references, and a control byte or an invalid UTF-8 byte becomes U+FFFD.
  const Case cases[] = {
      {"a&b", "a&amp;b"},       {"<x>", "&lt;x&gt;"},
      {"q\"'", "q&#34;&#39;"},  {"t\tr\rn\n", "t&#x9;r&#xD;n&#xA;"},
      {"ctl\x01", "ctl\uFFFD"}, {"bad\xFF", "bad\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string text = schedule::taskXml("C:\\q.exe", c.user);
    EXPECT_NE(text.find("<UserId>" + std::string(c.want) + "</UserId>"), std::string::npos) << text;
    pugi::xml_document doc;
    // The escaped text must still parse as XML.
    EXPECT_TRUE(doc.load_string(text.c_str())) << c.want;
  }
}

TEST(Utf16, LittleEndianWithByteOrderMark) {
  struct Case {
    std::string utf8;
    std::string want;
  };
  // Empty input yields only the byte order mark. é is U+00E9 and gives E9 00, and 한 is U+D55C and
  // gives 5C D5. U+1F600 needs the surrogate pair D83D DE00, each unit written low byte first. The
  // invalid byte FF becomes U+FFFD, written as FD FF.
  const Case cases[] = {
      {"", "\xFF\xFE"s},
      {"A",
       "\xFF\xFE"
       "A\0"s},
      {"é", "\xFF\xFE\xE9\0"s},
      {"한", "\xFF\xFE\x5C\xD5"s},
      {"\U0001F600", "\xFF\xFE\x3D\xD8\x00\xDE"s},
      {"a\xFF",
       "\xFF\xFE"
       "a\0\xFD\xFF"s},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule::utf16leWithBom(c.utf8), c.want) << c.utf8;
}

}  // namespace
}  // namespace qb
