// Join codes: revoking a code by its text or a prefix of its hash, whether
// an update ring may be used by a code of the org, and the ring a redeemed
// code gives its new device. RingUsable, CodeRing and techMayRevoke run
// inside the caller's org transaction.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Revokes the org's code given as its text or as a hash prefix (at least 12
// characters of the hash's base64url text, case-sensitive, revoked and
// expired codes counted); exactly one of the two is given. A caller whose
// context role is below operator must pass techMayRevoke for a prefix.
Status RevokeCode(Core& c, const Context& ctx, std::string_view org, std::string_view code,
                  std::string_view hash_prefix, std::string_view actor);

// Whether a Tech may revoke the code: device codes carrying only tags Techs
// may apply.
Status techMayRevoke(const Context& ctx, store::Tx& tx, const store::db::JoinCode& code);

// Ok unless the ring is canary-level for the org (an unexpired canary
// override) and the newest signed ring membership is expired or doesn't
// list the org; "default" is read as main.
Status RingUsable(Core& c, const Context& ctx, store::Tx& tx, std::string_view org,
                  std::string_view ring);

struct CodeRingResult {
  std::string ring;     // the new device's ring; empty: none
  std::string warning;  // why the code's ring was dropped; empty: it wasn't
};

// The code's ring when usable; a ring RingUsable refuses is dropped with
// the refusal's text as the warning.
Result<CodeRingResult> CodeRing(Core& c, const Context& ctx, store::Tx& tx, std::string_view org,
                                std::span<const uint8_t> hash);

}  // namespace korvel::core
