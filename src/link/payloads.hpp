#pragma once
// The size limits of a link message and the small records the app's messages carry. Both the
// connection and the message texts use them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qb::link {

inline constexpr std::size_t kMaxMessage = 20 * 1024 * 1024;  // 20 MiB accepted from the service
inline constexpr std::size_t kMaxRawPayload = kMaxMessage - 1024;

struct EngineModel {
  std::string id, name;
  bool isDefault = false, picked = false;
};
struct RunFile {
  std::string id, original, web;
};
struct RunTarget {
  std::string kind, id;
};
struct RunUsage {
  std::int64_t in = 0, cw = 0, cr = 0, out = 0;
};

}  // namespace qb::link
