/*
 * Lets the grantee turn down an offer and keeps answering for it afterwards. Deny replaces the
 * grant and its docs with a denied record, which holds enough of the offer to rebuild its chain.
 * When a doc for that grant id arrives later, deniedDoor finds the record and deniedAnswer replies
 * from it, so the offer doesn't come back as a new grant. pruneDenied eventually clears old
 * records.
 */
#include "base/grant_state.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "store/conn.h"
#include "store/db/grants.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace deny_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Audit detail of grant.deny; partner_cas_dropped stays 0 while other grants with the grantor
// remain.
struct DenyDetail {
  std::string grantor;
  int64_t seq = 0;
  int64_t partner_cas_dropped = 0;
};
BOOST_DESCRIBE_STRUCT(DenyDetail, (), (grantor, seq, partner_cas_dropped))

}  // namespace deny_cc

// Works on an offer made to this org that is still in the offered state; own offers and later
// states are refused with a hint to revoke. The deletes, the denied record and the audit entry
// share one transaction.
Result<Denied> Docs::Deny(const Context& ctx, const OrgID& org, std::string_view id,
                          std::string_view actor) {
  Denied out{.id = std::string(id)};
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Grant> g = db::GetGrant(ctx, tx, {.org_id = org, .id = std::string(id)});
    if (!g) {
      if (Is(g.error(), store::kErrNoRows))
        return Fail(Error::Wrap(core::kErrNotFound, fmt::format("grant {}", id)));
      return Fail(g.error());
    }
    if (g->grantee_org != org.Text())
      return Fail(core::Refusef("grant {} is this org's own offer: revoke it", id));
    if (g->state != GrantState::kOffered)
      return Fail(core::Refusef("grant {} is {}, not an offer: revoke it instead", id, g->state));
    KORVEL_TRY(db::DeleteGrantDocs(ctx, tx, {.org_id = org, .grant_id = g->id}));
    KORVEL_TRY(db::DeleteGrant(ctx, tx, {.org_id = org, .id = g->id}));
    KORVEL_TRY(db::InsertGrantDenied(ctx, tx,
                                     {.org_id = org,
                                      .grant_id = g->id,
                                      .grantor_org = g->grantor_org,
                                      .seq = g->seq,
                                      .last_hash = g->last_hash.value_or(Bytes{}),
                                      .offer = g->offer,
                                      .not_after = g->not_after,
                                      .denied_by = std::string(actor)}));
    // Counted after DeleteGrant, so the denied grant isn't included. The grantor's CAs are dropped
    // when no grant with it is left.
    int64_t left = KORVEL_TRY(
        db::CountGrantsWithPeer(ctx, tx, {.org_id = org, .grantor_org = g->grantor_org}));
    if (left == 0)
      out.partner_cas_dropped = KORVEL_TRY(
          db::DeletePartnerCAsOf(ctx, tx, {.org_id = org, .foreign_org = g->grantor_org}));
    out.grantor = g->grantor_org;
    core::Audit(ctx, tx, actor, "grant.deny", id,
                deny_cc::DenyDetail{.grantor = g->grantor_org,
                                    .seq = g->seq,
                                    .partner_cas_dropped = out.partner_cas_dropped});
    return Ok();
  }));
  return out;
}

// Runs the doc through Next against a chain rebuilt as offered. A valid revoke is answered
// "revoked"; another doc that Next would take is refused with kNotHigher, which the sender's
// deliveryOf reads as delivered. An offer resent at seq 1 against a record at seq 1 gets the same
// text from Next itself.
Result<FedResp> Docs::deniedAnswer(const Parsed& d, Time t, const db::GrantDenied& r) {
  Chain held{.State = GrantState::kOffered, .Seq = r.seq, .LastHash = B64UrlEncode(r.last_hash)};
  if (Result<Parsed> offer = Parse(r.offer)) held.Offer = std::move(offer->Doc);
  Chain n = KORVEL_TRY(Next(held, d, t));
  if (n.State == GrantState::kRevoked) return FedResp{.state = "revoked"};
  return Fail(chainErr("seq {} {} ({})", d.Doc.seq, kNotHigher, r.seq));
}

// nullopt means there is no denied record and intake goes on; a value, whether answer or error,
// ends it.
std::optional<Result<FedResp>> Docs::deniedDoor(const Context& ctx, const OrgID& org,
                                                std::string_view sender, const Parsed& d,
                                                const std::optional<Bytes>& trust) {
  Result<db::GrantDenied> rec = std::unexpected(store::kErrNoRows);
  Status st = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The lookup error is kept in rec and the callback returns Ok, so st reports trouble with the
    // transaction and a missing row can be told apart below.
    rec = db::GetGrantDenied(ctx, tx, {.org_id = org, .grant_id = d.Doc.id});
    return Ok();
  });
  if (!st) return Result<FedResp>(Fail(st.error()));
  if (!rec) {
    if (Is(rec.error(), store::kErrNoRows)) return std::nullopt;
    return Result<FedResp>(Fail(rec.error()));
  }
  if (trust)
    if (Status signer = verifyDocSigner(ctx, sender, *trust, d); !signer)
      return Result<FedResp>(Fail(signer.error()));
  return deniedAnswer(d, fed_.Now(), *rec);
}

// The cutoff passed for not_after lies 720 hours (30 days) before t. A failure is discarded.
void Docs::pruneDenied(const Context& ctx, const OrgID& org, Time t) {
  (void)Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(
        db::PruneGrantDenied(ctx, tx, {.org_id = org, .not_after = t - std::chrono::hours(720)}));
    return Ok();
  });
}

}  // namespace korvel::grants
