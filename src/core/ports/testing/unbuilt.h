// Test-only: Unbuilt(&Port::Method) is a function with the method's
// signature that answers as the port's default does, for a fake port's
// function in a test of the unbuilt case. A port that is an interface names
// its default class in DefaultOf.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "core/ports/edge_plane.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/ports/jobs.h"
#include "core/ports/releases.h"
#include "core/ports/v0_renderer.h"

namespace korvel::core::ports::testing {

// The class that answers as port P's default; P itself where P is its own.
template <class P>
struct DefaultOf {
  using type = P;
};
template <>
struct DefaultOf<EdgePlane> {
  using type = DefaultEdgePlane;
};
template <>
struct DefaultOf<HomeFederation> {
  using type = DefaultHomeFederation;
};
template <>
struct DefaultOf<Integrations> {
  using type = DefaultIntegrations;
};
template <>
struct DefaultOf<Jobs> {
  using type = DefaultJobs;
};
template <>
struct DefaultOf<Releases> {
  using type = DefaultReleases;
};
template <>
struct DefaultOf<V0Renderer> {
  using type = DefaultV0Renderer;
};

template <class P, class R, class... A>
std::function<R(A...)> Unbuilt(R (P::*method)(A...) const) {
  return [method](A... args) -> R {
    static const typename DefaultOf<P>::type none;
    return (none.*method)(std::forward<A>(args)...);
  };
}

}  // namespace korvel::core::ports::testing
