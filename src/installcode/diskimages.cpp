// Reading `hdiutil info -plist`: a property list whose top dictionary has an `images` array;
// each image is a dictionary with `image-path` and a `system-entities` array whose entries
// may carry a `mount-point`.

#include <pugixml.hpp>

#include "installcode/installcode.hpp"

namespace qb::installcode {
namespace {

// The value element that follows <key>name</key> in a <dict>, or an empty node.
pugi::xml_node dictValue(pugi::xml_node dict, std::string_view name) {
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    if (name == key.child_value()) return key.next_sibling();
  }
  return {};
}

std::string stringValue(pugi::xml_node node) {
  if (std::string_view(node.name()) != "string") return {};
  return node.child_value();
}

}  // namespace

Result<std::vector<DiskImage>> parseDiskImages(std::string_view plist) {
  pugi::xml_document doc;
  // Default parsing: no DOCTYPE processing, no entity expansion beyond the predefined ones.
  const pugi::xml_parse_result parsed = doc.load_buffer(plist.data(), plist.size());
  if (!parsed) return fail(std::string("디스크 이미지 목록을 읽지 못함: ") + parsed.description());
  const pugi::xml_node top = doc.child("plist").child("dict");
  if (!top) return fail("디스크 이미지 목록에 사전이 없음");

  std::vector<DiskImage> images;
  const pugi::xml_node list = dictValue(top, "images");
  if (std::string_view(list.name()) != "array") return images;
  for (pugi::xml_node entry : list.children("dict")) {
    DiskImage img{.imagePath = stringValue(dictValue(entry, "image-path")), .mountPoints = {}};
    const pugi::xml_node entities = dictValue(entry, "system-entities");
    for (pugi::xml_node ent : entities.children("dict")) {
      std::string mount = stringValue(dictValue(ent, "mount-point"));
      if (!mount.empty()) img.mountPoints.push_back(std::move(mount));
    }
    images.push_back(std::move(img));
  }
  return images;
}

}  // namespace qb::installcode
