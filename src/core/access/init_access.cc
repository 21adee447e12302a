/*
 * Completes Core's access settings before requests are served. The lifetimes, the same-TPM check,
 * the OIDC verifier and the passkey store are filled in when still at their defaults, so what was
 * set earlier stays. The OIDC rules and the passkeys come from the store: the objects built here
 * hold callbacks that read it when a sign-in needs them.
 */
#include "core/access/init_access.h"

#include <chrono>
#include <memory>

#include "auth/jwks.h"
#include "auth/passkey.h"
#include "base/json.h"
#include "core/access/same_tpm.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/identity/oidc_rules.h"
#include "core/org/settings.h"
#include "store/db/access.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

void InitAccess(Core& c) {
  using std::chrono::hours;
  // Zero stands for unset, so a lifetime set to zero on purpose also becomes the default.
  if (c.Access.SessionTTL == Duration{0}) c.Access.SessionTTL = hours(16);
  if (c.Access.IdleTTL == Duration{0}) c.Access.IdleTTL = hours(16);
  if (c.Access.InviteTTL == Duration{0}) c.Access.InviteTTL = hours(24 * 7);
  // Home statements for this instance's own people.
  InstallHomeStatements(c);
  // The same-TPM check of joins over the built-in pins.
  if (dynamic_cast<const NoSameTPMCheck*>(c.Access.SameTPM.get()))
    c.Access.SameTPM = std::make_shared<PinnedSameTPM>();
  if (!c.Access.OIDC) {
    // The clock callback holds c by reference, so Core must outlive this verifier. The time is
    // read through Clock(c) at each call and not fixed here.
    auth::OIDCOptions o{.Rules = ControlRuleSource(*c.DB),
                        .JWKS = std::make_shared<auth::JWKSCache>(),
                        .Now = [&c] { return Clock(c); }};
    c.Access.OIDC = std::make_shared<auth::OIDC>(std::move(o));
  }
  if (!c.Access.Passkeys) {
    auto p = std::make_shared<auth::PasskeyStore>();
    p->RP = {.id = c.Access.RP.id, .origins = c.Access.RP.origins};
    // The callbacks hold their own share of the store, which keeps it alive as long as they are
    // and leaves them independent of c.
    std::shared_ptr<store::Store> s = c.DB;
    p->Lookup = [s](const Context& ctx,
                    std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
      std::optional<auth::Credential> out;
      KORVEL_TRY(s->Unscoped(ctx, [&](store::Tx& tx) -> Status {
        auto pk = db::GetPasskey(ctx, tx, Bytes(id.begin(), id.end()));
        // An unknown credential is an answer and not a failure: the call succeeds with out empty.
        // Other errors go up to the caller.
        if (!pk && Is(pk.error(), store::kErrNoRows)) return Ok();
        if (!pk) return Fail(pk.error());
        out = auth::Credential{.ID = pk->credential_id,
                               .PublicKey = pk->public_key,
                               .SignCount = static_cast<uint32_t>(pk->sign_count),
                               .UserID = pk->user_id,
                               .UserHandle = pk->user_handle.value_or(Bytes{}),
                               .BackupEligible = pk->backup_eligible,
                               .BackupState = pk->backup_state.value_or(false),
                               .AAGUID = pk->aaguid.value_or(Bytes{}),
                               .AttFmt = pk->att_fmt,
                               .Attested = pk->attested};
        return Ok();
      }));
      return out;
    };
    // Writes back the count and backup flags of an assertion, the same fields that Lookup hands
    // out.
    p->Update = [s](const Context& ctx, std::span<const uint8_t> id,
                    const auth::Assertion& a) -> Status {
      return s->Unscoped(ctx, [&](store::Tx& tx) -> Status {
        return db::SetPasskeyState(ctx, tx,
                                   {.credential_id = Bytes(id.begin(), id.end()),
                                    .sign_count = a.NewCount,
                                    .backup_eligible = a.BackupEligible,
                                    .backup_state = a.BackupState});
      });
    };
    c.Access.Passkeys = std::move(p);
  }
}

}  // namespace korvel::core
