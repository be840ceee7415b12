// A set of lambdas as one visitor for std::visit: each alternative of the variant must find
// its own handler, so that a message kind added without one fails to compile.
#pragma once

namespace qmr::engine {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace qmr::engine
