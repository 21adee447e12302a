/*
 * Binds Owner credentials to an org by two routes. While the org has no Owner, the signer is asked
 * at once; when it has one, the binding is filed as an approval and sent to the signer only after
 * an existing Owner has approved it. The sign-up grants the Owner role before the credential is
 * bound, so a refused or postponed first binding has to remove that role again. Once the signer
 * has bound a credential nothing here undoes it: later database failures are reported beside the
 * answer.
 */
#include "core/access/owner_bind.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "auth/passkey.h"
#include "base/admin_device_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/owner_change.h"
#include "core/core.h"
#include "core/org/orgpending.h"
#include "core/people/apikeys.h"
#include "core/registry/approval.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "signer/custody/errors.h"
#include "signer/rpc/client.h"
#include "store/db/access.h"
#include "store/db/owner.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::BindOwnerReq);
KORVEL_JSON_LOCAL(korvel::signer::BindOwnerResp);

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Detail of the "owner.bind" line for a first Owner; admin_device is empty when the binding named
// no device.
struct bindAudit {
  std::string by;
  std::string admin_device;
};
BOOST_DESCRIBE_STRUCT(bindAudit, (), (by, admin_device))

struct finishAudit {
  // Present only when the binding went through an approval, which tells these "owner.bind" lines
  // from those of a first Owner.
  std::string approval;
  std::string by;
  std::string admin_device;
  int64_t sso_links_cleared = 0;
};
BOOST_DESCRIBE_STRUCT(finishAudit, (), (approval, by, admin_device, sso_links_cleared))

struct refusedAudit {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(refusedAudit, (), (error))

constexpr int kDeviceTries = 3;

// The rows deleted: the sign-up's own "owner" binding or none.
Result<int64_t> deleteOwnerRole(const Context& ctx, store::Tx& tx, std::string_view user) {
  // The match includes the role and the source "direct", so an Owner role that came from another
  // source stays.
  return db::DeleteRoleBinding(
      ctx, tx,
      {.org_id = tx.Org(), .user_id = std::string(user), .role = Role::kOwner, .source = "direct"});
}

// Takes back the Owner role the sign-up bound; the refusal naming cause
// when that worked.
Error takeBackOwner(Core& c, const Context& ctx, std::string_view org, std::string_view user,
                    std::string_view actor, const Error& cause) {
  // The role, the keys that depend on it and the audit line change in one transaction, so the role
  // can't vanish without a record. Unlike dropOwnerRole this goes on when no role row was deleted,
  // so the refusal is still audited.
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(deleteOwnerRole(ctx, tx, user));
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "the first Owner's binding was refused"));
    Audit(ctx, tx, actor, "owner.bind.refused", user, refusedAudit{.error = cause.text()});
    return Ok();
  });
  // The role may still stand here, so the caller gets both errors instead of a refusal that would
  // suggest it was taken back.
  if (!st) return Error::Join({cause, st.error()});
  return Refusef("the org's first Owner wasn't bound: {}", cause.text());
}

// Another person became the first Owner meanwhile: this one's role goes
// until an Owner approves the binding. A person who held no such binding
// changes nothing, so the org's keys are left alone then.
Status dropOwnerRole(Core& c, const Context& ctx, std::string_view org, std::string_view user) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (KORVEL_TRY(deleteOwnerRole(ctx, tx, user)) == 0) return Ok();
    KORVEL_TRY(
        keysFollowCreators(ctx, tx, "system:owner-bind", "the first Owner's role was dropped"));
    return Ok();
  });
}

// Waits d unless the context ends first; the context's error then.
Status pause(const Context& ctx, Duration d) {
  // Uses the steady clock, so a change of the wall clock can't stretch or cut the wait. Sleeping
  // in 10 ms slices lets an ended context be noticed soon.
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return ctx.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ctx.Err();
}

// Runs after the signer has bound the credential, so a passing database failure is retried rather
// than returned at once. Three tries wait 200 ms and then 400 ms between them. Each try is a whole
// transaction, so the device status and the audit line are written together or not at all.
Status approveFirstOwnerDevice(Core& c, const Context& ctx, std::string_view org,
                               const signer::BindOwnerResp& resp, std::string_view actor) {
  // Replaced by the first failed try; it would surface only if kDeviceTries were zero.
  Error last = Error::New("no try ran");
  for (int i = 0; i < kDeviceTries; ++i) {
    if (i > 0) {
      // When the context ends during the wait, the error keeps the last try's cause as well as the
      // context's.
      if (Status w = pause(ctx, std::chrono::milliseconds(200 * i)); !w)
        return Fail(Error::Join({last, w.error()}));
    }
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      if (!resp.admin_kid.empty())
        KORVEL_TRY(db::SetAdminDeviceStatus(ctx, tx,
                                            {.org_id = tx.Org(),
                                             .kid = resp.admin_kid,
                                             .status = AdminDeviceStatus::kApproved,
                                             .approved_by = "first-owner"}));
      Audit(ctx, tx, actor, "owner.bind", resp.user,
            bindAudit{.by = resp.bound_by, .admin_device = resp.admin_kid});
      return Ok();
    });
    if (st) return Ok();
    last = st.error();
  }
  // Says that the Owner is bound, so the reader knows that only the device step is left; the last
  // error stays wrapped inside.
  return Fail(Error::Wrapped(
      fmt::format(
          "the first Owner is bound, but approving their sign-up device failed ({} tries): {}",
          kDeviceTries, last.text()),
      last));
}

// Files the binding without calling the signer. The callback builds the two commands that remain,
// approve and then finish, because the id they need exists only after filing.
Result<PendingBind> fileBind(Core& c, const Context& ctx, const OrgID& org, std::string_view user,
                             const Bytes& body, std::string_view actor) {
  return fileOwnerChange(
      c, ctx, org, actor, {.purpose = "owner-bind", .body = body, .user = std::string(user)},
      nullptr, [&](const std::string& id) -> std::vector<std::string> {
        return {fmt::format("an existing Owner: korvel approval approve --org {} --id {} "
                            "--assertion <passkey assertion over the challenge>",
                            org, id),
                fmt::format("korvel owner bind --org {} --approval {}", org, id)};
      });
}

}  // namespace

Result<std::vector<db::ListOwnerCredentialsRow>> listOwners(Core& c, const Context& ctx,
                                                            const OrgID& org) {
  std::vector<db::ListOwnerCredentialsRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListOwnerCredentials(ctx, tx, org));
    return Ok();
  }));
  return rows;
}

// Ends with answer.owner set, answer.pending set, or only an error. An error can also stand beside
// answer.owner, when the signer bound the credential but a later step failed.
Answered<OwnerBindAnswer> requestOwnerBind(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user, const auth::Credential& cred,
                                           const KeyID& admin_kid, std::string_view actor) {
  Answered<OwnerBindAnswer> out;
  // Moves out away, so a call to this must be the last use of it; callers return its result
  // directly.
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  auto pending = [&](Result<PendingBind> p) {
    if (!p) return failed(p.error());
    out.answer.pending = std::move(*p);
    return std::move(out);
  };
  // Built once and used on both routes, so an Owner who approves later approves the same bytes the
  // signer would have received now.
  Bytes body = signer::OwnerBody({.org = std::string(org),
                                  .user = std::string(user),
                                  .credential_id = cred.ID,
                                  .public_key = cred.PublicKey,
                                  .admin_kid = std::string(admin_kid)});
  // Only a first look: another Owner can be bound between this read and the signer call, which the
  // error handling below allows for.
  auto owners = listOwners(c, ctx, org);
  if (!owners) return failed(owners.error());
  if (!owners->empty()) {
    // The sign-up saw no Owner and bound the role, but another first Owner
    // was bound since: without this the person would keep Owner rank with
    // no Owner credential while the binding waits.
    if (Status dropped = dropOwnerRole(c, ctx, org, user); !dropped) return failed(dropped.error());
    return pending(fileBind(c, ctx, org, user, body, actor));
  }

  signer::BindOwnerResp resp;
  // A missing signer client becomes an ordinary error and takes the same path as a failed call, so
  // the role is taken back then too.
  Status called = c.Signer ? c.Signer->Call(ctx, "BindOwner",
                                            signer::BindOwnerReq{.org = org, .body = body}, &resp)
                           : Fail(NotBuilt("the signer client"));
  if (!called) {
    const Error& err = called.error();
    // The answer may have been lost after the signer stored the binding.
    auto again = listOwners(c, ctx, org);
    if (!again)
      return failed(takeBackOwner(c, ctx, org, user, actor, Error::Join({err, again.error()})));
    bool stored = false;
    // The person, the credential and the first-owner mark must all match. A row for the same
    // person with another credential doesn't prove that this request was stored.
    for (const auto& row : *again)
      stored = stored || (row.user_id == user.Text() && row.credential_id == cred.ID &&
                          row.bound_by == "first-owner");
    if (stored) {
      // Rebuilds the lost answer from the request, so the flow goes on to activation as if the
      // call had returned normally.
      resp = {.user = std::string(user),
              .admin_kid = std::string(admin_kid),
              .bound_by = "first-owner"};
    } else if (!Is(err, signer::kErrOwnerApprovalRefused) || again->empty()) {
      // Either the signer failed for another reason than a missing Owner approval, or there is no
      // Owner who could approve, so filing would lead nowhere.
      return failed(takeBackOwner(c, ctx, org, user, actor, err));
    } else {
      // Another first Owner won the race: the first listing was empty, this one isn't, and the
      // signer now wants an approval. The request turns into a filed one, as if that Owner had
      // been seen at the start.
      if (Status dropped = dropOwnerRole(c, ctx, org, user); !dropped)
        return failed(takeBackOwner(c, ctx, org, user, actor, Error::Join({err, dropped.error()})));
      auto filed = fileBind(c, ctx, org, user, body, actor);
      // The role is already gone at this point; this call adds the audited refusal and the error
      // that names the cause.
      if (!filed) return failed(takeBackOwner(c, ctx, org, user, actor, filed.error()));
      return pending(std::move(filed));
    }
  }

  // Set before the remaining steps, so the caller learns of the binding even if they fail. Both
  // steps run regardless of each other, and their errors are collected.
  out.answer.owner = resp;
  std::vector<Error> errs;
  if (auto act = activateFirstOwner(c, ctx, org, actor); !act) errs.push_back(act.error());
  if (Status dev = approveFirstOwnerDevice(c, ctx, org, resp, actor); !dev)
    errs.push_back(dev.error());
  // A single error is passed on unchanged; only two are joined.
  if (errs.size() == 1) out.err = Fail(errs[0]);
  if (errs.size() > 1) out.err = Fail(Error::Join(std::move(errs)));
  return out;
}

// Checks the stored change and its approval, calls the signer, then records the result. Nothing is
// written to the database before the signer has answered, so a refusal leaves the approval as it
// was.
Answered<signer::BindOwnerResp> FinishOwnerBind(Core& c, const Context& ctx, const OrgID& org,
                                                std::string_view approval_id,
                                                std::string_view actor) {
  Answered<signer::BindOwnerResp> out;
  auto failed = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  std::string id(approval_id);
  auto change = readOwnerChange(c, ctx, org, id, "owner-bind", "binding");
  if (!change) return failed(change.error());
  auto loaded = loadOwnerApproval(change->row);
  if (!loaded) return failed(loaded.error());

  signer::BindOwnerResp resp;
  // The body comes from the stored subject and not from the caller, so the signer sees it together
  // with the approval that was given for it.
  if (Status st = callSigner(
          c, ctx, "BindOwner",
          signer::BindOwnerReq{
              .org = org, .body = change->subject.body, .owner = std::move(loaded->approval)},
          &resp);
      !st)
    return failed(st.error());
  out.answer = resp;

  // The credential is bound at the signer whatever happens here; finishing
  // the same approval again repeats this once the signer answers again.
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // These writes share one transaction. If one fails, the approval isn't marked used either,
    // which is what lets the same approval be finished again.
    if (!resp.admin_kid.empty())
      KORVEL_TRY(db::SetAdminDeviceStatus(ctx, tx,
                                          {.org_id = org,
                                           .kid = resp.admin_kid,
                                           .status = AdminDeviceStatus::kApproved,
                                           .approved_by = "owner-bind:" + id}));
    // On this route the role is granted only now, after the signer accepted the credential, and
    // with the same source that deleteOwnerRole matches.
    KORVEL_TRY(db::InsertRoleBinding(
        ctx, tx, {.org_id = org, .user_id = resp.user, .role = Role::kOwner, .source = "direct"}));
    KORVEL_TRY(db::MarkApprovalUsed(ctx, tx, {.org_id = org, .id = id}));
    // An Owner never signs in by SSO.
    int64_t links = KORVEL_TRY(db::DeleteIdentityLinks(ctx, tx, resp.user));
    Audit(ctx, tx, actor, "owner.bind", resp.user,
          finishAudit{.approval = id,
                      .by = resp.bound_by,
                      .admin_device = resp.admin_kid,
                      .sso_links_cleared = links});
    return Ok();
  });
  return out;
}

}  // namespace korvel::core
