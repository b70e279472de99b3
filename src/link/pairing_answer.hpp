#pragma once
// The service's answers to pairing requests, decoded from their JSON. An absent or null member
// reads as empty and `null` as an empty answer; anything else that is not an object, or a
// member of another type, is a decoding error (as it would be for a typed record).

#include <boost/json/fwd.hpp>
#include <string>

#include "base/error.hpp"

namespace qb::link {

struct Pairing {
  std::string code;       // shown to the person
  std::string pollToken;  // secret handle for polling
  std::string verifyUrl;  // the page the person confirms the code on
};

struct PollAnswer {
  std::string status;
  std::string token;
};

Result<Pairing> decodePairing(const boost::json::value& v);
Result<PollAnswer> decodePollAnswer(const boost::json::value& v);

}  // namespace qb::link
