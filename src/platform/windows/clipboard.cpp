/*
 * Saves the Windows clipboard, puts text on it, and later puts the saved contents back. Every
 * public method opens the clipboard through OpenClip. OpenClip makes a hidden message-only window
 * to own the clipboard, and it closes the clipboard and destroys that window on close() or when it
 * goes out of scope. save() lists the formats, keeps those that clipFormatsToKeep selects, and
 * copies each one as bytes, subject to a running size tally. set() writes UTF-16 text, reads it
 * back to confirm it, and returns the clipboard sequence number. restore() compares that number
 * with the current one, so a later copy by another program is left in place.
 */
#include "platform/windows/clipboard.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/clip_formats.hpp"

namespace qb::platform {
namespace {

// With 20 tries and a 25 ms pause between them, there are at most 19 pauses, so open() gives up
// after about 475 ms of waiting.
constexpr int kOpenTries = 20;
constexpr DWORD kOpenPauseMs = 25;
constexpr std::string_view kUnreadable = "could not read the clipboard";
constexpr std::string_view kNotSet = "could not set the clipboard";

// The clipboard, opened by a message-only window of our own and closed again (window and all)
// when this goes. Another program may hold the clipboard for a moment, hence the retries.
class OpenClip {
 public:
  static Result<OpenClip> open() {
    // An HWND_MESSAGE parent makes a window that is never shown. The predefined STATIC class means
    // no window class has to be registered first.
    HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (owner == nullptr) return fail("could not create a window to own the clipboard");
    // The first attempt runs at once; the pause only comes between attempts.
    for (int i = 0; i < kOpenTries; ++i) {
      if (i > 0) Sleep(kOpenPauseMs);
      if (OpenClipboard(owner)) return OpenClip(owner);
    }
    // No OpenClip took ownership of the window, so it must be destroyed here.
    DestroyWindow(owner);
    return fail("the clipboard is held by another program");
  }

  // The moved-from object gets a null owner, so its destructor's close() does nothing, and the
  // clipboard is closed exactly once.
  OpenClip(OpenClip&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  OpenClip(const OpenClip&) = delete;
  OpenClip& operator=(const OpenClip&) = delete;
  OpenClip& operator=(OpenClip&&) = delete;
  ~OpenClip() { close(); }

  // close() is idempotent. Callers call it explicitly on success, and the destructor covers every
  // early return.
  void close() {
    if (owner_ == nullptr) return;
    // The clipboard is closed while its owner window still exists; the window is destroyed after
    // that.
    CloseClipboard();
    DestroyWindow(owner_);
    owner_ = nullptr;
  }

 private:
  explicit OpenClip(HWND owner) : owner_(owner) {}
  HWND owner_;
};

// A global memory block's bytes, read under its lock.
Result<std::string> blockBytes(HANDLE h) {
  // The size is checked before locking, so an oversized block is never copied. GlobalSize may
  // report more than was written, and any such padding is kept in the saved bytes.
  const SIZE_T size = GlobalSize(h);
  if (size > kClipKeepMax) return fail(std::string(kClipTooLarge));
  const void* p = GlobalLock(h);
  if (p == nullptr) return fail(std::string(kUnreadable));
  std::string bytes(static_cast<const char*>(p), size);
  GlobalUnlock(h);
  return bytes;
}

// The first call, with a null buffer, asks for the size of the metafile data. A zero size, an
// oversized metafile, or a short second read are all reported as unreadable.
Result<std::string> metafileBits(HANDLE h) {
  auto* emf = static_cast<HENHMETAFILE>(h);
  const UINT size = GetEnhMetaFileBits(emf, 0, nullptr);
  if (size == 0 || size > kClipKeepMax) return fail(std::string(kUnreadable));
  std::string bytes(size, '\0');
  if (GetEnhMetaFileBits(emf, size, reinterpret_cast<LPBYTE>(bytes.data())) != size)
    return fail(std::string(kUnreadable));
  return bytes;
}

// A movable memory block holding `bytes`, or nullptr.
HGLOBAL movableBlock(const void* bytes, std::size_t size, std::string& why) {
  // At least one byte is requested, so an empty item still gets a real block that can be handed to
  // the clipboard.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
  if (mem == nullptr) {
    why = "out of memory";
    return nullptr;
  }
  void* p = GlobalLock(mem);
  if (p == nullptr) {
    GlobalFree(mem);
    why = "could not lock memory";
    return nullptr;
  }
  if (size > 0) std::memcpy(p, bytes, size);
  GlobalUnlock(mem);
  return mem;
}

// MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0 instead of being converted with replacement
// characters. The first call gives the length and the second call fills the buffer. Empty input is
// handled first because a zero-length conversion also returns 0.
Result<std::wstring> wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return fail(std::string(kNotSet) + ": the text is not UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

// The clipboard's text up to its first zero, read back after writing it.
std::optional<std::wstring> currentText() {
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (h == nullptr) return std::nullopt;
  // wcsnlen is bounded by the block's size, so a block with no terminating zero is never read past
  // its end.
  const SIZE_T units = GlobalSize(h) / sizeof(wchar_t);
  const auto* p = static_cast<const wchar_t*>(GlobalLock(h));
  if (p == nullptr) return std::nullopt;
  std::wstring out(p, wcsnlen(p, units));
  GlobalUnlock(h);
  return out;
}

}  // namespace

Result<ClipSaved> WinClipboard::save() {
  auto clip = OpenClip::open();
  if (!clip) return fail(clip.error());
  std::vector<unsigned> listed;
  // Each call returns the format that follows the one passed in, starting from 0.
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) listed.push_back(f);
  // A zero ends the list; with an error set it cut the list short.
  if (GetLastError() != ERROR_SUCCESS) return fail(std::string(kUnreadable));
  // Only the formats that clipFormatsToKeep returns are read; it can reject the whole list.
  auto keep = clipFormatsToKeep(listed);
  if (!keep) return fail(keep.error());

  ClipSaved saved;
  ClipTally tally;
  // A failure on any one format fails the whole save, so a partial snapshot is never returned.
  for (unsigned format : *keep) {
    HANDLE h = GetClipboardData(format);
    if (h == nullptr) return fail(std::string(kUnreadable));
    const bool emf = format == kCfEnhMetafile;
    auto bytes = emf ? metafileBits(h) : blockBytes(h);
    if (!bytes) return fail(bytes.error());
    // The tally sees each item's size in turn and can stop the save once the running total is too
    // large.
    if (Status s = tally.add(bytes->size()); !s) return fail(s.error());
    saved.items.push_back(
        ClipItem{.format = format, .bytes = std::move(*bytes), .enhancedMetafile = emf});
  }
  // The clipboard is closed before returning the copy, so it is not held while the caller uses it.
  clip->close();
  return saved;
}

Result<std::int64_t> WinClipboard::set(std::string_view text) {
  // The text is converted before the clipboard is opened, so text that is not UTF-8 never empties
  // the clipboard.
  auto w = wide(text);
  if (!w) return fail(w.error());
  auto clip = OpenClip::open();
  if (!clip) return fail(std::string(kNotSet) + ": " + clip.error().text());
  // EmptyClipboard also makes the owner window the clipboard owner; without it, SetClipboardData
  // would fail.
  if (!EmptyClipboard()) return fail(std::string(kNotSet));
  std::string why;
  // The size includes the terminating zero. For "hi" that is 3 units, which is 6 bytes with
  // Windows' 2-byte wchar_t.
  HGLOBAL mem = movableBlock(w->c_str(), (w->size() + 1) * sizeof(wchar_t), why);
  if (mem == nullptr) return fail(std::string(kNotSet) + ": " + why);
  // Once set, the block belongs to the clipboard.
  if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
    // When SetClipboardData fails, the block is still ours and must be freed here.
    GlobalFree(mem);
    return fail(std::string(kNotSet));
  }
  // The text is read back while the clipboard is still open and then compared with the text
  // written.
  const std::optional<std::wstring> back = currentText();
  clip->close();
  if (!back || *back != *w) return fail(std::string(kNotSet));
  // The sequence number right after our write is what restore() later compares against.
  return static_cast<std::int64_t>(GetClipboardSequenceNumber());
}

Result<std::int64_t> WinClipboard::change() {
  return static_cast<std::int64_t>(GetClipboardSequenceNumber());
}

Result<std::string> WinClipboard::restore(const ClipSaved& saved, std::int64_t changeNumber) {
  // Nothing was kept, so the clipboard is left untouched.
  if (saved.items.empty()) return std::string("not_kept");
  auto clip = OpenClip::open();
  if (!clip) return fail(clip.error());
  // Someone copied after our own write: theirs is the content to keep.
  if (changeNumber != -1 && static_cast<std::int64_t>(GetClipboardSequenceNumber()) != changeNumber)
    return std::string("changed");
  // Emptying the clipboard first stops the restored items from mixing with the current contents.
  if (!EmptyClipboard()) return fail("could not empty the clipboard");
  for (const ClipItem& item : saved.items) {
    if (item.enhancedMetafile) {
      // The metafile is rebuilt from its saved bits and goes back as a handle, not as a memory
      // block.
      HENHMETAFILE emf = SetEnhMetaFileBits(static_cast<UINT>(item.bytes.size()),
                                            reinterpret_cast<const BYTE*>(item.bytes.data()));
      // An item that cannot be rebuilt is skipped, and the remaining items are still restored.
      if (emf == nullptr) continue;
      // A metafile the clipboard refused is still ours and is deleted here.
      if (SetClipboardData(CF_ENHMETAFILE, emf) == nullptr) DeleteEnhMetaFile(emf);
      continue;
    }
    std::string why;
    HGLOBAL mem = movableBlock(item.bytes.data(), item.bytes.size(), why);
    if (mem == nullptr) continue;
    // Refused blocks stay ours and are freed. "restored" is returned even when some items were
    // skipped.
    if (SetClipboardData(item.format, mem) == nullptr) GlobalFree(mem);
  }
  clip->close();
  return std::string("restored");
}

void WinClipboard::discard(const ClipSaved&) {}

}  // namespace qb::platform
