#pragma once
// What the window calls for chats and engines. Results the page reads are JSON text, written
// here so the page and the service see the same shapes.

#include <boost/json/value.hpp>
#include <string>

#include "base/error.hpp"

namespace qb {

struct App;

class ChatBridge {
 public:
  explicit ChatBridge(App& a) : a_(a) {}

  // The readiness picture; Recheck redoes the measurement when it is stale.
  std::string engines();
  std::string recheck();
  // A readiness button.
  Status fix(const std::string& action);
  // The chat list, newest first.
  std::string chats();
  Result<std::string> chatOpen(const std::string& chatId);
  // `imagesJSON`: a JSON list of pictures; `targetJSON`: a run target {kind, id}. Either may be
  // empty; either failing to parse gives "bad". An empty chat id starts a new chat.
  Result<std::string> chatSend(const std::string& chatId, const std::string& engine,
                               const std::string& model, const std::string& text,
                               const std::string& imagesJSON, const std::string& targetJSON);
  void chatStop(const std::string& chatId);
  Status chatDelete(const std::string& chatId);
  Status setModel(const std::string& engine, const std::string& model);

 private:
  App& a_;
};

}  // namespace qb
