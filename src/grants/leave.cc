/*
 * Takes an org out of its grants in one pass over a listing: live grants get a revoke, and revoked
 * ones whose delivery isn't settled are sent again. The listing is read in its own transaction
 * before any sending, and a second transaction afterwards counts what is still unacknowledged.
 */
#include <set>

#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "grants/docs.h"
#include "store/db/grants.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

Result<core::RevokedGrants> Docs::Leave(const Context& ctx, const OrgID& org) {
  std::vector<db::Grant> grants;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    grants = KORVEL_TRY(db::ListGrants(ctx, tx, org));
    return Ok();
  }));
  core::RevokedGrants out;
  // Carries the count so far inside the error, so a caller can tell how much of the leave was done
  // before it stopped.
  auto failed = [&](const Error& e) {
    return Fail(Error::Typed(e.text(), core::RevokedGrants{.revoked = out.revoked}, {e}));
  };
  std::set<std::string> unreachable;
  for (const db::Grant& g : grants) {
    const std::string& partner = g.my_role == GrantSide::kGrantee ? g.grantor_org : g.grantee_org;
    if (GrantLive(g.state)) {
      RevokeAnswer r = revoke(ctx, org, g.id, "system:org-delete");
      // An error with a non-empty delivery means the revoke stands here and only telling the
      // partner failed, so it still counts.
      if (!r.err && r.delivery.empty()) return failed(r.err.error());
      ++out.revoked;
      continue;
    }
    if (g.state != GrantState::kRevoked) continue;
    if (g.delivery == "delivered" || g.delivery == "peer revoked" || unreachable.contains(partner))
      continue;
    Result<Parsed> last = g.last_doc ? Parse(*g.last_doc) : Result<Parsed>(Fail("no document"));
    if (last && last->Kind == GrantDocKind::kRevoke && last->Doc.author == org.Text()) {
      Sent s = deliver(ctx, org, partner, *last);
      // One unanswered send skips this partner's later re-sends.
      if (!s.err && !s.answer) unreachable.insert(partner);
      setDelivery(ctx, org, g.id, deliveryOf(s));
    } else {
      setDelivery(ctx, org, g.id, "peer revoked");
    }
  }
  Status counted = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (const db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, org)))
      if (g.state == GrantState::kRevoked && g.delivery != "delivered" &&
          g.delivery != "peer revoked")
        ++out.unacked;
    return Ok();
  });
  if (!counted) return failed(counted.error());
  return out;
}

}  // namespace korvel::grants
