/*
 * Keeps at most one live approval for each device and person whose tech mint goes past the limits,
 * and checks who may decide it. openOverLimit works inside the caller's transaction: it calls
 * lockOverLimit to settle the pending rows, then answers the kept one or expires it and inserts a
 * new row. overLimitDecision looks at nothing but the approver's request bytes, while
 * OverLimitNamedByID opens its own org transaction to learn the approval's kind. soleAdmin returns
 * its refusal as text in a successful result; the two guards refuse through a failed Status.
 */
#include "core/access/tech_overlimit.h"

#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "store/db/access.h"
#include "store/db/tech_sweep.h"
#include "store/store.h"

namespace korvel::core {

namespace tech_overlimit {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

struct ReplacedDetail {
  // The member names become the JSON keys of the audit line, so renaming one changes what is
  // stored.
  std::string kid;
  int64_t lifetime_s = 0;
};
BOOST_DESCRIBE_STRUCT(ReplacedDetail, (), (kid, lifetime_s))

// The part of an approver's signed request the decision check reads.
struct ApproveArgs {
  std::string approval;
};
BOOST_DESCRIBE_STRUCT(ApproveArgs, (), (approval))
struct ApproveBody {
  // A key the request leaves out keeps its empty default: a missing org gets through parsing and
  // is refused later, at the comparison with the org's id.
  std::string op;
  std::string org;
  std::string verb;
  ApproveArgs args;
};
BOOST_DESCRIBE_STRUCT(ApproveBody, (), (op, org, verb, args))

// lifetime in whole seconds, rounded up, so that "lifetime_s seconds is at
// least lifetime" is a comparison of integers that can't overflow.
int64_t ceilSeconds(Duration lifetime) {
  // 1500 ms becomes 2, so an approval of 1 s doesn't cover it; cutting to 1 would let it through.
  return std::chrono::ceil<std::chrono::seconds>(lifetime).count();
}

Status expire(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view id) {
  return db::ExpireOverLimit(ctx, tx, {.org_id = org, .id = std::string(id)});
}

}  // namespace tech_overlimit

Result<OverLimitKept> lockOverLimit(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    const KeyID& kid, const PersonID& user, Duration lifetime,
                                    Time now) {
  namespace db = store::db;
  auto rows = KORVEL_TRY(db::LockOverLimit(
      ctx, tx, {.org_id = org, .kid = std::string(kid), .user_id = std::string(user)}));
  OverLimitKept kept;
  for (const db::LockOverLimitRow& r : rows) {
    // The first unexpired row wins, and as rows come newest first that is the newest. A row
    // without an expiry never lapses; one whose expiry equals now has lapsed.
    if (kept.id.empty() && (!r.expires_at || *r.expires_at > now)) {
      kept.id = r.id;
      // A kept 4 h row holds 14400: it covers a request of 2 h (7200) but not one of 6 h (21600).
      // The row is kept either way, and the caller decides whether to replace it.
      kept.covers = r.lifetime_s >= tech_overlimit::ceilSeconds(lifetime);
      continue;
    }
    // Lapsed rows must leave "pending" too, or they would still occupy the unique index and block
    // the next insert.
    KORVEL_TRY(tech_overlimit::expire(ctx, tx, org, r.id));
  }
  return kept;
}

Result<OverLimitFiled> openOverLimit(const Context& ctx, store::Tx& tx, const OrgID& org,
                                     const KeyID& kid, const PersonID& user, Duration lifetime,
                                     Time now, std::string_view subject_json) {
  namespace db = store::db;
  OverLimitKept kept = KORVEL_TRY(lockOverLimit(ctx, tx, org, kid, user, lifetime, now));
  // The earlier approval keeps its own subject and expiry; this request's subject_json is dropped.
  if (!kept.id.empty() && kept.covers) return OverLimitFiled{.approval = kept.id};

  std::string actor = "user:" + std::string(user);
  OverLimitFiled out;
  if (!kept.id.empty()) {
    // This has to precede the insert, since the index admits one pending row.
    KORVEL_TRY(tech_overlimit::expire(ctx, tx, org, kept.id));
    // The audit line's subject is the old approval, but its detail carries the lifetime now asked
    // for.
    Audit(ctx, tx, actor, "tech.mint.overlimit.replaced", kept.id,
          tech_overlimit::ReplacedDetail{
              .kid = std::string(kid),
              .lifetime_s = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()});
    out.replaced = kept.id;
  }

  std::string id = NewID("apr");
  int64_t inserted = KORVEL_TRY(db::InsertOverLimit(ctx, tx,
                                                    {.id = id,
                                                     .org_id = org,
                                                     .subject = {std::string(subject_json)},
                                                     .requested_by = actor,
                                                     .expires_at = now + std::chrono::hours(24)}));
  // No inserted row means the index already held a pending one.
  if (inserted == 1) {
    out.approval = std::move(id);
    out.created = true;
    return out;
  }
  // Another request of this device and person filed first: wait for theirs.
  std::string theirs = KORVEL_TRY(db::PendingOverLimitID(
      ctx, tx, {.org_id = org, .kid = std::string(kid), .user_id = std::string(user)}));
  return OverLimitFiled{.approval = std::move(theirs)};
}

Status overLimitDecision(std::span<const uint8_t> signed_request, const OrgID& org,
                         std::string_view approval_id) {
  // Tested before parsing, so that the operator gets this explanation and not a parse error.
  if (signed_request.empty())
    return Fail(
        Refusef("an over-limit mint needs an Admin's or Owner's signed `tech approve` (the signer "
                "checks it): the instance operator can't approve one"));
  tech_overlimit::ApproveBody body;
  // The lambda gives KORVEL_TRY a scope to return from, so a bad envelope, body or JSON all end in
  // the one refusal below.
  Status parsed = [&]() -> Status {
    protocol::Envelope env =
        KORVEL_TRY(protocol::ParseEnvelope(signed_request, protocol::kRequestLimit));
    Bytes raw = KORVEL_TRY(env.Body());
    return json::Unmarshal(AsText(raw), &body);
  }();
  if (!parsed)
    return Fail(Refusef("the approval's signed request doesn't parse: {}", parsed.error().text()));
  // Compared before the org, so a request for another approval isn't answered with advice about
  // --org.
  if (body.op != "admin" || body.verb != "tech approve" || body.args.approval != approval_id)
    return Fail(Refusef("the signed request isn't `tech approve` of {}", approval_id));
  // The match is on the exact id: a handle such as acme for org_acme is refused.
  if (body.org != org.Text())
    return Fail(
        Refusef("the signer takes an over-limit approval only from a request that names the org "
                "by its id: approve it with --org {}",
                org));
  return Ok();
}

Status OverLimitNamedByID(Core& c, const Context& ctx, const OrgID& org,
                          std::string_view approval_id, std::string_view named) {
  namespace db = store::db;
  // A request that already uses the id skips the database read.
  if (named == org) return Ok();
  std::optional<ApprovalKind> kind;
  Status read = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Approval a =
        KORVEL_TRY(db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(approval_id)}));
    kind = a.kind;
    return Ok();
  });
  // Unreadable: the signer's own check of the signed request decides.
  if (!read || kind != kOverLimitKind) return Ok();
  return Fail(
      Refusef("the signer takes an over-limit approval only from a request that names the org by "
              "its id: approve it with --org {} (a current CLI does this itself)",
              org));
}

Result<SoleAdminAnswer> soleAdmin(const Context& ctx, store::Tx& tx, const PersonID& user) {
  namespace db = store::db;
  db::AdminPeopleRow admins = KORVEL_TRY(db::CountAdminPeople(ctx, tx, tx.OrgID));
  int64_t rules = KORVEL_TRY(db::CountAdminTrustRules(ctx, tx, tx.OrgID));
  SoleAdminAnswer out{.people = admins.people};
  // The count is judged first because admins.first identifies the one Admin only when there is
  // exactly one. Zero people takes this branch as well.
  if (admins.people != 1)
    out.reason = fmt::format(
        "this org has {} people with Admin or Owner: another Admin approves it", admins.people);
  else if (admins.first != user.Text())
    out.reason = "the requester isn't this org's Admin";
  else if (rules > 0)
    out.reason = fmt::format(
        "{} trust rule(s) grant Admin here (decision 203): an Admin from the rule approves it",
        rules);
  // An empty reason means user is the sole Admin and no rule grants Admin; an error means only
  // that a read failed.
  return out;
}

}  // namespace korvel::core
