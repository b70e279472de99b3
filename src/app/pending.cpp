// The long-running app object is built on the link to the service, which this build does not
// carry yet. It reports that plainly instead of pretending.

#include "app/commands.hpp"

namespace qb {

int runAppObject(const Context& ctx, deps& d, const std::string&) {
  d.log("서버 연결은 이 판에 아직 없다. 끝날 때까지 기다린다");
  ctx.wait();
  return 0;
}

}  // namespace qb
