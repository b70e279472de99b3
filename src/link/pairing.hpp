#pragma once
// Pairing this computer with the service over HTTP.

#include "base/error.hpp"

namespace qb::link {

inline constexpr Sentinel kPairExpired{"페어링 코드가 만료됨"};
inline constexpr Sentinel kNoPairingCode{"서버 응답에 페어링 코드가 없음"};

}  // namespace qb::link
