#pragma once
// The page's calls into the app: method name and a JSON array of arguments in, the answer JSON
// out ({"ok":true,"value":...} or {"ok":false,"error":"..."}).

#include <functional>
#include <string>
#include <string_view>

namespace qb {

struct App;

using BridgeCall = std::function<std::string(std::string_view method, std::string_view args)>;

BridgeCall bridgeFor(App& a);

}  // namespace qb
