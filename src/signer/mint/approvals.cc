/*
 * Decides whether a signed `tech approve` decision covers one over-limit tech certificate. The
 * stored approval is checked first, then one org transaction verifies the decision's signature and
 * sorts its admin device through Mark: kNone means the local checks settled it, kApprovedHere that
 * the home org may still object, kNeedsHome that only the home org can vouch. The home lookups run
 * after that transaction, using the key it leaves behind. On every path that succeeds,
 * deciderCheck has confirmed the decider's role in this org.
 */
#include "signer/mint/approvals.h"

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/approval_kind.h"
#include "base/identity_key_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/role.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "signer/home/home_helpers.h"
#include "signer/mint/refuse.h"
#include "signer/mint/visitor.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct ApprovalSubject {
  std::string kid;
  std::string user;
  // In seconds; the default 0 covers no positive lifetime.
  int64_t lifetime_s = 0;
};
BOOST_DESCRIBE_STRUCT(ApprovalSubject, (), (kid, user, lifetime_s))

struct DecisionArgs {
  std::string approval;
};
BOOST_DESCRIBE_STRUCT(DecisionArgs, (), (approval))

struct Decision {
  std::string op;
  std::string org;
  std::string verb;
  DecisionArgs args;
};
BOOST_DESCRIBE_STRUCT(Decision, (), (op, org, verb, args))

// Where the decision's admin device stands after the org transaction.
enum class Mark { kNone, kApprovedHere, kNeedsHome };

// The decider must be an Admin or Owner here, and not the tech.
Status deciderCheck(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view user,
                    std::string_view tech) {
  // Roles are read at mint time, so a decider who has lost the role since deciding is refused.
  std::vector<Role> roles =
      KORVEL_TRY(db::SignerUserRoles(ctx, tx, {.org_id = org, .user_id = std::string(user)}));
  if (!HoldsRole(roles, Role::kAdmin))
    return Fail(techRefuse("the decider isn't an Admin or Owner"));
  if (user == tech) return Fail(techRefuse("a tech can't approve their own over-limit mint"));
  return Ok();
}

}  // namespace

Status verifyTechApproval(Service& s, const Context& ctx, const db::Approval& approval,
                          std::string_view kid, std::string_view tech, Duration lifetime,
                          const IssueTechCertReq& req, Time now) {
  const std::string& id = approval.id;
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  if (approval.kind != ApprovalKind::kTechMintOverlimit ||
      approval.state != ApprovalState::kApproved)
    return Fail(techRefuse("approval {} isn't an approved over-limit request", id));
  // The instant of expiry already counts as expired; an approval without expires_at has no time
  // limit here.
  if (approval.expires_at && !(s.now() < *approval.expires_at))
    return Fail(techRefuse("approval {} expired", id));
  // A subject that does not decode leaves its members empty, which the
  // checks below refuse.
  ApprovalSubject subject;
  (void)json::Unmarshal(approval.subject.text, &subject);
  if (subject.kid != kid) return Fail(techRefuse("approval {} is for another tech device", id));
  if (subject.user != tech) return Fail(techRefuse("approval {} is for another person", id));
  // An equal lifetime passes: lifetime_s 7200 covers a request of two hours and refuses one a
  // second longer.
  if (std::chrono::seconds(subject.lifetime_s) < lifetime)
    return Fail(techRefuse("approval {} allows {}s, the request asks {}", id, subject.lifetime_s,
                           FormatDuration(lifetime)));
  if (!approval.decision || approval.decision->text.empty())
    return Fail(techRefuse("approval {} has no signed decision", id));
  // Parsing proves nothing about the signer yet: env->kid only selects the key that the
  // transaction loads to verify the signature.
  Result<protocol::Envelope> env =
      protocol::ParseEnvelope(approval.decision->text, protocol::kRequestLimit);
  if (!env || env->p != "dev-req") return Fail(techRefuse("the decision isn't a signed request"));

  bool carried = req.home_source == "carried";
  bool asked = carried || req.home_source == "signed";
  std::string decider = approval.decided_by.value_or("");
  // Strips the five characters of "user:", so "user:u1" becomes "u1" and can be compared with the
  // device row's user_id.
  if (decider.starts_with("user:")) decider.erase(0, 5);

  // The lambda below sets mark and key for the steps after the transaction; mark stays kNone when
  // no home source was asked for.
  Mark mark = Mark::kNone;
  protocol::PublicKey key;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::GetIdentityKeyRow> k = db::GetIdentityKey(ctx, tx, NamedKey(env->kid));
    if (!k) return Fail(techRefuse("the decision's key is unknown"));
    // A forgotten or blocked key no longer speaks for its Admin.
    if (k->status != IdentityKeyStatus::kActive)
      return Fail(techRefuse("the decision's key is {}", k->status));
    key = {.Alg = k->alg, .Raw = k->pub};
    Result<Bytes> body = env->Verify(key);
    if (!body) return Fail(techRefuse("the decision's signature doesn't verify"));
    Decision d;
    (void)json::Unmarshal(AsText(*body), &d);
    // Ties the signature to this one approval in this org, so a decision signed for another id
    // cannot be reused. A body that did not decode has empty fields and fails here.
    if (d.op != "admin" || d.org != org || d.verb != "tech approve" || d.args.approval != id)
      return Fail(techRefuse("the decision isn't `tech approve` of {} in {}", id, org));
    Result<db::AdminDevice> dev =
        db::SignerGetAdminDevice(ctx, tx, {.org_id = org_id, .kid = NamedKey(env->kid)});
    if (!asked) {
      if (!dev || dev->status != AdminDeviceStatus::kApproved)
        return Fail(techRefuse("the decision wasn't signed by an approved admin device"));
      // Without a home source the decider is the device row's user, not the approval's decided_by.
      return deciderCheck(ctx, tx, org_id, dev->user_id, tech);
    }
    // A missing row is no error here, since the device may be known only in the decider's home
    // org; other database errors are passed on.
    if (!dev && !Is(dev.error(), store::kErrNoRows)) return Fail(dev.error());
    if (decider.empty()) return Fail(techRefuse("the decision names no decider"));
    if (dev && dev->user_id != decider)
      return Fail(techRefuse("the decision's admin device is another person's in this org"));
    if (dev && dev->status == AdminDeviceStatus::kApproved) {
      mark = Mark::kApprovedHere;
      return deciderCheck(ctx, tx, org_id, decider, tech);
    }
    // A local revocation is final: it is refused before the home org is consulted.
    if (dev && dev->status == AdminDeviceStatus::kRevoked)
      return Fail(techRefuse("the decision's admin device is revoked in this org"));
    // No row, or one neither approved nor revoked, is left to the home org. The decider's role is
    // not checked yet on this path.
    mark = Mark::kNeedsHome;
    return Ok();
  }));
  if (mark == Mark::kNone) return Ok();

  std::string home = KORVEL_TRY(userHome(s, ctx, decider));
  // With no home, or this org as the home, there is no other org whose word could count.
  bool local = home.empty() || home == org;
  bool material =
      carried ? !req.approver_home_statement.empty() : !req.approver_home_approval.empty();
  HomeMaterial m{.person = decider,
                 .kind = "admin",
                 .key = key,
                 .question = req.approver_home_request,
                 .answer = req.approver_home_approval,
                 .statement = req.approver_home_statement,
                 .trust = req.approver_home_trust,
                 .now = now};
  if (mark == Mark::kApprovedHere) {
    // Local approval suffices without home material. Material that is supplied can only take the
    // approval away, and a homeWord error also refuses the mint.
    if (local || !material) return Ok();
    HomeWord w = KORVEL_TRY(homeWord(s, ctx, carried, org_id, home, m));
    // Other home statuses do not override the local approval.
    if (w.answer && liftedOnlyAtHome(w.answer->Body.status))
      return Fail(techRefuse(
          "the decision's admin device is approved in this org and {} in the decider's home org, "
          "which only the home can lift",
          w.answer->Body.status));
    return Ok();
  }
  if (local || !material)
    return Fail(techRefuse(
        "the decision wasn't signed by an approved admin device, here or (by a signed answer for "
        "this mint) in the decider's home org"));
  HomeWord w = KORVEL_TRY(homeWord(s, ctx, carried, org_id, home, m));
  if (w.approves)
    return s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // The home org vouches for the device only; the Admin or Owner role must still be held in
      // this org, so it is checked in a second transaction.
      return deciderCheck(ctx, tx, org_id, decider, tech);
    });
  return Fail(techRefuse("the decision's admin device is {} in the decider's home org",
                         w.answer ? w.answer->Body.status : std::string()));
}

}  // namespace korvel::signer
