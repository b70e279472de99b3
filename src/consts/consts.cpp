#include "consts/consts.hpp"

namespace qb::consts {

std::string apiBase(const std::function<std::string(const std::string&)>& getenv) {
  if constexpr (kDevBuild) {
    if (getenv) {
      std::string v = getenv("QUORBEL_API_URL");
      while (!v.empty() && v.back() == '/') v.pop_back();
      if (!v.empty()) return v;
    }
  }
  return std::string(kApiBase);
}

}  // namespace qb::consts
