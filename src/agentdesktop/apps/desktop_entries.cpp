/*
 * Finds the installed apps by walking each applications folder in priority order, reading every
 * .desktop file and parsing its [Desktop Entry] group into a DesktopEntry. loadDesktopEntries runs
 * one Walk per folder, but all walks share the set of claimed ids and the output vector. An id
 * taken in an earlier folder therefore blocks the same id later, even when the earlier entry is
 * Hidden or its TryExec program is missing. parseDesktopEntry unescapes each value and hands Exec
 * to splitExec, which applies the quoting rules and drops field codes. applicationDirs builds the
 * folder list from the XDG variables, and findProgram resolves TryExec names against PATH.
 */
#include "agentdesktop/apps/desktop_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "platform/look_path.hpp"

namespace qb::agentdesktop {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
constexpr std::string_view kSuffix = ".desktop";
// Folder depth and file count bound a walk through a tree someone filled by mistake.
constexpr int kMaxDepth = 8;
// walk.files is shared by every sub-folder of one top-level folder, so once it passes the limit
// each later listing in that tree stops at its first entry.
constexpr std::size_t kMaxFilesPerDir = 4096;

// Field codes that expand to files, URLs, the icon, the name or the entry's path (and the
// deprecated ones); a launch without files leaves them out.
constexpr std::string_view kFieldCodes = "fFuUickdDnNvm";

// The escapes of a string value: \s \n \t \r \\. Others stay as written, so the Exec quoting
// rules still see the backslash they need.
std::string unescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value is kept as written. Example: `a\sb` becomes `a b`, while
    // `\"` stays `\"` so splitExec still sees the quote escape.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char next = value[i + 1]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
        break;
    }
    // Skips the character after the backslash, which the switch has already written.
    ++i;
  }
  return out;
}

// Only the exact lowercase "true" counts; "True" or "1" read as false.
bool isTrue(std::string_view value) { return value == "true"; }

// stat follows links, so a link to an executable regular file counts; access checks execute
// permission for the engine's real ids.
bool isProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The state of one top-level folder's walk: references shared across all folders (PATH, claimed
// ids, output) plus this walk's visited folders and entry count.
struct Walk {
  const std::string& pathList;
  std::set<std::string>& claimed;
  std::vector<DesktopEntry>& out;
  std::set<std::pair<dev_t, ino_t>> folders;
  std::size_t files = 0;
};

// An id is claimed only once its file parses as an entry, so an unreadable or unparsable file
// leaves the id free for a later folder. Hidden entries and entries whose TryExec is missing claim
// the id but are not output.
void takeFile(Walk& walk, const std::string& path, std::string id) {
  if (walk.claimed.contains(id)) return;
  auto text = base::readFile(path, kMaxDesktopEntryBytes, base::Links::kFollow);
  if (!text) return;
  auto entry = parseDesktopEntry(*text, id, path);
  if (!entry) return;
  walk.claimed.insert(std::move(id));
  if (entry->hidden) return;
  if (!entry->tryExec.empty() && findProgram(entry->tryExec, walk.pathList).empty()) return;
  walk.out.push_back(std::move(*entry));
}

// Depth is 0 at the top folder; anything deeper than 8 levels is not read. A sub-folder's name
// joins the id with "-": kde/foo.desktop gives "kde-foo".
void walkFolder(Walk& walk, const std::filesystem::path& folder, const std::string& idPrefix,
                int depth) {
  struct stat st {};
  if (depth > kMaxDepth || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Keyed by device and inode, so within one walk a folder reached again through a link is not
  // walked twice.
  if (!walk.folders.emplace(st.st_dev, st.st_ino).second) return;  // a link back up the tree
  std::vector<std::pair<std::string, bool>> children;              // name, is a folder
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Every listed entry counts, including files that are not desktop entries.
    if (++walk.files > kMaxFilesPerDir) break;
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    // is_directory follows links; on an error it reads as not a folder and the name goes to the
    // suffix test.
    if (it->is_directory(typeEc)) {
      children.emplace_back(name, true);
    } else if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
      children.emplace_back(name, false);
    }
  }
  // Directory order is the file system's; sorting makes the winner of a clash stable.
  std::ranges::sort(children);
  // Sorting pairs by name puts the folder "kde" before the file "kde-foo.desktop", so
  // kde/foo.desktop claims "kde-foo" first.
  for (const auto& [name, isFolder] : children) {
    if (isFolder) {
      walkFolder(walk, folder / name, idPrefix + name + "-", depth + 1);
    } else {
      std::string id = idPrefix + name;
      // Drops ".desktop": "kde-foo.desktop" becomes "kde-foo".
      id.resize(id.size() - kSuffix.size());
      takeFile(walk, (folder / name).string(), std::move(id));
    }
  }
}

}  // namespace

// Takes the text after the last "/" of the first argument. An entry with no Exec, such as a Hidden
// one, gives "".
std::string DesktopEntry::program() const {
  if (exec.empty()) return {};
  const std::string& first = exec.front();
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::expected<std::vector<std::string>, std::string> splitExec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  // Because of `started`, `foo ""` yields the two arguments "foo" and "".
  bool started = false;  // `current` is an argument, even if empty ("")
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Field codes are handled before quoting, so they are dropped inside quotes too. Only "%%"
    // sets `started`, so a lone `%f` makes no argument.
    if (c == '%') {
      if (i + 1 == exec.size()) return std::unexpected("a lone % ends the line");
      const char code = exec[++i];
      if (code == '%') {
        current += '%';
        started = true;
      } else if (kFieldCodes.find(code) == std::string_view::npos) {
        return std::unexpected(std::string("unknown field code %") + code);
      }
      continue;
    }
    // Inside quotes, a backslash escapes only ", `, $ and itself; `"a\b"` keeps its backslash as
    // `a\b`.
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    // Runs of blanks make no empty arguments, because `started` is already false.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) args.push_back(std::exchange(current, {}));
      started = false;
    } else if (c == '"') {
      quoted = true;
      started = true;
    } else if (c == '\\' && i + 1 < exec.size()) {
      current += exec[++i];
      started = true;
    } else {
      current += c;
      started = true;
    }
  }
  if (quoted) return std::unexpected("a quote is not closed");
  if (started) args.push_back(std::move(current));
  // An empty first argument, as in `"" foo`, has no program to run.
  if (args.empty() || args.front().empty()) return std::unexpected("no program");
  return args;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                              std::string path) {
  DesktopEntry entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  std::string type, exec;
  // The first occurrence of a key wins; later duplicates are skipped.
  std::set<std::string, std::less<>> seen;
  bool inGroup = false, found = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still read.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    line = base::trimAsciiSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Groups before [Desktop Entry] are skipped; the first header after it ends the scan.
      if (inGroup) break;  // the group ended; later groups are actions and extensions
      inGroup = line == "[" + std::string(kGroup) + "]";
      found = found || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trimAsciiSpace(line.substr(0, eq));
    // Localized keys such as Name[de] contain '[' and are ignored, so only the plain Name is used.
    if (key.find('[') != std::string_view::npos || !seen.emplace(key).second) continue;
    const std::string value = unescapeValue(base::trimAsciiSpace(line.substr(eq + 1)));
    if (key == "Type") {
      type = value;
    } else if (key == "Name") {
      // Old entries may be in a legacy encoding; answers must stay valid JSON text.
      entry.name = base::toValidUtf8(value);
    } else if (key == "Exec") {
      exec = value;
    } else if (key == "TryExec") {
      entry.tryExec = value;
    } else if (key == "StartupWMClass") {
      entry.startupWmClass = value;
    } else if (key == "NoDisplay") {
      entry.noDisplay = isTrue(value);
    } else if (key == "Hidden") {
      entry.hidden = isTrue(value);
    }
  }
  if (!found) return std::nullopt;
  // A hidden entry needs nothing else: it exists to delete an entry of a later folder.
  if (entry.hidden) return entry;
  if (type != "Application" || entry.name.empty()) return std::nullopt;
  auto args = splitExec(exec);
  if (!args) return std::nullopt;
  entry.exec = std::move(*args);
  return entry;
}

// add keeps only absolute bases, strips trailing slashes and appends "applications", keeping the
// first copy of a duplicate: "/usr/share/" becomes "/usr/share/applications", and "/" becomes
// "/applications".
std::vector<std::string> applicationDirs(const char* dataHome, const char* dataDirs,
                                         const char* home) {
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string_view base) {
    if (base.empty() || base.front() != '/') return;
    std::string dir(base);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += dir == "/" ? "applications" : "/applications";
    if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  // A relative XDG_DATA_HOME falls back to HOME.
  if (dataHome != nullptr && dataHome[0] == '/') {
    add(dataHome);
  } else if (home != nullptr && home[0] == '/') {
    add(std::string(home) + "/.local/share");
  }
  // An unset or empty XDG_DATA_DIRS uses the default list.
  const std::string_view list =
      dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  for (const std::string& dir : platform::splitPathList(platform::Os::kLinux, list)) add(dir);
  return dirs;
}

std::vector<std::string> applicationDirs() {
  return applicationDirs(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"),
                         std::getenv("HOME"));
}

// A fresh Walk per folder resets loop detection and the entry count, while the shared claimed set
// lets earlier folders win.
std::vector<DesktopEntry> loadDesktopEntries(const std::vector<std::string>& dirs,
                                             std::string_view pathList) {
  std::vector<DesktopEntry> out;
  std::set<std::string> claimed;
  // Walk holds a const std::string reference, so the view is copied once here.
  const std::string paths(pathList);
  for (const std::string& dir : dirs) {
    Walk walk{paths, claimed, out, {}, 0};
    walkFolder(walk, dir, "", 0);
  }
  return out;
}

std::string findProgram(std::string_view name, std::string_view pathList) {
  if (name.empty()) return {};
  // A name with a "/" is accepted only when absolute: "bin/foo" and "./foo" give "".
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return name.front() == '/' && isProgramFile(path) ? path : std::string();
  }
  // A relative PATH entry would make the answer depend on the engine's working folder.
  std::vector<std::string> dirs = platform::splitPathList(platform::Os::kLinux, pathList);
  std::erase_if(dirs, [](const std::string& dir) { return dir.front() != '/'; });
  const std::string names[] = {std::string(name)};
  return platform::lookPath(platform::Os::kLinux, dirs, names, isProgramFile);
}

}  // namespace qb::agentdesktop
