// A v0 machine's role as a value: the role text of a v0 export's device and
// infra rows and of a v0 compatibility render's request, read once where the
// row or the request is read (a text that names none is no role: a posture
// of the profile's, or the row's problem there). Values; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a v0 device or infra row is: one of the four endpoint roles, a
// tech's row, or one of the three edge kinds.
enum class V0Role : uint8_t {
  kUserDevice,
  kWorkstation,
  kServer,
  kExternal,
  kTech,
  kGateway,
  kRelay,
  kLighthouse,
};

// A gateway, relay or lighthouse: a row the edge plan takes up.
constexpr bool V0Infra(V0Role r) {
  return r == V0Role::kGateway || r == V0Role::kRelay || r == V0Role::kLighthouse;
}

inline const Error kErrUnknownV0Role = NewError("unknown v0 role");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<V0Role> {
  static constexpr auto kList =
      std::to_array<EnumText<V0Role>>({{V0Role::kUserDevice, "user-device"},
                                       {V0Role::kWorkstation, "workstation"},
                                       {V0Role::kServer, "server"},
                                       {V0Role::kExternal, "external"},
                                       {V0Role::kTech, "tech"},
                                       {V0Role::kGateway, "gateway"},
                                       {V0Role::kRelay, "relay"},
                                       {V0Role::kLighthouse, "lighthouse"}});
  static const Error& Unknown() { return kErrUnknownV0Role; }
};

}  // namespace korvel
