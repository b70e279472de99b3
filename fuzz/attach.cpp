// Pictures that arrive with a message: a JSON list of them, their checks before a run, the
// picture type sniffed from their bytes and the file names shown for them. The raw input is
// also tried as a picture's bytes and as a file name.

#include "appchat/attach.hpp"

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "check.hpp"

namespace {

using namespace qb::appchat;

void checkName(const std::string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(qb::base::validUtf8(name));
  FUZZ_CHECK(qb::base::countUtf16(name) <= kMaxAttachName);
  for (unsigned char c : name) FUZZ_CHECK(c >= 32 && c != 127 && c != '"' && c != '\\');
  FUZZ_CHECK(name.front() != ' ' && name.back() != ' ');
  FUZZ_CHECK(name.find("  ") == std::string::npos);
  // A name already clean stays as it is.
  FUZZ_CHECK(cleanAttachName(name) == name);
}

void checkSniff(std::string_view bytes) {
  const std::string_view type = sniff(bytes);
  FUZZ_CHECK(type.empty() || type == "image/jpeg" || type == "image/png" || type == "image/gif" ||
             type == "image/webp");
}

void checkList(const boost::json::array& list) {
  std::vector<Attach> pictures;
  for (const auto& v : list) {
    auto a = attachFromJson(v);
    if (!a) return;
    // A picture passed on to the window or the service reads back the same.
    auto back = attachFromJson(toJson(*a));
    FUZZ_CHECK(back.has_value() && *back == *a);
    pictures.push_back(std::move(*a));
  }
  const std::size_t n = pictures.size();
  const auto checked = checkImages(std::move(pictures), {});
  if (!checked) return;
  FUZZ_CHECK(checked->images.size() == n && checked->metas.size() == n);
  FUZZ_CHECK(checked->files.size() <= n);
  std::set<std::string> ids;
  for (const auto& img : checked->images) {
    FUZZ_CHECK(ids.insert(img.id).second);
    FUZZ_CHECK(sniff(img.data) == img.mime);
    FUZZ_CHECK(!img.data.empty() && img.data.size() <= kMaxViewBytes);
    FUZZ_CHECK(img.width >= 1 && img.width <= kMaxPictureSide && img.height >= 1 &&
               img.height <= kMaxPictureSide);
    FUZZ_CHECK(img.size >= 0 && img.size <= kMaxPictureSize);
    checkName(img.name);
  }
  for (const auto& f : checked->files) FUZZ_CHECK(f.web != f.original);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSniff(text);
  checkName(cleanAttachName(text));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (!ec && v.is_array()) checkList(v.get_array());
  return 0;
}
