// The caller's role in the request's org, carried in the request context:
// the admin API's verb runner puts it there ("operator" for the instance
// operator, else the caller's highest role); internal callers carry none,
// and a role guard lets a caller without a role pass. Safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"

namespace korvel::core {

struct actorRoleKey {
  std::string role;
};

inline Context WithActorRole(const Context& ctx, std::string role) {
  return ctx.WithValue(actorRoleKey{std::move(role)});
}

// The carried role, or null when the context carries none.
inline const std::string* ActorRole(const Context& ctx) {
  const actorRoleKey* k = ctx.Value<actorRoleKey>();
  return k ? &k->role : nullptr;
}

}  // namespace korvel::core
