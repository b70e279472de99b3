#pragma once
// JavaScript strings are UTF-16 and may hold half of a surrogate pair (an emoji cut in half);
// JSON.stringify writes such a half as an escape like "\ud83d". The JSON reader refuses it, so
// one cut emoji would cost the whole message. The service's own JSON reads it as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace qb::link {

// `json` with every escape of a lone surrogate (a high one not followed by the escape of a low
// one, or a low one not preceded by a high one) rewritten as "\ufffd"; nullopt when there is
// none, which is nearly always. Pairs stay as they are, and so does an escaped backslash
// before "u" ("\\ud83d" is a backslash and text, not an escape). Only escapes change, so the
// text is as valid or invalid JSON as before and keeps its length.
std::optional<std::string> replaceLoneSurrogates(std::string_view json);

}  // namespace qb::link
