#pragma once
// The window page's files: a development folder, or the pages the executable carries.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/toolkit.hpp"

namespace qb::shell {

using AssetFn = std::function<std::optional<Asset>(std::string_view path)>;

// One carried file of the page sets (`dist`, the built page; `placeholder`, the stand-in).
struct EmbeddedFile {
  std::string_view set;
  std::string_view path;  // `/index.html`
  const unsigned char* begin;
  const unsigned char* end;
};
std::span<const EmbeddedFile> embeddedUi();

// The content type of a page file by its name; `application/octet-stream` when unknown.
std::string mimeFor(std::string_view path);

// The files under `root`. Refuses paths with `..`, paths that lead out of `root` (through
// symbolic links too) and anything that is not a regular file.
AssetFn folderFS(std::string root);

// The carried files of `set` in `files`.
AssetFn embeddedFS(std::span<const EmbeddedFile> files, std::string_view set);

// What the window serves: `windowUI` when not empty; else the built page when it has an
// index.html; else the placeholder; else every carried file.
AssetFn windowFS(const std::string& windowUI, std::span<const EmbeddedFile> files = embeddedUi());

}  // namespace qb::shell
