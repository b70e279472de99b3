#pragma once
// The process's one io_context, run by a small fixed pool of threads. Nothing starts until
// something asks for it, so short command invocations start no thread; the pool is stopped and
// joined when the process exits normally.
//
// Only translation units that use Asio include <boost/asio/io_context.hpp> next to this header.

namespace boost::asio {
class io_context;
}

namespace qb::base {

// Starts the pool on first call.
boost::asio::io_context& io();

// Whether the pool has been started (lets tests prove that a code path starts no thread).
bool runtimeStarted();

}  // namespace qb::base
