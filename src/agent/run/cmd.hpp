#pragma once
// A child to start, as plain data: the spawner and the rules that rewrite a command for its
// system both take it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qb::agent {

// A byte stream given to a child as its standard input (see `InputPipe`). Read blocks until
// bytes arrive, the end (0), or `ctx` ends (its error).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<std::size_t> read(std::span<char> buf, const Context& ctx) = 0;
};

// One child to start.
struct Cmd {
  std::string path;                    // the executable
  std::vector<std::string> args;       // after the program name
  std::vector<std::string> env;        // NAME=value; empty = the app's own environment
  std::string dir;                     // working folder; empty = the app's current folder
  std::string stdinText;               // text given as standard input
  std::shared_ptr<InputStream> input;  // takes precedence over stdinText
};

}  // namespace qb::agent
