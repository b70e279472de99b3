// Chat files as they are found in the chat folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appchat/records.hpp"
#include "base/text.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::appchat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chat = decodeChat(text);
  if (!chat) {
    FUZZ_CHECK(chat.error().is(kBrokenChat));
    return 0;
  }
  // Whatever loads is written back as a file that loads again: valid UTF-8, the same items
  // in the same order, and the second writing equal to the first (writing keeps only the
  // members an item's kind has, so the first reading may hold more).
  const std::string written = encodeChat(*chat);
  FUZZ_CHECK(qb::base::validUtf8(written));
  auto again = decodeChat(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->items.size() == chat->items.size());
  for (std::size_t i = 0; i < chat->items.size(); ++i)
    FUZZ_CHECK(again->items[i].kind == chat->items[i].kind);
  FUZZ_CHECK(again->id == chat->id && again->have == chat->have && again->session == chat->session);
  FUZZ_CHECK(encodeChat(*again) == written);
  return 0;
}
