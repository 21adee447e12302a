// The inputs of every question about an outside person's device: the
// device's signed request carried in the request context, the ask built from
// it, and the two org settings that govern outside devices. Pure functions
// and context values: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The context carrying the device's signed request (raw envelope); an empty
// proof leaves it unchanged.
Context WithDeviceProof(const Context& ctx, Bytes proof);
// The device proof the context carries; empty when none.
Bytes deviceProof(const Context& ctx);

// The org the signed request addresses (fallback when it names none, ""
// for none; a handle no org holds gives a value equal to no org id);
// nullopt when the request can't be read.
std::optional<std::string> requestOrg(Core& c, const Context& ctx, std::span<const uint8_t> proof,
                                      const std::optional<OrgID>& fallback);

// The proof to send with ask: the context's, unless its request is readable
// and addresses another org than ask.Org.
Bytes proofFor(Core& c, const Context& ctx, const HomeAsk& ask);

// An ask for the device that signed the current request (Kid, UserID, Kind,
// Proof); none without a readable proof.
std::optional<HomeAsk> deviceAsk(const Context& ctx, const PersonID& user_id, HomeAskKind kind);

// How long a home's signed answer counts in an org: 2 to 60 minutes.
Duration HomeApprovalTTL(const SettingsMap& m);
// The lifetime of a local approval of outside devices; nullopt when off.
std::optional<Duration> OutsideLocalLifetime(const SettingsMap& m);
// Whether local approval is on at t (the lifetime and outside_local_until).
bool localSwitchOn(const SettingsMap& m, Time t);
// localSwitchOn of the org's effective settings read in tx.
Result<bool> localSwitchOnTx(const Context& ctx, store::Tx& tx, Time t);

}  // namespace korvel::core
