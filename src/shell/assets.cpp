/*
 * Serves the web view's page files from a folder on disk or from files embedded in the program, as
 * AssetFn lookups that turn a request path into bytes and a MIME type. folderFS makes the request
 * relative with relativePath, resolves the root and the file with canonical, and accepts the file
 * only when within shows it lies below the root. embeddedFS matches the path exactly within one
 * named set. windowFS uses the folder when one is configured, else the first embedded set that has
 * /index.html.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>

#include "base/files.hpp"

namespace qb::shell {
namespace {

// A page file larger than this is not one of ours.
constexpr std::size_t kMaxFile = 64U << 20U;

struct MimeRow {
  std::string_view ext;
  std::string_view mime;
};

// Looked up by the lowercased extension, dot included; any other extension is served as
// application/octet-stream.
constexpr std::array kMimes{
    MimeRow{".html", "text/html"},        MimeRow{".js", "text/javascript"},
    MimeRow{".mjs", "text/javascript"},   MimeRow{".css", "text/css"},
    MimeRow{".json", "application/json"}, MimeRow{".map", "application/json"},
    MimeRow{".svg", "image/svg+xml"},     MimeRow{".png", "image/png"},
    MimeRow{".jpg", "image/jpeg"},        MimeRow{".jpeg", "image/jpeg"},
    MimeRow{".gif", "image/gif"},         MimeRow{".webp", "image/webp"},
    MimeRow{".ico", "image/x-icon"},      MimeRow{".woff", "font/woff"},
    MimeRow{".woff2", "font/woff2"},      MimeRow{".ttf", "font/ttf"},
    MimeRow{".txt", "text/plain"},        MimeRow{".wasm", "application/wasm"},
};

// The page's own path as a relative one, or nothing when it could step out of its folder.
std::optional<std::string> relativePath(std::string_view path) {
  // Only absolute request paths are accepted; the leading '/' is dropped below.
  if (path.empty() || path.front() != '/') return std::nullopt;
  // NUL and backslash are refused outright rather than interpreted.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 1;
  // The bound is `<=` so the last segment is taken: "/a//./b/" becomes "a/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Any ".." is refused instead of folded, so "/a/../b" finds nothing.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  // "/" or "/./" leaves nothing, and no index file is substituted.
  if (out.empty()) return std::nullopt;
  return out;
}

bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compares path components: the root must match completely and the path must have at least one
  // more component, so the root itself is not within.
  const auto [r, p] = std::ranges::mismatch(root, path);
  return r == root.end() && p != path.end();
}

}  // namespace

std::string mimeFor(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/v1.2/file" is
  // application/octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Case-insensitive, so "/logo.PNG" is image/png.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const MimeRow& row : kMimes) {
    if (row.ext == ext) return std::string(row.mime);
  }
  return "application/octet-stream";
}

AssetFn folderFS(std::string root) {
  return [root = std::move(root)](std::string_view path) -> std::optional<Asset> {
    const auto rel = relativePath(path);
    if (!rel) return std::nullopt;
    std::error_code ec;
    // The root is resolved on every request, so a root that moves or stops existing is noticed at
    // once.
    const auto base = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    // Resolving links first, then checking the result, catches a link anywhere on the path.
    const auto real = std::filesystem::canonical(base / *rel, ec);
    if (ec || !within(base, real)) return std::nullopt;
    // The path is resolved already; the read itself refuses anything but a regular file, so a
    // FIFO swapped in meanwhile cannot hold the web view's thread.
    auto bytes = base::readFile(real.string(), kMaxFile);
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), mimeFor(*rel)};
  };
}

AssetFn embeddedFS(std::span<const EmbeddedFile> files, std::string_view set) {
  // The span and the set name are captured as views, so the embedded table and the set text must
  // outlive the returned function.
  return [files, set](std::string_view path) -> std::optional<Asset> {
    for (const EmbeddedFile& f : files) {
      // An empty set matches every set, and the first match in table order wins.
      if ((set.empty() || f.set == set) && f.path == path) {
        return Asset{std::string(reinterpret_cast<const char*>(f.begin),
                                 static_cast<std::size_t>(f.end - f.begin)),
                     mimeFor(path)};
      }
    }
    return std::nullopt;
  };
}

AssetFn windowFS(const std::string& windowUI, std::span<const EmbeddedFile> files) {
  // A configured folder takes precedence over every embedded set.
  if (!windowUI.empty()) return folderFS(windowUI);
  auto has = [files](std::string_view set) {
    return std::ranges::any_of(
        files, [set](const EmbeddedFile& f) { return f.set == set && f.path == "/index.html"; });
  };
  // "dist" is preferred, then "placeholder"; failing both, any set is searched.
  if (has("dist")) return embeddedFS(files, "dist");
  if (has("placeholder")) return embeddedFS(files, "placeholder");
  return embeddedFS(files, "");
}

}  // namespace qb::shell
