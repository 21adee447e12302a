// Test-only: Unbuilt(&Port::Method) is a function with the method's
// signature that answers as the port's default does, for a fake port's
// function in a test of the unbuilt case.
#pragma once

#include <functional>
#include <utility>

namespace korvel::core::ports::testing {

template <class P, class R, class... A>
std::function<R(A...)> Unbuilt(R (P::*method)(A...) const) {
  return [method](A... args) -> R {
    static const P none;
    return (none.*method)(std::forward<A>(args)...);
  };
}

}  // namespace korvel::core::ports::testing
