#include "apply/apply.hpp"

namespace qb::apply {

Status downloadLimit(const Context&, manifest::Client&, std::string_view, std::string_view,
                     const std::string&, std::int64_t) {
  return fail(manifest::kVerify);
}

}  // namespace qb::apply
