// Item sizes, upload forms and the small text rules of chats.

#include "appchat/items.hpp"

#include "base/text.hpp"

namespace qb::appchat {

std::size_t Item::chars() const {
  if (kind == kKindTool) return base::countUtf16(name) + base::countUtf16(summary);
  if (kind == kKindUser || kind == kKindAssistant) return base::countUtf16(text);
  return 0;
}

Item Item::forUpload(std::string_view lang) const {
  Item u;
  u.kind = kind;
  if (kind == kKindUser && text.empty() && !attachments.empty()) {
    u.text = "(" + photosTitle(lang, static_cast<std::int64_t>(attachments.size())) + ")";
  } else {
    u.text = base::cutUtf16(text, kUploadTextMax);
  }
  u.name = base::cutUtf16(name, kUploadNameMax);
  u.summary = base::cutUtf16(summary, kUploadSummaryMax);
  u.ok = ok;
  u.code = code;
  u.detail = detail;
  return u;
}

std::string photosTitle(std::string_view lang, std::int64_t n) {
  if (lang == "ko") return "사진 " + std::to_string(n) + "장";
  // Only exactly one takes the singular, so 0 gives "0 photos"; the Korean form has no plural.
  if (n == 1) return "1 photo";
  return std::to_string(n) + " photos";
}

namespace {

// The three UTF-8 bytes of U+3000, matched as a whole so a partial sequence is never removed.
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Each pass removes one ASCII space byte or one whole ideographic space, so mixed runs like a
  // space, U+3000 and a tab all go; an all-space input ends as an empty view.
  for (;;) {
    if (!s.empty() && asciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with(kIdeographicSpace)) {
      s.remove_prefix(kIdeographicSpace.size());
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && asciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with(kIdeographicSpace)) {
      s.remove_suffix(kIdeographicSpace.size());
    } else {
      break;
    }
  }
  return s;
}

// Duplicates are kept, and attachments on other kinds of item are ignored.
std::vector<std::string> pictureIds(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const Item& it : items) {
    if (it.kind != kKindUser) continue;
    for (const AttachMeta& a : it.attachments) ids.push_back(a.id);
  }
  return ids;
}

}  // namespace qb::appchat
