/*
 * Reads an org's current trust document, builds the body of a new one and files that body for an
 * Owner's approval. requestTrustDocWith drives the path: it takes the current envelope and the
 * highest epoch from the store, has trustDocBody combine the signer's keys, the org's row and the
 * caller's CA list, then hands the result to requestOwnerApproval. The new body and its statements
 * travel in the approval's detail, a marshalled pendingTrust.
 */
#include "core/org/trust.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/registry/approval.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "registry/rules.h"
#include "registry/statement.h"
#include "signer/rpc/client.h"
#include "signer/trust/public_keys_records.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// How long the controller keys a document names are good for.
constexpr std::chrono::hours kControllerKeyLife{365 * 24};

Result<CurrentTrust> CurrentTrustOf(Core& c, const Context& ctx, const OrgID& org_id) {
  // Filled inside the transaction's callback, which can only return a Status; a failed read leaves
  // at KORVEL_TRY, before the dereference.
  std::optional<CurrentTrust> cur;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    cur = KORVEL_TRY(currentTrust(ctx, tx));
    return Ok();
  }));
  return std::move(*cur);
}

Result<CurrentTrust> currentTrust(const Context& ctx, store::Tx& tx) {
  auto row = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, tx.Org()));
  auto parsed = KORVEL_TRY(protocol::ParseTrustDoc(AsText(row.envelope)));
  return CurrentTrust{.envelope = std::move(row.envelope), .doc = std::move(parsed.doc)};
}

// Needs a signer client and an org that already has an anchor key, else it fails before reading
// the org's row.
Result<Bytes> trustDocBody(Core& c, const Context& ctx, const OrgID& org, int64_t epoch,
                           const std::optional<Bytes>& prev,
                           const std::vector<protocol::TrustCA>& cas,
                           const std::optional<protocol::TrustController>& controller,
                           const TrustDocEdit& edit) {
  if (!c.Signer) return Fail(NotBuilt("the signer client"));
  signer::PublicKeysResp keys;
  KORVEL_TRY(c.Signer->Call(ctx, "PublicKeys", signer::PublicKeysReq{.org = org}, &keys));
  if (!keys.anchor) return Fail(Error::New("core: the org has no anchor key"));
  // One clock reading serves both the controller keys' expiry, 8760 hours on, and not_before: at
  // 12:00:30.7 the latter is 11:59:30.
  Time now = Clock(c);
  protocol::TrustController ctl;
  // A given controller is taken whole, its keys included; the signer's controller keys count only
  // when this controller describes itself.
  if (controller) {
    ctl = *controller;
  } else {
    ctl = {.id = c.ControllerID, .urls = c.URLs, .tls_spki = std::nullopt};
    for (const signer::KeyResp& k : keys.controller)
      ctl.keys.push_back(protocol::TrustKeyOf("ed25519", k.pub, now + kControllerKeyLife));
  }
  store::db::Org row;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    return Ok();
  }));
  // The handle stays empty unless the registry is configured, and a display name that fails
  // DisplayNameOK becomes empty rather than failing the build.
  protocol::TrustDoc doc{
      .pv = 1,
      .org = std::string(org),
      .handle = c.Registry->Configured() ? row.handle : "",
      .display_name = registry::DisplayNameOK(row.display_name, row.handle) ? row.display_name : "",
      .epoch = epoch,
      .prev = prev ? std::optional<std::string>(protocol::EnvelopeHash(*prev)) : std::nullopt,
      .anchor = protocol::TrustKeyOf("ed25519", keys.anchor->pub, Time{}),
      .anchor_next = std::nullopt,
      .controller = std::move(ctl),
      .cas = cas,
      .not_before =
          FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(60)),
  };
  if (prev)
    if (auto old = protocol::ParseTrustDoc(AsText(*prev)))
      doc.admitted_unregistered = old->doc.admitted_unregistered;
  // Runs after the carry-over, so the edit sees the filled document and can change the admitted
  // list too.
  if (edit) edit(doc);
  return ToBytes(json::Marshal(doc));
}

Result<PendingAnchor> requestTrustDocWith(
    Core& c, const Context& ctx, const OrgID& org, std::string_view purpose, std::string_view actor,
    const std::vector<protocol::TrustCA>& cas,
    const std::optional<protocol::TrustController>& controller, const TrustDocEdit& edit,
    const std::vector<Bytes>& statements) {
  Bytes prev;
  int64_t highest = -1;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto cur = KORVEL_TRY(currentTrust(ctx, tx));
    prev = std::move(cur.envelope);
    highest = KORVEL_TRY(db::GetMaxTrustEpoch(ctx, tx, std::string(org)));
    return Ok();
  }));
  // Counts from the highest stored epoch, not the current document's: with 4 current and 5 stored,
  // this one is 6 while prev still hashes the envelope of 4.
  pendingTrust pending{.epoch = highest + 1,
                       .purpose = std::string(purpose),
                       .controller = controller ? controller->id : c.ControllerID};
  pending.body = KORVEL_TRY(trustDocBody(c, ctx, org, pending.epoch, prev, cas, controller, edit));
  // The trust body comes first, then the statements' bodies in the order given. Statements A,
  // empty, B make three bodies, and pending keeps A and B whole; one that doesn't parse ends the
  // request before an approval is filed.
  std::vector<Bytes> bodies{pending.body};
  for (const Bytes& st : statements) {
    if (st.empty()) continue;
    auto parsed = KORVEL_TRY(registry::ParseStatement(std::span<const uint8_t>(st)));
    bodies.push_back(parsed.Body);
    pending.statements.push_back(st);
  }
  auto req = KORVEL_TRY(requestOwnerApproval(c, ctx, org, actor, "trust:" + std::string(purpose),
                                             json::Marshal(pending), nullptr, bodies));
  return PendingAnchor{
      .approval_id = req.approval.id,
      .epoch = pending.epoch,
      .summary = fmt::format("{}: trust doc epoch {} for org {}", purpose, pending.epoch, org),
      .approval = req.approval,
      .challenge = req.challenge,
      .next = fmt::format("korvel approval approve --org {0} --id {1} --assertion <passkey>; then "
                          "korvel trust finish --org {0} --approval {1}",
                          org, req.approval.id),
  };
}

}  // namespace korvel::core
