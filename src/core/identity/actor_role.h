// The caller's standing in the request's org, carried in the request
// context: the admin API's verb runner puts it there (the instance operator,
// else the caller's highest role, or none); internal callers carry none, and
// a role guard lets a caller without a carried standing pass. Safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/role.h"

namespace korvel::core {

// The instance operator, who stands outside the org's roles, or a role.
struct CallerRole {
  bool op = false;           // the instance operator
  std::optional<Role> role;  // else the caller's highest role; none when it holds none

  static CallerRole Operator() { return {.op = true}; }
  bool Is(Role r) const { return !op && role == r; }
  bool OwnerOrOperator() const { return op || Is(Role::kOwner); }
  // Owner, Admin or the operator.
  bool AdminOrAbove() const { return op || Is(Role::kOwner) || Is(Role::kAdmin); }
  // The role's rank; 0 for the operator and for a caller with no role.
  int Rank() const { return !op && role ? RoleRank(*role) : 0; }
  // "operator", the role's text, or "" for no role: as callers' records
  // carry it.
  std::string Name() const {
    if (op) return "operator";
    return TextOrEmpty(role);
  }
  bool operator==(const CallerRole&) const = default;
};

// The standing a text names: "operator", a role's text, else a caller with
// no role.
inline CallerRole CallerRoleOf(std::string_view text) {
  if (text == "operator") return CallerRole::Operator();
  return {.role = FindEnum<Role>(text)};
}

struct actorRoleKey {
  CallerRole role;
};

inline Context WithActorRole(const Context& ctx, CallerRole role) {
  return ctx.WithValue(actorRoleKey{role});
}

// The standing as a text names it (CallerRoleOf).
inline Context WithActorRole(const Context& ctx, std::string_view text) {
  return WithActorRole(ctx, CallerRoleOf(text));
}

// The carried standing, or null when the context carries none.
inline const CallerRole* ActorRole(const Context& ctx) {
  const actorRoleKey* k = ctx.Value<actorRoleKey>();
  return k ? &k->role : nullptr;
}

}  // namespace korvel::core
