/*
 * Empties the sealed material of an org's keys once the waiting time is over, and marks the
 * deletion record destroyed in the same transaction. It asks for no proof, since the request that
 * started the deletion had to give one. The audit entry is written after the transaction, for a
 * repeated call as well.
 */
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "signer/retire/retire_steps.h"
#include "store/conn.h"
#include "store/db/retire_ops.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct DestroyDetail {
  std::string deletion;
  std::vector<std::string> destroyed;
};
BOOST_DESCRIBE_STRUCT(DestroyDetail, (), (deletion, destroyed))

}  // namespace

Result<OrgRetireResp> DestroyOrgKeys(const Service& s, const Context& ctx,
                                     const DestroyOrgKeysReq& req) {
  KORVEL_TRY(s.ready());
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  MutexLock lock(retireMu());
  OrgRetireResp out;
  KORVEL_TRY(s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    std::optional<retireRow> rec = KORVEL_TRY(readRetire(ctx, tx, org_id));
    // A cancelled record counts as no deletion at all.
    if (!rec || rec->state == OrgRetireState::kCancelled)
      return Fail(retireRefuse("{} has no deletion in progress", org));
    // A repeat is answered from the record, before the keys are listed or touched again.
    if (rec->state == OrgRetireState::kDestroyed) {
      out = rec->resp(org_id);
      return Ok();
    }
    Time after = rec->requestedAt + kRetireWait;
    Time now = s.now();
    // The end of the wait is inclusive: a request made on the 1st at 10:00 can be carried out from
    // the 15th at 10:00 exactly.
    if (now < after)
      return Fail(retireRefuse("{}'s keys may be destroyed after {}", org, FormatRFC3339(after)));
    std::vector<db::SignerOrgRetireKeyRow> keys = KORVEL_TRY(db::SignerOrgRetireKeys(ctx, tx, org));
    std::vector<std::string> refs;
    // The backends are all checked before anything is emptied, so one key on another backend
    // refuses the whole destruction.
    for (const auto& k : keys) {
      if (k.backend != "envelope")
        return Fail(retireRefuse(
            "key {} is on the {} backend: destroying it needs that backend's delete (decision "
            "379(4))",
            k.ref, k.backend));
      refs.push_back(k.ref);
    }
    int64_t n = KORVEL_TRY(db::SignerEmptySealed(ctx, tx, {.org_id = tx.Org(), .refs = refs}));
    // A count that differs from the list fails the transaction, so keys are not left half emptied
    // under a "requested" record.
    if (n != static_cast<int64_t>(refs.size()))
      return Fail(fmt::format("signer: emptied {} of {}'s {} keys", n, org, refs.size()));
    n = KORVEL_TRY(db::SignerDecideOrgRetire(
        ctx, tx, {.org_id = tx.Org(), .state = "destroyed", .decided_at = now, .destroyed = refs}));
    if (n != 1) return Fail(fmt::format("signer: {}'s deletion record changed {} rows", org, n));
    rec->state = OrgRetireState::kDestroyed;
    rec->destroyed = std::move(refs);
    out = rec->resp(org_id);
    return Ok();
  }));
  // Taken from the answer, so a repeat audits the recorded list of keys.
  DestroyDetail detail{.deletion = out.deletion, .destroyed = out.destroyed};
  KORVEL_TRY(s.audit(ctx, org_id, "DestroyOrgKeys", "", "org-retire", org, "",
                     json::RawJson{json::Marshal(detail)}));
  return out;
}

}  // namespace korvel::signer
