// The registration documents. Each is built by one small element writer so that the layout
// (one element per line, a fixed indentation per level) cannot drift between elements.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "schedule/scheduler.hpp"

namespace qb::schedule {
namespace {

// Text for XML character data and attribute values. Markup characters, quotes and the white
// space a parser would otherwise normalise become references; bytes that are not UTF-8 and
// characters XML 1.0 cannot carry at all become U+FFFD, so the document always parses.
std::string xmlEscape(std::string_view text) {
  // Validating first means every byte the loop sees belongs to a well-formed UTF-8 sequence, so
  // the byte-wise checks below never misread part of a character.
  const std::string valid = base::toValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // The remaining control bytes below 0x20 have no legal form in XML 1.0, not even as
        // references, so they are replaced rather than escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\uFFFD";
        } else if (valid.compare(i, 3, "\uFFFE") == 0 || valid.compare(i, 3, "\uFFFF") == 0) {
          // U+FFFE and U+FFFF are three bytes long in UTF-8; the two extra bytes are skipped so
          // the one replacement stands for the whole character.
          out += "\uFFFD";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Writes one element per line, indented by the current depth: open and close move the depth, leaf
// and empty leave it, so every open needs its matching close for nesting and indentation to come
// out right.
class XmlWriter {
 public:
  XmlWriter(std::string prolog, std::string indent)
      : out_(std::move(prolog)), indent_(std::move(indent)) {}

  // `attrs` is the already formed attribute text, with its leading blank.
  XmlWriter& open(std::string_view name, std::string_view attrs = {}) {
    line("<" + std::string(name) + std::string(attrs) + ">");
    ++depth_;
    return *this;
  }
  XmlWriter& close(std::string_view name) {
    // Decrementing before writing puts the closing tag at the same indentation as its opening tag.
    --depth_;
    line("</" + std::string(name) + ">");
    return *this;
  }
  XmlWriter& leaf(std::string_view name, std::string_view text) {
    line("<" + std::string(name) + ">" + xmlEscape(text) + "</" + std::string(name) + ">");
    return *this;
  }
  XmlWriter& empty(std::string_view name) {
    line("<" + std::string(name) + "/>");
    return *this;
  }
  // The element after this one starts at `depth` (the plist root dictionary is not indented).
  XmlWriter& at(int depth) {
    depth_ = depth;
    return *this;
  }
  std::string text() && { return std::move(out_); }

 private:
  void line(const std::string& s) {
    for (int i = 0; i < depth_; ++i) out_ += indent_;
    out_ += s;
    out_ += '\n';
  }

  std::string out_;
  std::string indent_;
  int depth_ = 0;
};

// systemd unquotes a double-quoted word (backslash escapes) and then expands % specifiers, so
// both kinds of special characters are doubled up.
std::string quoteExecStart(std::string_view path) {
  // For /opt/a%b this yields "/opt/a%%b", which systemd unquotes and expands back to /opt/a%b.
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Low byte first, then high byte, which is UTF-16LE order: the mark 0xFEFF becomes the bytes FF
// FE.
void appendUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

// The service restarts 20 seconds after a failed exit, and default.target starts it when the
// user's manager comes up.
std::string unitText(const std::string& executable) {
  return "[Unit]\n"
         "Description=Quorbel app\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         quoteExecStart(executable) +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=20\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Both output streams go to one log in appDir; with KeepAlive keyed on SuccessfulExit false,
// launchd relaunches the program only after an unsuccessful exit, at most once per 20 seconds.
std::string agentPlist(const std::string& executable, const std::string& appDir) {
  const std::string log = appDir + "/launchd.log";
  XmlWriter w(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n",
      "\t");
  w.open("plist", " version=\"1.0\"").at(0).open("dict");
  w.leaf("key", "Label").leaf("string", kAgentLabel);
  w.leaf("key", "ProgramArguments").open("array");
  w.leaf("string", executable).leaf("string", "run").close("array");
  w.leaf("key", "RunAtLoad").empty("true");
  w.leaf("key", "KeepAlive").open("dict");
  w.leaf("key", "SuccessfulExit").empty("false").close("dict");
  w.leaf("key", "ThrottleInterval").leaf("integer", "20");
  w.leaf("key", "StandardOutPath").leaf("string", log);
  w.leaf("key", "StandardErrorPath").leaf("string", log);
  w.leaf("key", "AssociatedBundleIdentifiers").open("array");
  w.leaf("string", kAgentLabel).close("array");
  w.close("dict").at(1).close("plist");
  return std::move(w).text();
}

std::string taskXml(const std::string& executable, const std::string& user) {
  // The prolog declares UTF-16, so this text must reach disk through utf16leWithBom, as appEnable
  // does, for the declaration to match the bytes.
  XmlWriter w("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", "  ");
  w.open("Task",
         " version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"");
  w.open("RegistrationInfo")
      .leaf("Author", "Quorbel")
      .leaf("Description", "Quorbel app")
      .leaf("URI", "\\" + std::string(kTaskName))
      .close("RegistrationInfo");
  w.open("Triggers").open("LogonTrigger");
  w.leaf("Enabled", "true").leaf("UserId", user);
  w.close("LogonTrigger").close("Triggers");
  w.open("Principals").open("Principal", " id=\"Author\"");
  w.leaf("UserId", user).leaf("LogonType", "InteractiveToken").leaf("RunLevel", "LeastPrivilege");
  w.close("Principal").close("Principals");
  w.open("Settings")
      .leaf("MultipleInstancesPolicy", "IgnoreNew")
      .leaf("DisallowStartIfOnBatteries", "false")
      .leaf("StopIfGoingOnBatteries", "false")
      .leaf("AllowHardTerminate", "true")
      .leaf("StartWhenAvailable", "true")
      .leaf("RunOnlyIfNetworkAvailable", "false");
  w.open("IdleSettings")
      .leaf("StopOnIdleEnd", "false")
      .leaf("RestartOnIdle", "false")
      .close("IdleSettings");
  // ExecutionTimeLimit PT0S removes the run-time limit, so the scheduler does not stop the app
  // after some hours.
  w.leaf("AllowStartOnDemand", "true")
      .leaf("Enabled", "true")
      .leaf("Hidden", "false")
      .leaf("RunOnlyIfIdle", "false")
      .leaf("WakeToRun", "false")
      .leaf("ExecutionTimeLimit", "PT0S")
      .leaf("Priority", "7");
  // A failed run is retried every minute, up to 999 times.
  w.open("RestartOnFailure").leaf("Interval", "PT1M").leaf("Count", "999");
  w.close("RestartOnFailure").close("Settings");
  w.open("Actions", " Context=\"Author\"").open("Exec");
  // The quotes keep a path with blanks as one command; leaf writes them as &#34;, which a parser
  // turns back into quotes.
  w.leaf("Command", "\"" + executable + "\"").leaf("Arguments", "run");
  w.close("Exec").close("Actions").close("Task");
  return std::move(w).text();
}

std::string utf16leWithBom(std::string_view utf8) {
  const std::string valid = base::toValidUtf8(utf8);
  std::string out;
  out.reserve(2 + valid.size() * 2);
  appendUnit(out, 0xFEFF);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // The sequence length comes from the lead byte alone, which holds only because toValidUtf8 has
    // already removed malformed and truncated sequences.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1   ? lead
                       : len == 2 ? lead & 0x1F
                       : len == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (cp < 0x10000) {
      appendUnit(out, static_cast<char16_t>(cp));
    } else {
      // Above U+FFFF a surrogate pair is written: for U+1F600, cp becomes 0xF600, the high unit
      // 0xD800+0x3D = 0xD83D and the low unit 0xDC00+0x200 = 0xDE00.
      cp -= 0x10000;
      appendUnit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      appendUnit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

}  // namespace qb::schedule
