#pragma once
// Pictures that arrive with a message: their JSON form, the checks they must pass before a
// run sees them, and what a chat, the engine and the service each keep of them.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/runner.hpp"
#include "appchat/items.hpp"
#include "base/error.hpp"
#include "link/messages.hpp"

namespace qb::appchat {

// Most pictures in one message, and in one chat.
inline constexpr std::size_t kMaxPicturesPerMessage = 10;
inline constexpr std::size_t kMaxPicturesPerChat = 20;
inline constexpr std::int64_t kMaxPictureSize = 62'914'560;  // 60 MiB, the uploaded file
inline constexpr std::int64_t kMaxPictureSide = 100'000;
inline constexpr std::size_t kMaxViewBytes = 1'200'000;  // the preview given to the engine
inline constexpr std::size_t kMaxAttachName = 120;

struct AttachView {
  std::string mime;
  std::string data;  // bytes; standard Base64 in JSON
  friend bool operator==(const AttachView&, const AttachView&) = default;
};

// The service's stored copies of the uploaded file.
struct AttachStored {
  std::string original;
  std::string web;  // left out when empty
  friend bool operator==(const AttachStored&, const AttachStored&) = default;
};

// A picture as it arrives: the members of AttachMeta at the same level, then `view` and
// `stored`.
struct Attach : AttachMeta {
  AttachView view;
  std::optional<AttachStored> stored;
  friend bool operator==(const Attach&, const Attach&) = default;
};

boost::json::object toJson(const Attach& a);
// An error when a member has the wrong type or `view.data` is not standard Base64.
Result<Attach> attachFromJson(const boost::json::value& v);

// What accepted pictures give: the engine's images, the chat's records and the service's run
// files for the pictures it stores, each in the attachments' order.
struct CheckedImages {
  std::vector<agent::Image> images;
  std::vector<AttachMeta> metas;
  std::vector<link::RunFile> files;
};

// All or nothing: one picture that breaks a rule rejects them all (nullopt). `existing` holds
// the picture ids already in the chat. The pictures' bytes are moved into the images.
std::optional<CheckedImages> checkImages(std::vector<Attach> attachments,
                                         std::span<const std::string> existing);

// The picture type the bytes begin with (image/jpeg, image/png, image/gif, image/webp), or
// empty.
std::string_view sniff(std::string_view bytes);

// A file name fit to show and to quote: no control characters, double quotes or
// backslashes, white space runs made one space and trimmed, "image" when nothing is left,
// at most 120 characters.
std::string cleanAttachName(std::string_view name);

}  // namespace qb::appchat
