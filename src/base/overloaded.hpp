#pragma once
// A set of lambdas as one visitor for std::visit: each alternative goes to the lambda that
// takes it, and an alternative without one does not compile.

namespace qb::base {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace qb::base
