/*
 * Moves an org's CA rows through staged, active, retiring and retired, and turns changes of the
 * announced set into trust document epochs. A request gathers the CAs, hands them to
 * requestTrustDocWith and returns a PendingAnchor, while the request itself waits as a
 * pendingTrust in the approval's detail. FinishTrustDoc reads that detail back, obtains the
 * envelope and replaces the current document. A full rotation therefore runs rotateCA,
 * FinishTrustDoc, FlipCA, RetireCA and FinishTrustDoc again, with the database rows as the state
 * they share. InsertForeignTrustDoc instead takes an envelope that is already signed through the
 * chain check.
 */
#include "core/fleet/ca.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "admission/admission.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/fleet/orgv4.h"
#include "core/netpolicy/policy.h"
#include "core/org/orgs.h"
#include "core/org/v0guard.h"
#include "core/registry/approval.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "registry/payloads.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "signer/issue/records.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/trust_doc_records.h"
#include "store/db/access.h"
#include "store/db/ca_rotation.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::pendingTrust);
KORVEL_JSON_LOCAL(korvel::signer::CreateCAReq);
KORVEL_JSON_LOCAL(korvel::signer::CreateCAResp);
KORVEL_JSON_LOCAL(korvel::signer::SignTrustDocReq);

namespace korvel::core {

namespace db = store::db;

namespace ca {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Keeps staged, active and retiring CAs in a new epoch: a retiring one must stay announced while
// devices still hold certificates from it.
bool notRetired(const db::Ca& ca) { return ca.state != CaState::kRetired; }

// The detail of the "trust.epoch" audit line. The member names become the JSON keys, so renaming
// one changes what readers of the audit find.
struct epochAudit {
  std::string purpose;
  std::string controller;
  std::string approval;
};
BOOST_DESCRIBE_STRUCT(epochAudit, (), (purpose, controller, approval))

struct importAudit {
  std::string controller;
};
BOOST_DESCRIBE_STRUCT(importAudit, (), (controller))

struct admitAudit {
  // The whole verdict is nested under the key "verdict", so the line also records the CA's sha and
  // the outcome of the check.
  admission::Verdict verdict;
};
BOOST_DESCRIBE_STRUCT(admitAudit, (), (verdict))

std::string networksText(const std::vector<IPPrefix>& nets) {
  // Gives the bracketed form used in the error of rotateCA, such as "[fd00:77::/48]" for one
  // network.
  std::vector<std::string> out;
  for (const IPPrefix& n : nets) out.push_back(n.String());
  return FormatList(out);
}

// The "ca-retire" statements of the CAs, in order, each chained on the one
// before it: the registry takes a statement only on the org's head, so
// statements that all started from the same head would be refused after
// the first. None without a registry or when it doesn't hold the org.
Result<std::vector<Bytes>> retireStatements(Core& c, const Context& ctx, const OrgID& org,
                                            const std::vector<std::string>& shas) {
  std::vector<Bytes> out;
  if (!c.Registry->Configured() || shas.empty()) return out;
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org));
  // An org the registry doesn't hold has no chain to extend; the empty result lets the trust
  // document be filed without statements.
  if (!head.org) return out;
  // Working copies of the head, which nextStatement moves forward on each pass. With two CAs, if
  // the first statement has sequence 6, the second has 7 and names the hash of the first as its
  // previous one.
  int64_t oseq = head.oseq;
  std::string prev = head.last_hash;
  Time now = Clock(c);
  for (const std::string& sha : shas)
    out.push_back(nextStatement(org, registry::kTypeCARetire,
                                json::Marshal(registry::CARetirePayload{sha}), oseq, prev, now));
  return out;
}

// The envelope an earlier finish had sealed for this body, kept in the
// approval's detail; empty when there is none (or it seals another body).
struct keptTrust {
  // A second view of the same detail text that pendingTrust is decoded from; it picks out just the
  // envelope that KeepSealedTrustDoc added.
  Bytes sealed;
};
BOOST_DESCRIBE_STRUCT(keptTrust, (), (sealed))

Bytes keptEnvelope(std::string_view detail, const Bytes& body) {
  // Any failure here yields an empty result rather than an error, which sends FinishTrustDoc to
  // the signer as if nothing had been kept.
  keptTrust kept;
  if (!json::Unmarshal(detail, &kept) || kept.sealed.empty()) return {};
  auto parsed = protocol::ParseTrustDoc(AsText(kept.sealed));
  if (!parsed) return {};
  auto sealed_body = parsed->env.Body();
  // Compared byte for byte: an envelope whose body names another controller, for instance, is
  // passed over, so the approved body is the one that gets stored.
  if (!sealed_body || *sealed_body != body) return {};
  return kept.sealed;
}

}  // namespace ca

Result<std::vector<protocol::TrustCA>> casList(Core& c, const Context& ctx, const OrgID& org,
                                               const std::function<bool(const db::Ca&)>& keep) {
  std::vector<protocol::TrustCA> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starting from empty means that a second run of this body gives the same list instead of
    // listing each CA twice.
    out.clear();
    for (const db::Ca& row : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org))))
      if (keep(row)) out.push_back({.ca_sha = row.ca_sha, .state = Text(row.state)});
    return Ok();
  }));
  return out;
}

Result<int64_t> FinishTrustDoc(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view approval_id, std::string_view actor) {
  // An approval that was already used fails here with the pending error, so a finished request
  // can't be finished again.
  LoadedOwnerApproval loaded = KORVEL_TRY(OwnerApprovalFor(c, ctx, org, approval_id));
  pendingTrust pending;
  // The decoded form serves the prev check and the new display name. The signer and keptEnvelope
  // work on the raw bytes of pending.body, because encoding the document anew could give other
  // bytes than the approved ones.
  protocol::TrustDoc doc;
  if (loaded.detail.text.empty() || !json::Unmarshal(loaded.detail.text, &pending) ||
      pending.body.empty() || !json::Unmarshal(AsText(pending.body), &doc))
    return Fail(Refusef("approval {} isn't a trust doc request", approval_id));
  Bytes envelope = ca::keptEnvelope(loaded.detail.text, pending.body);
  if (envelope.empty()) {
    // Tested after the kept envelope was looked up, so a repeated finish goes through even when no
    // signer is configured.
    if (!c.Signer) return Fail(NotBuilt("the signer client"));
    signer::EnvelopeResp sealed;
    Status st = c.Signer->Call(
        ctx, "SignTrustDoc",
        signer::SignTrustDocReq{.org = org, .body = pending.body, .owner = loaded.approval},
        &sealed);
    if (!st) {
      // Handed on before the wrapping below, since the refusal takes over just the text: a caller
      // could then no longer tell a cancelled call from a signer that said no.
      if (Is(st.error(), kErrCanceled)) return Fail(st.error());
      return Fail(Refusef("{}", st.error().text()));
    }
    envelope = std::move(sealed.envelope);
    // A transaction of its own, committed before the statements and the document. If it were part
    // of the last one, a failure there would discard the envelope too, and the repeat would have
    // to ask the signer again.
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::KeepSealedTrustDoc(ctx, tx,
                                        {.org_id = org,
                                         .id = std::string(approval_id),
                                         .envelope_json = json::Marshal(envelope)}));
      return Ok();
    }));
  }
  // Statements go out before the document is stored. If the registry takes one of two and stops,
  // this returns with the old document still current and the envelope kept; the repeat then
  // submits the one that is missing.
  if (!pending.statements.empty())
    KORVEL_TRY(submitApproved(c, ctx, org, approval_id, actor, loaded.approval, pending.statements,
                              nullptr, "statements"));
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The signer checked the chain when it sealed; a kept envelope may have
    // been overtaken since by another epoch.
    int64_t highest = KORVEL_TRY(db::GetMaxTrustEpoch(ctx, tx, std::string(org)));
    // The two tests catch different cases. With epoch 1 pending and an epoch 3 stored as staged,
    // the highest epoch refuses although the current one is still 0; the prev test refuses when
    // the current envelope isn't the one this document was built on.
    auto cur = KORVEL_TRY(currentTrust(ctx, tx));
    if (highest >= pending.epoch || doc.prev != protocol::EnvelopeHash(cur.envelope))
      return Fail(
          Refusef("epoch {} no longer follows the current trust doc (epoch {}): request it "
                  "again",
                  pending.epoch, cur.doc.epoch));
    // Superseding and inserting share the transaction, so the org doesn't end up with two current
    // documents or with none if a step fails.
    KORVEL_TRY(db::SupersedeCurrentTrustDoc(ctx, tx, std::string(org)));
    KORVEL_TRY(db::InsertTrustDoc(ctx, tx,
                                  {.org_id = org,
                                   .epoch = pending.epoch,
                                   .envelope = envelope,
                                   .controller_id = pending.controller,
                                   .state = "current"}));
    // Already used when the statements were submitted: no row then.
    KORVEL_TRY(db::UseApproval(ctx, tx, {.org_id = org, .id = std::string(approval_id)}));
    // The name comes from the approved body and changes together with the document that announces
    // it; until the finish the org keeps its old name.
    if (pending.purpose == "rename")
      KORVEL_TRY(db::SetOrgDisplayName(ctx, tx,
                                       {.id = std::string(org), .display_name = doc.display_name}));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "trust.epoch", std::to_string(pending.epoch),
          ca::epochAudit{.purpose = pending.purpose,
                         .controller = pending.controller,
                         .approval = std::string(approval_id)});
    return Ok();
  }));
  return pending.epoch;
}

Result<PendingAnchor> rotateCA(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view actor, std::optional<IPPrefix> v4) {
  // Asked before the signer, so a refused org doesn't get a CA made that no row would describe.
  KORVEL_TRY(V0GuardOrg(c, ctx, org, "ca.rotate"));
  if (!c.Signer) return Fail(NotBuilt("the signer client"));
  signer::CreateCAResp made;
  KORVEL_TRY(c.Signer->Call(ctx, "CreateCA",
                            signer::CreateCAReq{.org = org, .v4_prefix = v4 ? v4->String() : ""},
                            &made));
  if (v4 && std::ranges::find(made.networks, *v4) == made.networks.end())
    return Fail(Error::New(fmt::format(
        "core: the signer's new CA doesn't carry {} (its networks: {}): the signer predates org "
        "v4 add",
        v4->String(), ca::networksText(made.networks))));
  // Committed before the epoch is requested, so that casList below already reads the staged CA and
  // the new document lists it beside the active one.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertCA(ctx, tx,
                            {.id = NewID("ca"),
                             .org_id = org,
                             .ca_sha = made.ca_sha,
                             .networks = made.networks,
                             .unsafe_networks = {},
                             .not_before = made.not_before,
                             .not_after = made.not_after,
                             .pem = made.pem,
                             .state = "staged",
                             .signer_key_ref = made.key_ref}));
    Audit(ctx, tx, actor, "ca.stage", made.ca_sha);
    return Ok();
  }));
  auto cas = KORVEL_TRY(casList(c, ctx, org, ca::notRetired));
  std::vector<Bytes> statements;
  // Without a statement the approval covers the document alone, one hash; with it there are two,
  // and FinishTrustDoc submits the statement.
  if (auto st = KORVEL_TRY(caStatement(c, ctx, org, made))) statements.push_back(std::move(*st));
  return requestTrustDocWith(c, ctx, org, "ca-rotate", actor, cas, std::nullopt, nullptr,
                             statements);
}

Status FlipCA(Core& c, const Context& ctx, const OrgID& org, std::string_view actor) {
  return policyTx(c, ctx, org, actor, "ca.flip", org, [&](store::Tx& tx) -> Status {
    // Retiring and retired rows match neither branch and stay as they are.
    std::optional<db::Ca> active, staged;
    for (db::Ca& row : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)))) {
      if (row.state == CaState::kActive)
        active = std::move(row);
      else if (row.state == CaState::kStaged)
        staged = std::move(row);
    }
    if (!staged) return Fail(Refusef("no staged CA to flip to"));
    auto cur = KORVEL_TRY(currentTrust(ctx, tx));
    // Holds the flip back until FinishTrustDoc has made the epoch with this CA current; the filed
    // request alone isn't enough.
    if (!cur.doc.OwnCAs().contains(staged->ca_sha))
      return Fail(
          Refusef("the staged CA isn't anchored yet: finish the Owner-approved trust doc first"));
    KORVEL_TRY(takeStagedV4(ctx, tx, *staged));
    // The old one first: the database holds one active CA per org at any moment.
    if (active)
      KORVEL_TRY(db::SetCAState(ctx, tx, {.org_id = org, .id = active->id, .state = "retiring"}));
    return db::SetCAState(ctx, tx, {.org_id = org, .id = staged->id, .state = "active"});
  });
}

Result<PendingAnchor> RetireCA(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view actor) {
  std::vector<std::string> retired;
  KORVEL_TRY(policyTx(c, ctx, org, actor, "ca.retire", org, [&](store::Tx& tx) -> Status {
    retired.clear();
    for (const db::Ca& row : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)))) {
      if (row.state != CaState::kRetiring) continue;
      // Returning the refusal from inside the loop abandons the transaction, which also takes back
      // CAs that earlier passes had set to retired.
      int64_t live = KORVEL_TRY(db::CountLiveCertsByCA(ctx, tx, {.org_id = org, .ca_id = row.id}));
      if (live > 0)
        return Fail(Refusef("{} live certs from CA {} remain: wait for every device to renew", live,
                            row.ca_sha.substr(0, 12)));
      KORVEL_TRY(db::SetCAState(ctx, tx, {.org_id = org, .id = row.id, .state = "retired"}));
      // The shas are collected because the statements are built after the commit, in this same
      // order.
      retired.push_back(row.ca_sha);
    }
    if (retired.empty()) return Fail(Refusef("no retiring CA"));
    return Ok();
  }));
  // Read after the commit, so the CAs just retired are already left out: with one retired and one
  // active, the new document lists the active one alone.
  auto cas = KORVEL_TRY(casList(c, ctx, org, ca::notRetired));
  auto statements = KORVEL_TRY(ca::retireStatements(c, ctx, org, retired));
  return requestTrustDocWith(c, ctx, org, "ca-retire", actor, cas, std::nullopt, nullptr,
                             statements);
}

Result<PendingAnchor> Handoff(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                              const protocol::TrustController& target) {
  if (target.id.empty() || target.urls.empty() || target.keys.empty())
    return Fail(
        Refusef("the target controller needs an id, a URL and its keys (from its discovery)"));
  // A hand-off leaves the CA set as it is, so the new document repeats the live CAs, changes the
  // controller and needs no registry statements.
  auto cas = KORVEL_TRY(casList(c, ctx, org, ca::notRetired));
  std::string_view purpose = target.id == c.ControllerID ? "rollback" : "handoff";
  return requestTrustDocWith(c, ctx, org, purpose, actor, cas, target, nullptr, {});
}

Status InsertForeignTrustDoc(Core& c, const Context& ctx, const OrgID& org, const Bytes& envelope,
                             std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto cur = KORVEL_TRY(currentTrust(ctx, tx));
    // A next anchor with an empty kid counts as none, and the present anchor stays pinned. Once
    // epoch 6 names a next anchor, an epoch 7 signed with the old key is refused and one signed
    // with the new key is taken.
    const bool next = cur.doc.anchor_next && !cur.doc.anchor_next->kid.empty();
    protocol::TrustState state{
        .org = std::string(org),
        .pinned_anchor = next ? cur.doc.anchor_next->kid : cur.doc.anchor.kid,
        .current = cur.doc,
        .current_raw = cur.envelope};
    // Evaluated in the transaction that replaces the document, against the current row it has just
    // read. Importing the same envelope twice fails here the second time, as its epoch is no
    // longer higher.
    auto taken = state.Evaluate(AsText(envelope), Clock(c));
    if (!taken)
      return Fail(
          Refusef("the trust doc doesn't chain from the current one: {}", taken.error().text()));
    KORVEL_TRY(db::SupersedeCurrentTrustDoc(ctx, tx, std::string(org)));
    KORVEL_TRY(db::InsertTrustDoc(ctx, tx,
                                  {.org_id = org,
                                   .epoch = taken->doc.epoch,
                                   .envelope = envelope,
                                   .controller_id = taken->doc.controller.id,
                                   .state = "current"}));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "trust.import", std::to_string(taken->doc.epoch),
          ca::importAudit{.controller = taken->doc.controller.id});
    return Ok();
  });
}

Result<PendingAnchor> AdmitUnregistered(Core& c, const Context& ctx, const OrgID& org,
                                        std::string_view pem, std::string_view actor) {
  std::set<std::string, std::less<>> own;
  std::vector<protocol::TrustCA> live;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    own.clear();
    live.clear();
    for (const db::Ca& row : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)))) {
      // Recorded before the filter, so that own also holds retired CAs: the admission check has to
      // recognise those as the org's own, while the new document must not list them.
      own.insert(row.ca_sha);
      if (ca::notRetired(row)) live.push_back({.ca_sha = row.ca_sha, .state = Text(row.state)});
    }
    return Ok();
  }));
  // An unreadable registry (or none) is judged as none: every CA then
  // counts as unlisted.
  std::shared_ptr<const registry::State> state;
  if (auto s = RegistryState(c, ctx)) state = std::move(*s);
  admission::Verdict verdict = admission::Admit(pem, state.get(), "", org, own, true, Clock(c));
  if (!verdict.ok)
    return Fail(
        Refusef("the CA fails admission even as an override: {}", FormatList(verdict.reasons)));
  // Its own transaction: the line stays when filing the epoch fails.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, actor, "partner.admit-unregistered.request", verdict.ca_sha,
          ca::admitAudit{.verdict = verdict});
    return Ok();
  }));
  // The edit below captures this by reference; it outlives the call that runs the edit.
  const std::string sha = verdict.ca_sha;
  return requestTrustDocWith(
      c, ctx, org, "admit-unregistered", actor, live, std::nullopt,
      [&sha](protocol::TrustDoc& doc) {
        // The list carries over from the current document, so a CA admitted before is already in
        // it. A second admission still writes its audit line and files an epoch, but the list
        // keeps one entry for the CA.
        for (const protocol::TrustCA& a : doc.admitted_unregistered)
          if (a.ca_sha == sha) return;
        doc.admitted_unregistered.push_back({.ca_sha = sha, .state = "admitted"});
      },
      {});
}

Result<std::vector<db::PartnerCa>> PartnerCAs(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<db::PartnerCa> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Assigned as a whole, so unlike the appending loops above it needs no clearing first.
    out = KORVEL_TRY(db::ListPartnerCAs(ctx, tx, org));
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
