/*
 * Saves, sets, reads and restores the macOS pasteboard by running JavaScript through an injected
 * script runner, passing texts and saved data in files rather than as arguments. save() leaves a
 * fresh owner-only JSON file; set() returns the change count its write produced; restore() puts
 * saved items back only while that count still holds, or always for -1; discard() deletes the
 * file. All temporary files come from ownFile.
 */
#include "platform/mac_clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "platform/clip_formats.hpp"

namespace qb::platform {
namespace {

constexpr std::string_view kUnreadable = "could not read the clipboard";
constexpr std::string_view kNotSet = "could not set the clipboard";

// argv[0]: the file to write (created empty and owner-only beforehand, so it is written in
// place and keeps its mode). Answers "saved", "too_large" or "unreadable".
constexpr std::string_view kSaveScript = R"js(
ObjC.import('AppKit');
function run(argv) {
  var limit = 33554432;
  var pb = $.NSPasteboard.generalPasteboard;
  var items = pb.pasteboardItems;
  var count = items.isNil() ? 0 : items.count;
  var saved = [];
  var total = 0;
  for (var i = 0; i < count; i++) {
    var item = items.objectAtIndex(i);
    var types = item.types;
    var entry = [];
    for (var j = 0; j < types.count; j++) {
      var type = types.objectAtIndex(j);
      var data = item.dataForType(type);
      if (data.isNil()) return 'unreadable';
      total += data.length;
      if (total > limit) return 'too_large';
      entry.push({type: type.js, data: data.base64EncodedStringWithOptions(0).js});
    }
    saved.push(entry);
  }
  var out = $.NSFileHandle.fileHandleForWritingAtPath(argv[0]);
  if (out.isNil()) return 'unreadable';
  out.writeData($(JSON.stringify({items: saved})).dataUsingEncoding($.NSUTF8StringEncoding));
  out.closeFile;
  return 'saved';
}
)js";

// argv[0]: the file holding the text (UTF-8). Answers the change count, or "failed".
constexpr std::string_view kSetScript = R"js(
ObjC.import('AppKit');
function run(argv) {
  var text = $.NSString.stringWithContentsOfFileEncodingError(argv[0], $.NSUTF8StringEncoding, null);
  if (text.isNil()) return 'failed';
  var pb = $.NSPasteboard.generalPasteboard;
  pb.clearContents;
  if (!pb.setStringForType(text, $.NSPasteboardTypeString)) return 'failed';
  return String(pb.changeCount);
}
)js";

// Takes no arguments and answers the pasteboard's current change count as text.
constexpr std::string_view kChangeScript = R"js(
ObjC.import('AppKit');
function run() {
  return String($.NSPasteboard.generalPasteboard.changeCount);
}
)js";

// argv[0]: the saved file; argv[1]: the change count our own write left, -1 to restore anyway.
// Answers "changed" (someone copied since: their content stays), "restored" or "not_kept".
constexpr std::string_view kRestoreScript = R"js(
ObjC.import('AppKit');
function run(argv) {
  var pb = $.NSPasteboard.generalPasteboard;
  var expected = Number(argv[1]);
  if (expected !== -1 && pb.changeCount !== expected) return 'changed';
  var text = $.NSString.stringWithContentsOfFileEncodingError(argv[0], $.NSUTF8StringEncoding, null);
  if (text.isNil()) return 'not_kept';
  var saved;
  try {
    saved = JSON.parse(text.js);
  } catch (e) {
    return 'not_kept';
  }
  var objects = [];
  saved.items.forEach(function (entry) {
    var item = $.NSPasteboardItem.alloc.init;
    entry.forEach(function (kept) {
      var data = $.NSData.alloc.initWithBase64EncodedStringOptions($(kept.data), 0);
      if (!data.isNil()) item.setDataForType(data, $(kept.type));
    });
    objects.push(item);
  });
  pb.clearContents;
  if (objects.length > 0 && !pb.writeObjects($(objects))) return 'failed';
  return 'restored';
}
)js";

// Parses a script's answer as a whole integer after trimming: "42\n" gives 42, while "", "failed"
// or "42x" give nullopt because from_chars must consume every character.
std::optional<std::int64_t> number(std::string_view s) {
  s = base::trimAsciiSpace(s);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Errors are ignored, including a file that is already gone, since this only cleans up.
void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

MacClipboard::MacClipboard(std::string appDir, ScriptRunner run)
    : dir_(std::move(appDir)), run_(std::move(run)) {}

// Builds `-l JavaScript -e <script> <args...>`, so the script text is one argument and the extra
// values reach run(argv) as argv.
Result<std::string> MacClipboard::runScript(std::string_view script,
                                            std::vector<std::string> args) const {
  std::vector<std::string> all{"-l", "JavaScript", "-e", std::string(script)};
  for (std::string& a : args) all.push_back(std::move(a));
  return run_(all, kClipScriptTimeout);
}

Result<std::string> MacClipboard::ownFile(std::string_view prefix, std::string_view suffix,
                                          std::string_view content) const {
  // Asks for the app folder with mode 0700 before every file; a failure there ends the call.
  if (Status s = base::makeDirs(dir_, 0700); !s) return fail(s.error());
  const std::string path =
      dir_ + "/" + std::string(prefix) + base::randomHex(8) + std::string(suffix);
  // O_EXCL makes creation fail when the name already exists, so an existing file or link at that
  // path is not written through.
  auto fd = base::openRegular(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fd.error());
  // The umask may only have narrowed the mode; make it exactly owner-only all the same.
  int err = 0;
  if (::fchmod(fd->get(), 0600) != 0) {
    err = errno;
  } else if (auto written = base::writeAll(fd->get(), content); !written) {
    err = written.error();
  }
  // After any failure once the file exists, it is deleted before the error returns, so no partial
  // file stays behind.
  if (err != 0) {
    removeFile(path);
    return fail(base::errnoError("write", path, err));
  }
  return path;
}

Result<ClipSaved> MacClipboard::save() {
  // Created empty and owner-only first; the script writes into it in place, which keeps that mode.
  auto path = ownFile("clip-saved-", ".json", "");
  if (!path) return fail(path.error());
  auto answer = runScript(kSaveScript, {*path});
  // A failed run yields an empty word, which falls through to the unreadable error below.
  const std::string_view word = answer ? base::trimAsciiSpace(*answer) : std::string_view();
  if (word == "saved") return ClipSaved{.file = *path, .items = {}};
  // Anything but "saved" deletes the file; "too_large" maps to kClipTooLarge, every other answer
  // to kUnreadable.
  removeFile(*path);
  return fail(std::string(word == "too_large" ? kClipTooLarge : kUnreadable));
}

Result<std::int64_t> MacClipboard::set(std::string_view text) {
  auto path = ownFile("clip-text-", ".txt", text);
  if (!path) return fail(std::string(kNotSet) + ": " + path.error().text());
  auto answer = runScript(kSetScript, {*path});
  // The text file is removed right after the run, whatever it answered, so the text does not stay
  // on disk.
  removeFile(*path);
  // The answer must be a bare number; "failed" and a failed run both end in kNotSet.
  std::optional<std::int64_t> n = answer ? number(*answer) : std::nullopt;
  if (!n) return fail(std::string(kNotSet));
  return *n;
}

Result<std::int64_t> MacClipboard::change() {
  auto answer = runScript(kChangeScript, {});
  if (!answer) return fail(answer.error());
  std::optional<std::int64_t> n = number(*answer);
  if (!n) return fail("could not read the clipboard change count");
  return *n;
}

Result<std::string> MacClipboard::restore(const ClipSaved& saved, std::int64_t changeNumber) {
  // A ClipSaved without a file means nothing was saved, reported as "not_kept" without running a
  // script.
  if (saved.file.empty()) return std::string("not_kept");
  auto answer = runScript(kRestoreScript, {saved.file, std::to_string(changeNumber)});
  if (!answer) return fail(answer.error());
  const std::string_view word = base::trimAsciiSpace(*answer);
  // Only these three words pass through; the script's "failed" or any other text becomes an error.
  if (word == "changed" || word == "restored" || word == "not_kept") return std::string(word);
  return fail("unexpected restore answer");
}

void MacClipboard::discard(const ClipSaved& saved) {
  if (!saved.file.empty()) removeFile(saved.file);
}

}  // namespace qb::platform
