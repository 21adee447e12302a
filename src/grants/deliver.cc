/*
 * Carries grant docs between this org and a peer org in both directions. Going out, deliverDoc,
 * deliverRevoke and the two redeliver passes hand a parsed doc to deliver and read the Sent it
 * returns: err tests true on success, otherwise answer may hold the peer's refusal, and with
 * neither the delivery counts as pending. Coming in, receive checks a doc, records it through
 * recordThen and answers an accept with a signed refresh that makes the grant active. Both
 * directions depend on the refusal texts kNotHigher and kPrevMismatch, which Next writes on one
 * side and the sender searches for on the other.
 */
#include <fmt/format.h>

#include <set>

#include "admission/admission.h"
#include "base/gotext.h"
#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "registry/state.h"
#include "store/conn.h"
#include "store/db/grants.h"
#include "store/db/pki.h"
#include "store/db/registry.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace deliver_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Audit detail of partner.admit, written for a CA that fails admission as well, with the reasons
// of the verdict.
struct AdmitDetail {
  std::string org;
  bool ok = false;
  std::vector<std::string> reasons;
};
BOOST_DESCRIBE_STRUCT(AdmitDetail, (), (org, ok, reasons))

struct DropDetail {
  std::string grantee;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(DropDetail, (), (grantee, reason))

bool Says(const Sent& s, std::string_view text) {
  // False when there is no answer at all, so callers needn't test answer before asking about its
  // text.
  return s.answer && s.answer->error.find(text) != std::string::npos;
}

}  // namespace deliver_cc

// The order of the tests matters. A kNotHigher refusal means the peer already holds this seq or a
// later one, so it counts as delivered and has to be caught before the general refusal text. The
// "delivered" text is compared literally by redeliverOffers and dropRefused, so it must stay the
// same in all three places.
std::string deliveryOf(const Sent& s) {
  if (s.err) return "delivered";
  if (deliver_cc::Says(s, kNotHigher)) return "delivered";
  if (!s.answer) return "pending";
  return "refused: " + s.answer->error;
}

// Best effort: the status of the write is discarded, so a failed update leaves the old delivery
// text in place and the caller isn't told.
void Docs::setDelivery(const Context& ctx, const OrgID& org, std::string_view id,
                       std::string_view text) {
  (void)Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::SetGrantDelivery(
        ctx, tx, {.org_id = org, .id = std::string(id), .delivery = std::string(text)});
  });
}

// Sends a doc and, if the peer refuses it because its prev doesn't match, sends the earlier docs
// the peer lacks and then the doc again. Example: the doc has seq 5 and the peer answers that it
// holds seq 2, so this org's docs at seq 3 and 4 go out first, then 5. Success and other refusals
// return at once from the first attempt.
Sent Docs::deliverDoc(const Context& ctx, const OrgID& org, std::string_view peer,
                      const Parsed& d) {
  Sent first = deliver(ctx, org, peer, d);
  if (first.err || !deliver_cc::Says(first, kPrevMismatch)) return first;
  std::vector<db::GrantDoc> docs;
  Status listed = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    docs = KORVEL_TRY(db::ListGrantDocs(ctx, tx, {.org_id = org, .grant_id = d.Doc.id}));
    return Ok();
  });
  // Without the stored docs there is nothing to catch up with, so the caller gets the peer's
  // original refusal and not the database error.
  if (!listed) return first;
  // HeldSeqOf gives 0 when the refusal carries no readable seq, and the filter below then takes
  // this org's docs from the start of the chain.
  const int64_t held = HeldSeqOf(first.answer->error);
  std::vector<const db::GrantDoc*> chosen;
  // Both bounds are exclusive: the peer has the doc at held, and d itself is sent after the loop.
  // Docs by the other org are left out, and kCatchUpMax bounds how many are sent in one call. The
  // pointers refer into docs, which must not change while chosen is in use.
  for (const db::GrantDoc& g : docs)
    if (g.author_org == org.Text() && g.seq > held && g.seq < d.Doc.seq &&
        chosen.size() < kCatchUpMax)
      chosen.push_back(&g);
  int64_t resent = 0, already = 0, skipped = 0;
  // Captures the counters by reference, so it reports their values at the time of the call. The
  // "left" figure includes the doc whose delivery has just failed, since that one was counted
  // neither as resent nor as already held.
  auto log = [&](const Status& result) {
    LogRecord(
        "WARN", "grants: caught a peer up",
        {{"org", std::string(org)},
         {"peer", std::string(peer)},
         {"grant", d.Doc.id},
         {"doc_seq", std::to_string(d.Doc.seq)},
         {"peer_held_seq", std::to_string(held)},
         {"resent", std::to_string(resent)},
         {"already_held", std::to_string(already)},
         {"left", std::to_string(static_cast<int64_t>(chosen.size()) - skipped - resent - already)},
         {"result", result ? "none" : result.error().text()}});
  };
  for (const db::GrantDoc* g : chosen) {
    Result<Parsed> p = Parse(g->envelope);
    if (!p) {
      ++skipped;
      continue;
    }
    Sent s = deliver(ctx, org, peer, *p);
    // A doc the peer already holds doesn't stop the catch-up. Another failure does, because the
    // docs after it link by prev to the one that wasn't taken and would be refused too.
    if (!s.err) {
      if (deliver_cc::Says(s, kNotHigher)) {
        ++already;
        continue;
      }
      log(s.err);
      return s;
    }
    ++resent;
  }
  Sent last = deliver(ctx, org, peer, d);
  // One more try when no answer came back; a refusal is final and isn't repeated.
  if (!last.err && !last.answer) last = deliver(ctx, org, peer, d);
  log(last.err);
  return last;
}

// Has no catch-up step, because Next accepts a revoke without comparing its seq or prev with the
// held chain. It is tried a second time when the first try brings no answer.
Sent Docs::deliverRevoke(const Context& ctx, const OrgID& org, std::string_view peer,
                         const Parsed& d) {
  Sent s = deliver(ctx, org, peer, d);
  if (!s.err && !s.answer) s = deliver(ctx, org, peer, d);
  return s;
}

// Sends again the offers this org made that are still open, unexpired at t and not yet marked
// delivered. The unreachable set belongs to the caller and is both read and filled here: one
// unanswered delivery to a peer skips that peer's remaining grants, and sharing the set with
// redeliverRevokes carries the skip over to that pass.
void Docs::redeliverOffers(const Context& ctx, const OrgID& org, Time t,
                           std::set<std::string>& unreachable) {
  std::vector<db::Grant> grants;
  if (!Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        grants = KORVEL_TRY(db::ListGrants(ctx, tx, org));
        return Ok();
      }))
    return;
  for (const db::Grant& g : grants) {
    if (g.my_role != GrantSide::kGrantor || g.state != GrantState::kOffered || !(g.not_after > t) ||
        g.delivery == "delivered" || unreachable.contains(g.grantee_org))
      continue;
    Result<Parsed> offer = Parse(g.offer);
    if (!offer) continue;
    Sent s = deliver(ctx, org, g.grantee_org, *offer);
    if (!s.err && !s.answer) unreachable.insert(g.grantee_org);
    if (!s.err && s.answer && s.answer->Verified)
      (void)dropRefused(ctx, org, g.id, "system:grant-refresh", s.answer->error);
    else
      setDelivery(ctx, org, g.id, deliveryOf(s));
  }
}

// Sends again the revokes this org wrote itself, to whichever side of the grant is the other org.
// The outcome isn't stored, so a revoke goes out on each pass until its ts is more than 720 hours
// (30 days) before t, even if the peer has already taken it.
void Docs::redeliverRevokes(const Context& ctx, const OrgID& org, Time t,
                            std::set<std::string>& unreachable) {
  std::vector<db::Grant> grants;
  if (!Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        grants = KORVEL_TRY(db::ListGrants(ctx, tx, org));
        return Ok();
      }))
    return;
  for (const db::Grant& g : grants) {
    if (g.state != GrantState::kRevoked || !g.last_doc) continue;
    Result<Parsed> p = Parse(*g.last_doc);
    // last_doc of a revoked grant may be the peer's own revoke, which has no reason to be sent
    // back to it.
    if (!p || p->Kind != GrantDocKind::kRevoke || p->Doc.author != org.Text()) continue;
    Result<Time> ts = ParseRFC3339(p->Doc.ts);
    if (!ts || *ts < t - std::chrono::hours(720)) continue;
    const std::string& peer = g.my_role == GrantSide::kGrantee ? g.grantor_org : g.grantee_org;
    if (unreachable.contains(peer)) continue;
    Sent s = deliver(ctx, org, peer, *p);
    if (!s.err && !s.answer) unreachable.insert(peer);
  }
}

// Deletes a refused offer, its docs and nothing else, and records the reason in the audit log
// through the same transaction. A grant that is already gone counts as success.
Status Docs::dropRefused(const Context& ctx, const OrgID& org, std::string_view id,
                         std::string_view actor, std::string_view refusal) {
  return Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Grant> g = db::GetGrantForUpdate(ctx, tx, {.org_id = org, .id = std::string(id)});
    if (!g) return Is(g.error(), store::kErrNoRows) ? Ok() : Fail(g.error());
    // The state is tested again on the row just read, since the caller decided from an earlier
    // listing and the grant may have been accepted, revoked or marked delivered in the meantime.
    if (g->grantor_org != org.Text() || g->state != GrantState::kOffered ||
        g->delivery == "delivered")
      return Ok();
    KORVEL_TRY(db::DeleteGrantDocs(ctx, tx, {.org_id = org, .grant_id = g->id}));
    KORVEL_TRY(db::DeleteGrant(ctx, tx, {.org_id = org, .id = g->id}));
    core::Audit(ctx, tx, actor, "grant.offer.refused", id,
                deliver_cc::DropDetail{.grantee = g->grantee_org, .reason = intakeReason(refusal)});
    return Ok();
  });
}

// Checks that the doc was signed by a controller key of its author. The trust doc the sender
// supplied isn't used directly: anchoredTrust has to accept it for that org first, and the key is
// then looked up by the envelope's kid as of now, so a key not valid at this time fails even if
// the signature matches.
Status Docs::verifyDocSigner(const Context& ctx, std::string_view author,
                             std::span<const uint8_t> trust, const Parsed& d) {
  protocol::TrustDoc doc = KORVEL_TRY(fed_.anchoredTrust(ctx, NamedOrg(author), trust));
  Result<protocol::PublicKey> key = doc.ControllerKey(d.Env.kid, fed_.Now());
  if (!key) return Fail(chainErr("the doc isn't signed by a controller key of {}", author));
  if (d.Env.p != "grant" || !d.Env.Verify(*key))
    return Fail(chainErr("the doc's signature doesn't verify"));
  return Ok();
}

// Looks up the partner's CA in the registry, judges it with admission::Admit and stores both the
// CA and the verdict. A CA hash not registered to that partner is refused before anything is
// written.
Status Docs::admitPartner(const Context& ctx, const OrgID& org, std::string_view partner,
                          std::string_view ca_sha) {
  RegOrg p = KORVEL_TRY(fed_.registryOrg(ctx, NamedOrg(partner)));
  auto ca = p.org->cas.find(std::string(ca_sha));
  if (ca == p.org->cas.end())
    return Fail(core::Refusef("CA {} isn't registered to {}", ca_sha, partner));
  // The registry statement is stored as a supporting record when it can be found. A hash that
  // doesn't decode or a failed lookup leaves source empty and doesn't stop the admission.
  std::optional<Bytes> source;
  if (std::optional<Bytes> hash = B64UrlDecode(ca->second.statement))
    (void)Core->DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
      if (Result<db::GetRegistryStatementRow> st = db::GetRegistryStatement(ctx, tx, *hash))
        source = st->body;
      return Ok();
    });
  admission::Verdict verdict;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::set<std::string, std::less<>> own;
    for (const db::Ca& c : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)))) own.insert(c.ca_sha);
    const Time t = fed_.Now();
    verdict = admission::Admit(ca->second.pem, p.state.get(), partner, org, own, false, t);
    KORVEL_TRY(db::UpsertPartnerCA(ctx, tx,
                                   {.org_id = org,
                                    .foreign_org = std::string(partner),
                                    .ca_sha = std::string(ca_sha),
                                    .pem = ca->second.pem,
                                    .networks = ca->second.networks,
                                    .admitted_at = t,
                                    .verdict = {json::Marshal(verdict)},
                                    .source_record = source}));
    core::Audit(ctx, tx, "system:admission", "partner.admit", ca_sha,
                deliver_cc::AdmitDetail{
                    .org = std::string(partner), .ok = verdict.ok, .reasons = verdict.reasons});
    return Ok();
  }));
  // Tested after the transaction, whose callback returns Ok for a failing verdict too, so the
  // stored verdict and the audit entry exist for refused CAs as well.
  if (!verdict.ok)
    return Fail(core::Refusef("the partner CA fails admission: {}", FormatList(verdict.reasons)));
  return Ok();
}

// Takes in a doc from a peer. The order is part of the contract: the denied record is consulted
// first, then the intake check, then the signature, and CA admission and recordThen follow only
// once the signature has passed.
Result<FedResp> Docs::receive(const Context& ctx, const OrgID& org, std::string_view sender,
                              const Parsed& d, const std::optional<Bytes>& trust) {
  if (!trust) return Fail(chainErr("{} sent no trust doc to verify the doc by", sender));
  if (d.Doc.author != sender)
    return Fail(chainErr("the doc's author {} isn't the calling org {}", d.Doc.author, sender));
  if (std::optional<Result<FedResp>> door = deniedDoor(ctx, org, sender, d, trust))
    return std::move(*door);
  if (Status in = intakeCheck(ctx, org, sender, d); !in) {
    // A revoke for a grant this org never held is answered as "revoked" and not as an error, with
    // nothing recorded here.
    if (Is(in.error(), kErrRevokeNeverHeld)) return FedResp{.state = "revoked", .NoPeer = true};
    return Fail(in.error());
  }
  KORVEL_TRY(verifyDocSigner(ctx, sender, *trust, d));
  const bool accept = d.Kind == GrantDocKind::kAccept;
  Bytes own_trust;
  if (accept) {
    KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) { return korvelProfile(ctx, tx); }));
    KORVEL_TRY(admitPartner(ctx, org, d.Doc.grantee, d.Doc.ca_sha));
    // Fetched before the accept is recorded, so a failure here returns an error while the chain is
    // still unchanged, and not after the grant has moved to accepted.
    Result<Bytes> t = fed_.currentTrust(ctx, org);
    if (!t)
      return Fail(
          Error::Prefix("this org's trust doc, which its answer to the accept carries", t.error()));
    own_trust = std::move(*t);
  }
  Chain n = KORVEL_TRY(recordThen(ctx, org, d, "system:fed:" + std::string(sender)));
  FedResp out{.state = Text(n.State)};
  if (accept) {
    std::vector<std::string> labels;
    for (const Name& nm : n.Offer.names) labels.push_back(nm.label);
    Extras x;
    KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      x = KORVEL_TRY(grantorExtras(ctx, tx, labels));
      return Ok();
    }));
    const Time t = fed_.Now();
    // The refresh starts as a copy of the offer, which keeps the terms that Next compares. Its seq
    // and prev continue from the accept: with the offer at 1 and the accept at 2, the refresh is
    // seq 3 and prev is the accept's hash.
    Doc r = n.Offer;
    r.kind = Text(GrantDocKind::kRefresh);
    r.seq = n.Seq + 1;
    r.prev = n.LastHash;
    r.author = std::string(org);
    r.urls = Core->URLs;
    r.ts = DocTime(t);
    // 720 hours from the whole second of now, or the grant's end if that is earlier. A grant
    // ending in 10 days gets its end as not_after, because Next refuses a not_after past ends_at.
    r.not_after = DocTime(CapNotAfter(
        n.Offer, std::chrono::floor<std::chrono::seconds>(t) + std::chrono::hours(720)));
    r.endpoints = std::move(x.endpoints);
    r.names = std::move(x.names);
    r.grantor_zone = std::move(x.zone);
    Parsed signed_refresh = KORVEL_TRY(sign(ctx, std::move(r)));
    Chain active = KORVEL_TRY(recordThen(ctx, org, signed_refresh, "system:grant-activate"));
    out = FedResp{
        .state = Text(active.State), .doc = signed_refresh.Raw, .trust = std::move(own_trust)};
  }
  if (d.Kind == GrantDocKind::kOffer && d.Doc.grantee == org.Text())
    Core->Integrations->Notify(
        ctx, org, "grant-offered",
        fmt::format("org {} offered this org grant {} (accept or revoke it: `grant show {}`)",
                    d.Doc.grantor, d.Doc.id, d.Doc.id));
  // Admits the grantor's CAs that aren't retired. The results are dropped on purpose of the flow:
  // the doc is already recorded, and one CA failing admission neither undoes that nor stops the
  // others.
  if ((d.Kind == GrantDocKind::kOffer || d.Kind == GrantDocKind::kRefresh) &&
      d.Doc.grantee == org.Text()) {
    if (Result<std::shared_ptr<const registry::State>> s = core::RegistryState(*Core, ctx))
      if (const registry::OrgState* g = (*s)->Org(d.Doc.grantor))
        for (const auto& [sha, ca] : g->cas)
          if (!ca.retired) (void)admitPartner(ctx, org, d.Doc.grantor, sha);
  }
  return out;
}

}  // namespace korvel::grants
