#include "texts/messages.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/strings.hpp"
#include "texts/table.hpp"

namespace qb::texts {
namespace {

static_assert(std::size(detail::kTable) == kKeyCount,
              "message table and key list differ in length");

consteval bool tableMatchesKeys() {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (detail::kTable[i].key != kKeyNames[i]) return false;
  }
  return true;
}
static_assert(tableMatchesKeys(), "message table and key list disagree");

std::string_view textOf(std::string_view lang, std::size_t index) {
  const auto& e = detail::kTable[index];
  return lang == "ko" ? e.ko : e.en;
}

struct UiEntry {
  std::string_view key, ko, en;
};
constexpr UiEntry kUiTable[] = {
    {"pressEnter", "Enter 를 누르면 닫힙니다.", "Press Enter to close."},
    {"stopFailed", "앱을 끄지 못했어요. 아직 실행 중이에요.",
     "Couldn't turn the app off. It is still running."},
};

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

std::string t(std::string_view lang, Key key) { return std::string(textOf(lang, key.index())); }

std::string t(std::string_view lang, Key key, std::string_view arg) {
  return format(textOf(lang, key.index()), {arg});
}

std::string tByName(std::string_view lang, std::string_view key) {
  auto it = std::find(kKeyNames.begin(), kKeyNames.end(), key);
  if (it == kKeyNames.end()) return {};
  return std::string(textOf(lang, static_cast<std::size_t>(it - kKeyNames.begin())));
}

std::string consoleText(std::string_view lang, std::string_view key) {
  for (const auto& e : kUiTable) {
    if (e.key == key) return std::string(lang == "ko" ? e.ko : e.en);
  }
  return std::string(key);
}

std::string langOf(std::string_view text) {
  if (text.size() >= 2 && std::tolower(static_cast<unsigned char>(text[0])) == 'k' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'o') {
    return "ko";
  }
  return "en";
}

std::string detectLang(Os os, const std::function<std::string(std::string_view)>& getenv,
                       const LangHooks& hooks) {
  auto env = [&](std::string_view name) { return getenv ? getenv(name) : std::string(); };
  if (std::string forced = env("QUORBEL_UPDATER_LANG"); forced == "ko" || forced == "en")
    return forced;

  if (os == Os::kWindows) {
    auto id = hooks.windowsUILanguage ? hooks.windowsUILanguage() : std::nullopt;
    if (!id) return "en";
    return (*id & 0x3ff) == 0x12 ? "ko" : "en";
  }
  if (os == Os::kDarwin && hooks.appleLanguages) {
    if (auto out = hooks.appleLanguages()) {
      std::string_view first = base::trimAsciiSpace(*out);
      // `defaults` prints the list one entry per line after the parenthesis, so the blank
      // after it goes too; otherwise the first line break would leave nothing.
      if (!first.empty() && first.front() == '(') first = base::trimAsciiSpace(first.substr(1));
      first = first.substr(0, first.find(','));
      first = first.substr(0, first.find('\n'));
      first = base::trimAsciiSpace(first);
      while (!first.empty() && first.front() == '"') first.remove_prefix(1);
      while (!first.empty() && first.back() == '"') first.remove_suffix(1);
      first = base::trimAsciiSpace(first);
      if (!first.empty()) return langOf(first);
    }
  }
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string v = env(name); !v.empty()) return langOf(v);
  }
  return "en";
}

void Console::message(std::string_view text) const {
  if (!out_) return;
  std::string line(text);
  line += '\n';
  out_(line);
}

void Console::close() const {
  if (!wait_) return;
  if (out_) out_(consoleText(l_, "pressEnter"));
  std::string ignored;
  if (in_) in_(ignored);
}

}  // namespace qb::texts
