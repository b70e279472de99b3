// The pictures of a run as each engine takes them: inline in Claude Code's stream-json input,
// as files named on Codex's command line.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <filesystem>

#include "agent/run/oserror.hpp"
#include "agent/run/runner.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"

namespace qb::agent {
namespace json = boost::json;
namespace {

std::string_view extensionOf(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/gif") return ".gif";
  return ".jpg";
}

// The id becomes part of a file name, so only a non-empty run of ASCII letters, digits, '-' and
// '_' passes; ".." or "a/b" is refused.
bool safeName(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status writeFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the call fail when the name already exists instead of writing into that file;
  // mode 0600 leaves it readable only by its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", errno));
  if (auto wrote = base::writeAll(fd, data); !wrote) {
    ::close(fd);
    return fail(osError("write", wrote.error()));
  }
  if (::close(fd) != 0) return fail(osError("close", errno));
  return {};
}

}  // namespace

std::string Image::label() const {
  // E.g. Attachment a1: "cat.png" (image/png, 640x480, 5120 bytes).
  return "Attachment " + id + ": \"" + name + "\" (" + type + ", " + std::to_string(width) + "x" +
         std::to_string(height) + ", " + std::to_string(size) + " bytes)";
}

std::string keptHint(const std::vector<Image>& images) {
  std::string ids;
  for (const auto& img : images) {
    if (!img.kept) continue;
    if (!ids.empty()) ids += ", ";
    ids += "\"" + img.id + "\"";
  }
  if (ids.empty()) return {};
  // Each kept id is quoted and joined with ", ", so ids a and b appear as "a", "b" both in the
  // sentence and inside the brackets; the result is empty when no image is kept.
  return "To put " + ids +
         " on a web page, call the Quorbel chrome_upload_file tool with attachments: [" + ids +
         "]. Quorbel uploads the original file.";
}

std::string claudeInput(std::string_view text, const std::vector<Image>& images) {
  json::array content;
  for (const auto& img : images) {
    // Each picture's label comes right before its image block so ids can be matched to pictures;
    // the hint and then the text follow all the pictures.
    content.push_back(json::object{{"type", "text"}, {"text", img.label()}});
    content.push_back(
        json::object{{"type", "image"},
                     {"source", json::object{{"type", "base64"},
                                             {"media_type", img.mime},
                                             {"data", base::encodeBase64(img.data)}}}});
  }
  if (const std::string hint = keptHint(images); !hint.empty()) {
    content.push_back(json::object{{"type", "text"}, {"text", hint}});
  }
  if (!text.empty()) content.push_back(json::object{{"type", "text"}, {"text", text}});
  json::object msg{{"type", "user"},
                   {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}};
  // One JSON object per line, as stream-json input is read, hence the final line feed.
  return json::serialize(msg) + "\n";
}

std::string codexPrompt(std::string_view text, const std::vector<Image>& images) {
  if (images.empty()) return std::string(text);
  std::string out;
  // Codex gets the pictures as files, so its prompt carries only their labels, then the hint, then
  // a blank line and the user's text.
  for (const auto& img : images) out += img.label() + "\n";
  if (const std::string hint = keptHint(images); !hint.empty()) out += hint + "\n";
  if (!text.empty()) out.append("\n").append(text);
  return out;
}

ImageFiles& ImageFiles::operator=(ImageFiles&& o) noexcept {
  if (this != &o) {
    // The folder this object owns is deleted first; the self-assignment check keeps it from
    // deleting the folder it is about to take over.
    remove();
    // exchange leaves o.dir_ empty, so o's remove returns at once and does not delete the folder
    // now owned here.
    dir_ = std::exchange(o.dir_, {});
    args_ = std::move(o.args_);
  }
  return *this;
}

void ImageFiles::remove() {
  if (dir_.empty()) return;
  std::error_code ec;
  // Errors go into ec and are dropped, so remove does not throw; the arguments are cleared too,
  // since the files they name are gone.
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
  args_.clear();
}

Result<ImageFiles> writeImages(const std::vector<Image>& images) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("temporary folder: " + ec.message());
  std::string tmpl = (tmp / "quorbel-img-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place and creates the folder with mode 0700, so tmpl is
  // the folder's path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(osError("mkdtemp", errno));
  std::vector<std::string> args;
  // From here on, files owns the folder, so each early return below deletes it together with any
  // pictures already written.
  ImageFiles files(tmpl, {});
  for (const auto& img : images) {
    if (!safeName(img.id)) return fail("image id not usable as a file name");
    const std::string path = tmpl + "/" + img.id + std::string(extensionOf(img.mime));
    if (auto st = writeFile(path, img.data); !st)
      return fail(st.error());  // `files` removes the folder
    args.push_back("--image=" + path);
  }
  // On success the folder moves out of the guard into the result, together with one --image=<path>
  // argument per picture in the order of images.
  return ImageFiles(files.release(), std::move(args));
}

}  // namespace qb::agent
