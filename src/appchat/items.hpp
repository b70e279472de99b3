#pragma once
// Chat items: what a chat is made of, how run events fold into it, and how its size is
// counted. Every size limit of the chats counts UTF-16 code units ("characters"): a character
// outside the Basic Multilingual Plane counts two, any other one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parse/event.hpp"

namespace qb::appchat {

// Item kinds.
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindAssistant = "assistant";
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindError = "error";
inline constexpr std::string_view kKindCompacted = "compacted";

// Event types the chat folds in besides the run driver's own: the user's message, and the
// engine's note that it compacted the conversation.
inline constexpr std::string_view kSteered = "steered";
inline constexpr std::string_view kCompacted = "compacted";

// Longest texts an item carries in its upload form.
inline constexpr std::size_t kUploadTextMax = 50'000;
inline constexpr std::size_t kUploadNameMax = 100;
inline constexpr std::size_t kUploadSummaryMax = 300;

// What a chat records of a picture.
struct AttachMeta {
  std::string id;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const AttachMeta&, const AttachMeta&) = default;
};

struct Item {
  std::string kind;
  std::string text;
  std::string name;        // tool: the tool's name
  std::string summary;     // tool: the call's summary line
  std::optional<bool> ok;  // tool: the outcome; absent while the call runs
  std::string code;        // error: the code
  std::string detail;      // error: the detail
  std::vector<AttachMeta> attachments;

  // Characters that count toward the chat's size: name and summary of a tool call, the text
  // of a user or assistant message, nothing for the other kinds.
  std::size_t chars() const;

  // The copy sent to the service: no attachments (a message of pictures only gets a text
  // naming them), texts cut to their upload limits, error code and detail whole.
  Item forUpload(std::string_view lang) const;

  friend bool operator==(const Item&, const Item&) = default;
};

// Folds one run event into the items, in place. Unknown event types change nothing; this
// never fails.
void applyEvent(std::vector<Item>& items, const agent::Event& ev);

// "사진 N장" in Korean; "1 photo" or "N photos" otherwise.
std::string photosTitle(std::string_view lang, std::int64_t n);

// `s` without leading and trailing spaces, tabs, line feeds, carriage returns and ideographic
// spaces (U+3000); nothing else counts as space here.
std::string_view trimSpace(std::string_view s);

// The picture ids attached to the user's messages, in order.
std::vector<std::string> pictureIds(const std::vector<Item>& items);

}  // namespace qb::appchat
