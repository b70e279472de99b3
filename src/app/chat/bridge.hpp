#pragma once
// What the window calls for chats and engines. Results the page reads are JSON text, written
// here so the page and the service see the same shapes.

#include <boost/json/value.hpp>
#include <string>

#include "base/error.hpp"

namespace qb {

struct app;

class chatBridge {
 public:
  explicit chatBridge(app& a) : a_(a) {}

  // The readiness picture; Recheck redoes the measurement when it is stale.
  std::string Engines();
  std::string Recheck();
  // A readiness button.
  Status Fix(const std::string& action);
  // The chat list, newest first.
  std::string Chats();
  Result<std::string> ChatOpen(const std::string& chatId);
  // `imagesJSON`: a JSON list of pictures; `targetJSON`: a run target {kind, id}. Either may be
  // empty; either failing to parse gives "bad". An empty chat id starts a new chat.
  Result<std::string> ChatSend(const std::string& chatId, const std::string& engine, const std::string& model,
                               const std::string& text, const std::string& imagesJSON,
                               const std::string& targetJSON);
  void ChatStop(const std::string& chatId);
  Status ChatDelete(const std::string& chatId);
  Status SetModel(const std::string& engine, const std::string& model);

 private:
  app& a_;
};

}  // namespace qb
