#pragma once
// A set of lambdas as one visitor for std::visit: each alternative goes to the lambda that
// takes it, and an alternative without one does not compile.

namespace qb::base {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, which the fuzz
// build and the name check use).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace qb::base
