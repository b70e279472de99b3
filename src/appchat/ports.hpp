#pragma once
// What the chat manager needs of the service link and of the run driver, as two small
// interfaces: the app adapts the real link client and run driver (adapters.hpp), tests put
// recording fakes in their place.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/client.hpp"

namespace qb::appchat {

class ChatLink {
 public:
  virtual ~ChatLink() = default;
  virtual Status SendRunToken(std::string_view runId, const std::vector<std::string>& active,
                              std::string_view chat, const std::vector<link::RunFile>& files,
                              const std::optional<link::RunTarget>& target, std::string_view engine) = 0;
  virtual Status SendRunEnd(std::string_view runId, const std::optional<link::RunUsage>& usage) = 0;
  virtual Status SendChatPut(const boost::json::value& put) = 0;
  virtual Status SendChatDel(std::string_view chatId) = 0;
};

class ChatRunner {
 public:
  virtual ~ChatRunner() = default;
  // Blocks until the run is over; the sink's last call carries the final event.
  virtual void Run(const Context& ctx, const agent::Spec& spec, agent::Sink& sink) = 0;
  virtual void Stop(const std::string& runId) = 0;
  virtual void StopAll() = 0;
};

}  // namespace qb::appchat
