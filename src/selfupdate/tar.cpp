// Taking the executable out of a Linux release archive (a gzip-compressed tar).

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <array>
#include <memory>

#include "base/files.hpp"
#include "manifest/manifest.hpp"
#include "selfupdate/replace.hpp"
#include "selfupdate/write_exe.hpp"

namespace qb::selfupdate {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "tar.gz 를 읽지 못함";
}

// Only the executable's two spellings count, and only as a plain file: a link or hard link of
// that name could point the write at anything.
bool isTheExecutable(archive_entry* e, std::string_view entry) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) return false;
  const std::string_view name(raw);
  const bool named = name == entry || (name.starts_with("./") && name.substr(2) == entry);
  return named && archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

}  // namespace

Status replaceFromTar(const std::string& archivePath, const std::string& installed,
                      std::string_view entry, std::int64_t maxBytes) {
  auto file = base::openRegular(archivePath, O_RDONLY);
  if (!file) return fail(Error::of(manifest::kWrite, file.error().text()));
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::of(manifest::kWrite, "tar.gz 읽기 준비 실패"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), file->get(), 65536) != ARCHIVE_OK)
    return fail(Error::of(manifest::kVerify, archiveError(a.get())));

  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(Error::of(manifest::kVerify, archiveError(a.get())));
    if (!isTheExecutable(e, entry)) continue;

    const std::string fresh = installed + ".new";
    std::array<char, 65536> buf{};
    std::int64_t total = 0;
    // The header's size is not trusted: the bytes are counted as they come.
    auto st = writeExecutable(fresh, [&]() -> Result<std::string_view> {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return fail(Error::of(manifest::kVerify, archiveError(a.get())));
      total += n;
      if (total > maxBytes) return fail(Error::of(manifest::kVerify, "실행 파일이 너무 큼"));
      return std::string_view(buf.data(), static_cast<std::size_t>(n));
    });
    if (st) st = replaceFile(fresh, installed, Os::kLinux);
    if (!st && st.error().kind() == nullptr)
      return fail(Error::of(manifest::kWrite, st.error().text()));
    return st;
  }
  return fail(Error::of(manifest::kVerify, "tar.gz 안에 " + std::string(entry) + " 가 없음"));
}

}  // namespace qb::selfupdate
