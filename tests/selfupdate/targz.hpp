#pragma once
// Builds gzip-compressed tar archives in memory for the tests: plain ustar headers, gzip by
// zlib. (libarchive's writer would drag every format it knows into the test binary.)

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qb::test {

struct TarEntry {
  enum Kind { kFile, kSymlink, kHardlink, kFolder };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = kFile;
};

inline std::string tarHeader(const TarEntry& e, std::size_t size) {
  std::string h(512, '\0');
  const auto put = [&h](std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(h.data() + at, text.data(), std::min(width, text.size()));
  };
  const auto octal = [&put](std::size_t at, std::size_t width, unsigned long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), value);
    put(at, width - 1, buf);
  };
  put(0, 100, e.name);
  octal(100, 8, 0755);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  const char type[] = {'0', '2', '1', '5'};
  h[156] = type[e.kind];
  if (e.kind == TarEntry::kSymlink || e.kind == TarEntry::kHardlink) put(157, 100, e.content);
  put(257, 6, std::string("ustar", 6));
  put(263, 2, "00");
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(h.data() + 148, buf, 7);  // six digits, a NUL, and the space already there
  return h;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string makeTarGz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    const std::size_t size = e.kind == TarEntry::kFile ? e.content.size() : 0;
    tar += tarHeader(e, size);
    if (size > 0) {
      tar += e.content;
      tar.append((512 - size % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');
  return gzip(tar);
}

}  // namespace qb::test
