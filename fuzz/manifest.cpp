// The release manifest's decoder, on any bytes a signed document may hold.
//
// Decoding depends on the JSON value alone: the same value written out again decodes to the
// same release, and a document that decodes is one JSON object whose assets all come from its
// "files" member.

#include "manifest/manifest.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"

namespace {

bool same(const qb::manifest::Release& a, const qb::manifest::Release& b) {
  if (a.version != b.version || a.releasedAt != b.releasedAt || a.notes != b.notes ||
      a.files.size() != b.files.size())
    return false;
  for (const auto& [key, asset] : a.files) {
    auto it = b.files.find(key);
    if (it == b.files.end() || it->second.url != asset.url || it->second.sha256 != asset.sha256 ||
        it->second.size != asset.size)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rel = qb::manifest::decodeRelease(in);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(in, ec);
  if (!rel) {
    FUZZ_CHECK(!rel.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(!ec && v.is_object());
  const auto* files = v.get_object().if_contains("files");
  for (const auto& [key, asset] : rel->files)
    FUZZ_CHECK(files && files->is_object() && files->get_object().contains(key));
  auto again = qb::manifest::decodeRelease(boost::json::serialize(v));
  FUZZ_CHECK(again && same(*rel, *again));
  return 0;
}
