#pragma once
// The TLS client settings every outgoing connection shares: the system's trusted certificates
// (plus an extra CA file for tests), peer verification, TLS 1.2 at least. Internal to link.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace qb::link {

Result<std::shared_ptr<boost::asio::ssl::context>> clientTLS(const std::string& caFile);

}  // namespace qb::link
