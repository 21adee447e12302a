/*
 * Makes an org's anchor key after checking in the org's transaction that it has none. The key is
 * generated only once that transaction has succeeded, and the audit row follows because it names
 * the key.
 */
#include "signer/issue/create_anchor.h"

#include "signer/custody/acting_org.h"
#include "signer/instance_keys.h"
#include "signer/retire_freeze.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

Result<KeyResp> CreateAnchor(const Service& s, const Context& ctx, const CreateAnchorReq& req) {
  KORVEL_TRY(s.ready());
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  KORVEL_TRY(refuseRetired(s, ctx, org));
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto keys = KORVEL_TRY(db::SignerOrgKeysByClass(
        ctx, tx, {.org_id = org.Text(), .class_ = std::string(kClassAnchor)}));
    if (!keys.empty()) return Fail("signer: the org already has an anchor key");
    return Ok();
  }));
  auto [ref, pub] = KORVEL_TRY(s.Backend->Generate(WithOrg(ctx, org), kClassAnchor, org));
  // Built before the audit so that the row's subject and the answer carry the same kid.
  KeyResp resp = MakeKeyResp(ref, pub);
  KORVEL_TRY(s.audit(ctx, org, "CreateAnchor", ref, "anchor", resp.kid, requestID(req.request_id),
                     json::RawJson{"null"}));
  return resp;
}

}  // namespace korvel::signer
