/*
 * Takes an org's signing keys through retirement at the signer: the request, an optional cancel,
 * and the final destruction. For an Owner, a request or cancel needs two passes: the first files
 * an approval whose JSON detail holds the exact body and statements, the second loads that detail
 * back, sends it to the signer and then marks the approval used. An operator's pass files nothing
 * and carries an operator request id instead. Calls to the signer are made outside the database
 * transactions opened here, and the audit lines are written only after the signer has accepted.
 */
#include "core/org/orgretire.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/ids.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/org/handles.h"
#include "core/registry/approval.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/payloads.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/statement_records.h"
#include "store/db/access.h"
#include "store/db/retire_approval.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::orgRetireDetail);
KORVEL_JSON_LOCAL(korvel::core::ownerApprovalSubject);
KORVEL_JSON_LOCAL(korvel::signer::DestroyOrgKeysReq);
KORVEL_JSON_LOCAL(korvel::signer::OrgRetireResp);

namespace korvel::core {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Audit detail of "org.delete.keys.requested"; both values come from the signer's answer, not from
// the caller's deletion.
struct RequestedDetail {
  std::string deletion;
  Time destroy_after{};
};
BOOST_DESCRIBE_STRUCT(RequestedDetail, (), (deletion, destroy_after))

struct DestroyedDetail {
  std::string deletion;
  // What the signer reported as destroyed, which may be read back from the audit line as a JSON
  // array.
  std::vector<std::string> keys;
};
BOOST_DESCRIBE_STRUCT(DestroyedDetail, (), (deletion, keys))

// One Owner approval covers 16 bodies: the retire body and 15 statements.
constexpr size_t kRetireStatementsMax = 15;

}  // namespace

Result<RetireApprovalReq> requestRetireApproval(Core& c, const Context& ctx,
                                                const OrgDeletion& deletion, std::string_view op,
                                                std::string_view actor,
                                                const std::vector<Bytes>& statements) {
  const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", deletion.org));
  Bytes body = signer::OrgRetireBodyOf(org, op, deletion.id, "owner");
  // The retire body goes first, then the body of each statement. A full set of 15 statements
  // therefore gives 16 bodies under one approval.
  std::vector<Bytes> bodies{body};
  for (const Bytes& env : statements) {
    // Parsing happens before anything is filed, so one malformed envelope fails the whole request
    // and leaves no approval behind.
    registry::Parsed p = KORVEL_TRY(registry::ParseStatement(env));
    bodies.push_back(std::move(p.Body));
  }
  // The body and the whole envelopes are kept, not only what is hashed, because retireApprovalWith
  // later hands these same bytes to the signer.
  orgRetireDetail detail{
      .deletion = deletion.id, .op = std::string(op), .body = body, .statements = statements};
  OwnerApprovalReq req = KORVEL_TRY(requestOwnerApproval(c, ctx, org, actor, "org-retire",
                                                         json::Marshal(detail), nullptr, bodies));
  // A reference into req: the strings below must copy the id before req is moved into the result.
  const std::string& id = req.approval.id;
  std::string finish =
      op == "cancel" ? "korvel org delete --org " + deletion.handle + " --cancel --approval " + id
                     : "korvel org delete --org " + deletion.handle + " --approval " + id;
  std::array<std::string, 2> next{"an Owner: korvel approval approve --org " + deletion.handle +
                                      " --id " + id +
                                      " --assertion <passkey assertion over the challenge>",
                                  std::move(finish)};
  return RetireApprovalReq{.approval = std::move(req), .next = std::move(next)};
}

Result<RetireApproval> retireApprovalWith(Core& c, const Context& ctx, const OrgID& org,
                                          std::string_view approval_id, std::string_view op,
                                          std::string_view deletion) {
  store::db::Approval row;
  // The row is moved out of the transaction, so the checks and the loading of the assertion run
  // after it has ended.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto got = store::db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(approval_id)});
    if (!got) {
      if (Is(got.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, fmt::format("approval {}", approval_id)));
      return Fail(got.error());
    }
    row = std::move(*got);
    return Ok();
  }));
  ownerApprovalSubject subject;
  orgRetireDetail detail;
  // The order of these tests matters: purpose is read only once the subject has parsed, and detail
  // is parsed only for an "org-retire" subject. An approval filed to "cancel" odl_1 but presented
  // to "retire" odl_1 parses well and then fails on op. A pending approval still fits here, since
  // only the used state is excluded.
  bool fits = static_cast<bool>(json::Unmarshal(row.subject.text, &subject)) &&
              subject.purpose == "org-retire" &&
              static_cast<bool>(json::Unmarshal(subject.detail.text, &detail)) && detail.op == op &&
              detail.deletion == deletion && row.state != ApprovalState::kUsed;
  if (!fits)
    return Fail(
        Refusef("approval {} isn't an Owner's approval to {} this deletion", approval_id, op));
  // A pending approval that fits is turned away at this step, with kErrPendingApproval, so callers
  // can tell "not approved yet" from "wrong approval".
  LoadedOwnerApproval loaded = KORVEL_TRY(loadOwnerApproval(row));
  // The body comes from the stored detail and isn't built again, so the signer receives what the
  // Owner approved. The owner field is set on each successful return, which FinishOrgRetire relies
  // on.
  return RetireApproval{
      .req = {.org = org, .body = detail.body, .owner = std::move(loaded.approval)},
      .statements = std::move(detail.statements)};
}

Result<std::vector<Bytes>> caRetireStatements(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<Bytes> out;
  if (!c.Registry->Configured()) return out;
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org));
  if (!head.org) return out;
  std::vector<registry::CAState> live = head.org->ActiveCAs();
  // Checked before any statement is built: 15 live CAs pass, 16 are refused, and the list is never
  // cut short.
  if (live.size() > kRetireStatementsMax)
    return Fail(Refusef(
        "the registry lists {} live CAs for this org: retire some first (an approval covers 15)",
        live.size()));
  Time now = Clock(c);
  // Working copies of the head's position and hash, passed to every nextStatement call so that
  // each statement follows the one before it. The order of the result is thus part of the chain
  // and must be kept when submitting.
  int64_t oseq = head.oseq;
  std::string prev = head.last_hash;
  for (const registry::CAState& ca : live)
    out.push_back(nextStatement(org, registry::kTypeCARetire,
                                json::Marshal(registry::CARetirePayload{ca.ca_sha}), oseq, prev,
                                now));
  return out;
}

Status submitRetireStatements(Core& c, const Context& ctx, const OrgID& org,
                              const auth::OwnerApproval& owner,
                              const std::vector<Bytes>& statements) {
  // The callback turns a signer error into kErrRefused while keeping the signer's own text.
  return signAndSubmit(c, ctx, org, owner, statements, "statements", [](const Error& e) {
    return Error::Wrap(kErrRefused,
                       fmt::format("the signer refused a ca-retire statement: {}", e.text()));
  });
}

Status markApprovalUsed(Core& c, const Context& ctx, const OrgID& org,
                        std::string_view approval_id) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(store::db::MarkRetireApprovalUsed(ctx, tx,
                                                 {.org_id = org, .id = std::string(approval_id)}));
    return Ok();
  });
}

Result<signer::OrgRetireResp> requestRetire(Core& c, const Context& ctx, std::string_view actor,
                                            const OrgID& org, const Bytes& body,
                                            const std::optional<auth::OwnerApproval>& owner,
                                            std::string_view operator_request) {
  // Tested first, so that without a signer neither a call nor an audit line is made.
  if (!c.Signer) return Fail(Refusef("no signer is configured here"));
  signer::OrgRetireReq req{
      .org = org, .body = body, .owner = owner, .operator_request = std::string(operator_request)};
  signer::OrgRetireResp resp;
  if (Status st = c.Signer->Call(ctx, "RequestOrgRetire", req, &resp); !st)
    return Fail(Error::Wrap(
        kErrRefused, fmt::format("the signer refused the retire request: {}", st.error().text())));
  // The signer has already taken the request by now: an error from this transaction reaches the
  // caller but doesn't withdraw the retire.
  Status tx = c.DB->InOrg(ctx, org, [&](store::Tx& t) -> Status {
    Audit(ctx, t, actor, "org.delete.keys.requested", org,
          RequestedDetail{.deletion = resp.deletion, .destroy_after = resp.destroy_after});
    return Ok();
  });
  if (!tx) return Fail(tx.error());
  return resp;
}

Result<signer::OrgRetireResp> FinishOrgRetire(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view approval_id,
                                              std::string_view actor) {
  std::optional<OrgDeletion> del = KORVEL_TRY(ShowOrgDeletion(c, ctx, org));
  // Only an Owner's deletion that is still leaving can be finished this way. The deletion's id is
  // then matched against the approval, so an approval from an earlier deletion of the same org
  // doesn't fit.
  if (!del || del->state != DeletionState::kLeaving || del->class_ != "owner")
    return Fail(Refusef("no Owner's deletion of this org is waiting for its key retirement"));
  RetireApproval with = KORVEL_TRY(retireApprovalWith(c, ctx, org, approval_id, "retire", del->id));
  KORVEL_TRY(submitRetireStatements(c, ctx, org, *with.req.owner, with.statements));
  signer::OrgRetireResp resp =
      KORVEL_TRY(requestRetire(c, ctx, actor, org, with.req.body, with.req.owner, ""));
  // Comes last because retireApprovalWith refuses a used approval: after a failure in any step
  // above, the same approval id can be given again.
  KORVEL_TRY(markApprovalUsed(c, ctx, org, approval_id));
  return resp;
}

Result<std::optional<RetireApprovalReq>> cancelRetire(Core& c, const Context& ctx,
                                                      const OrgDeletion& deletion,
                                                      const DeletionCancel& by) {
  const std::string_view caller_class = by.caller_class, approval_id = by.approval_id,
                         operator_request = by.operator_request, actor = by.actor;
  const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", deletion.org));
  SignerRetire retire;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    retire = KORVEL_TRY(signerRetireState(c, ctx, tx, org));
    return Ok();
  }));
  // An absent state also differs from kRequested, so no retire, a cancelled or destroyed one, and
  // one belonging to another deletion all end here without a signer call.
  if (retire.state != OrgRetireState::kRequested || retire.deletion_id != deletion.id)
    return std::optional<RetireApprovalReq>();
  signer::OrgRetireReq req;
  if (caller_class == "owner") {
    // First pass of an Owner's cancel: it files the approval and returns, leaving the retire as it
    // is. A cancel has no statements, so this approval covers one body.
    if (approval_id.empty())
      return std::optional<RetireApprovalReq>(
          KORVEL_TRY(requestRetireApproval(c, ctx, deletion, "cancel", actor, {})));
    req = KORVEL_TRY(retireApprovalWith(c, ctx, org, approval_id, "cancel", deletion.id)).req;
  } else {
    if (operator_request.empty())
      return Fail(
          Refusef("the signer holds this deletion: cancelling it needs the operator's "
                  "org-delete-cancel operator request, given with --operator-request"));
    // The operator's body is built on the spot with the deletion's own class, whereas an Owner's
    // comes out of the approval. No owner proof is set; the operator request stands in its place.
    req = {.org = org,
           .body = signer::OrgRetireBodyOf(org, "cancel", deletion.id, deletion.class_),
           .operator_request = std::string(operator_request)};
  }
  if (!c.Signer) return Fail(Refusef("no signer is configured here"));
  signer::OrgRetireResp resp;
  if (Status st = c.Signer->Call(ctx, "CancelOrgRetire", req, &resp); !st)
    return Fail(Error::Wrap(kErrRefused,
                            fmt::format("the signer refused the cancel: {}", st.error().text())));
  // A call that succeeds isn't enough: the answered state must be kCancelled before the approval
  // is used up.
  if (resp.state != OrgRetireState::kCancelled)
    return Fail(Refusef("the signer answered {}, not cancelled", resp.state));
  if (!approval_id.empty()) KORVEL_TRY(markApprovalUsed(c, ctx, org, approval_id));
  // An empty optional tells the caller that there is no approval to file, the same answer as when
  // the signer held no retire of this deletion.
  return std::optional<RetireApprovalReq>();
}

Result<std::string> destroyRetiredKeys(Core& c, const Context& ctx, const OrgID& org) {
  SignerRetire retire;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    retire = KORVEL_TRY(signerRetireState(c, ctx, tx, org));
    return Ok();
  }));
  // This and the next two states are answered before the signer is looked at, so they work with
  // none configured. They are successes, and the caller learns only from the text whether the keys
  // are gone.
  if (!retire.state)
    return std::string(
        "the signer holds no retire request: the keys are refused for signing (the org isn't "
        "active) but not destroyed");
  if (retire.state == OrgRetireState::kCancelled)
    return std::string(
        "the signer's retire request was cancelled: the keys are refused for signing but not "
        "destroyed");
  // Makes a repeated purge pass harmless: it answers the same word as the pass that destroyed the
  // keys, without a second audit line.
  if (retire.state == OrgRetireState::kDestroyed) return std::string("destroyed");
  if (!c.Signer) return Fail(Refusef("no signer is configured here"));
  signer::OrgRetireResp resp;
  if (Status st =
          c.Signer->Call(ctx, "DestroyOrgKeys", signer::DestroyOrgKeysReq{.org = org}, &resp);
      !st) {
    std::string text = st.error().text();
    // The early refusal is recognised by its wording alone. If the signer's text changes, this
    // phrase must change with it, or waiting turns into an error for the purge.
    if (text.find("may be destroyed after") != std::string::npos)
      return "waiting for the signer's window: " + text;
    return Fail(st.error());
  }
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, "system:org-purge", "org.delete.keys.destroyed", org,
          DestroyedDetail{.deletion = resp.deletion, .keys = resp.destroyed});
    return Ok();
  }));
  return std::string("destroyed");
}

}  // namespace korvel::core
