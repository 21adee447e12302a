/*
 * Lists the pairs of requests waiting in an org, and approves or denies such a pair in one org
 * transaction. Both decisions go through pairRows first, which locks the approval and makes the
 * shared checks, then take one step for the tech side and one for the admin side on the same
 * transaction, so a failure in the second step undoes the first. The group id is made before the
 * transaction and handed to both steps, which ties the two audit lines together. Notices of an
 * approval wait until the commit. The listing only reads, and matches requests more loosely than a
 * decision does.
 */
#include "core/access/pair.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/admin_device_state.h"
#include "base/approval_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/tech_device_state.h"
#include "core/access/admindevice.h"
#include "core/access/join.h"
#include "core/access/owner_approval.h"
#include "core/access/tech_decide.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/joins.h"
#include "store/db/tech.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::techSubject);

namespace korvel::core {
namespace db = store::db;

// File-local helpers, named so that no other file compiled in the same
// unit can clash with them.
namespace pair_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The detail of the "admin-device.deny" audit line. group is the same id DenyPair gives
// denyApprovalTx, so a reader can find the other half of the decision.
struct denyDetail {
  std::string user;
  std::string group;
};
BOOST_DESCRIBE_STRUCT(denyDetail, (), (user, group))

// A computer's name as the listing compares it: trimmed, lower-cased.
std::string hostKey(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(trimSpace(name)).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The join id in the admin device's passkey facts; empty when there is none
// or the facts don't decode.
std::string adminJoin(const db::AdminDevice& d) {
  // Each failure gives the same empty string, so callers treat facts that don't decode exactly
  // like a request made without a join.
  auto v = json::Parse(d.passkey.text);
  if (!v || !v->is_object()) return "";
  const boost::json::value* join = v->as_object().if_contains("join");
  if (!join || !join->is_string()) return "";
  return std::string(join->as_string());
}

// The row is the person's admin-device request, pending and inside its 24 h.
bool pendingAdmin(const Core& c, const db::AdminDevice& d, std::string_view user) {
  // A row with no expires_at doesn't lapse. At the very instant of expires_at the request counts
  // as expired, the same edge pairRows uses for the approval.
  return d.user_id == user && d.status == AdminDeviceStatus::kPending &&
         (!d.expires_at || Clock(c) < *d.expires_at);
}

// Whether the two requests look like one computer: the same join when
// either side names one, else the same non-empty computer name.
bool samePair(std::string_view tech_join, const db::TechDevice& tech,
              const db::AdminDevice& admin) {
  // One side naming a join is enough to rule out the name comparison: join "j1" against none is no
  // match, even for two computers of the same name. Two unnamed computers without joins don't
  // match either, as an empty key is refused.
  std::string admin_join = adminJoin(admin);
  if (!tech_join.empty() || !admin_join.empty()) return tech_join == admin_join;
  std::string key = hostKey(admin.name);
  return !key.empty() && key == hostKey(tech.name);
}

// The checks approve and deny share, in the order whose first failure is
// the answer; the approval's subject when all hold. The approval's row stays
// locked: of two decisions of one pair at once, the later one waits and
// then finds the approval decided.
Result<techSubject> pairRows(const Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                             std::string_view id, const ids::Named<KeyID>& named_kid) {
  const std::string& admin_kid = named_kid.Text();
  auto approval = KORVEL_TRY(
      rowOrNone(db::GetApprovalForUpdate(ctx, tx, {.org_id = org, .id = std::string(id)})));
  if (!approval) return Fail(Error::Wrap(kErrNotFound, fmt::format("approval {}", id)));
  // The kind is settled before the subject is decoded, because only a tech-device approval's
  // subject is read as a techSubject.
  if (approval->kind != ApprovalKind::kTechDevice)
    return Fail(Refusef("approval {} is a {} approval, not a tech device's", id, approval->kind));
  if (approval->state != ApprovalState::kPending ||
      (approval->expires_at && *approval->expires_at <= Clock(c)))
    return Fail(Refusef("approval {} isn't pending", id));
  techSubject subject;
  // The person must be known from here on: the tech row is looked up by it, and the admin row's
  // owner is compared with it.
  if (!json::Unmarshal(approval->subject.text, &subject) || subject.user.empty())
    return Fail(Refusef("approval {} names no person", id));
  std::optional<db::TechDevice> tech =
      KORVEL_TRY(techRowOf(ctx, tx, org, subject.kid, subject.user));
  if (!tech)
    return Fail(Refusef("approval {}'s tech device is gone: its person registers again", id));
  // The approval and its device row are separate states, so a pending approval doesn't prove a
  // pending device; both are checked.
  if (tech->status != TechDeviceStatus::kPending)
    return Fail(
        Refusef("approval {}'s tech device is {}, not pending: a revoked one comes back through "
                "tech release, then a new register and approval (decision 508)",
                id, tech->status));
  // No admin device row holds a kid not of its form.
  auto admin = named_kid.ID() ? KORVEL_TRY(rowOrNone(db::GetAdminDevice(
                                    ctx, tx, {.org_id = org, .kid = *named_kid.ID()})))
                              : std::nullopt;
  if (!admin) return Fail(Error::Wrap(kErrNotFound, fmt::format("admin device {}", admin_kid)));
  if (tech->outside_local || admin->outside_local)
    return Fail(
        Refusef("admin device {} or tech device request {} waits for this org's local approval "
                "while the person's home org can't answer: those are given one at a time (korvel "
                "admin-device approve, korvel tech approve), never as a pair",
                admin_kid, id));
  // This comes before pendingAdmin, which also compares the person and would answer "isn't a
  // pending request" for a device that is pending but somebody else's.
  if (admin->user_id != subject.user)
    return Fail(Refusef(
        "admin device {} and tech device request {} are two people's: approve each on its own",
        admin_kid, id));
  if (!pendingAdmin(c, *admin, subject.user))
    return Fail(Refusef("admin device {} isn't a pending request (it is {}, or its 24 h passed)",
                        admin_kid, admin->status));
  std::string admin_join = adminJoin(*admin);
  // A join on one side only is refused as well: "" against "j1" differs. When neither side has one
  // the pair passes without a look at the computer names, so a decision can accept two requests
  // the listing didn't put together.
  if ((!subject.join.empty() || !admin_join.empty()) && subject.join != admin_join)
    return Fail(Refusef(
        "admin device {} and tech device request {} came from two joins: approve each on its own",
        admin_kid, id));
  return subject;
}

}  // namespace pair_impl

// Matching is greedy: approvals are taken in the order the query lists them, and each takes the
// first admin request that fits. An approval without a match is left out of the answer.
Result<std::vector<Pair>> Pairs(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<Pair> pairs;
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    // Emptied inside the body, so that running the body again couldn't list a pair twice.
    pairs.clear();
    std::vector<db::Approval> approvals = KORVEL_TRY(db::ListPendingApprovals(ctx, tx, org));
    std::vector<db::AdminDevice> admins = KORVEL_TRY(db::ListAdminDevices(ctx, tx, org));
    // Newest first, since the search below stops at the first match. The stable sort leaves rows
    // with equal times in the query's order.
    std::ranges::stable_sort(admins, [](const db::AdminDevice& a, const db::AdminDevice& b) {
      return a.created_at > b.created_at;
    });
    // Runs parallel to admins and keeps one admin request out of two pairs. If a person has two
    // approvals and matching requests of 10:00 and 11:00, the first approval gets 11:00 and the
    // second 10:00.
    std::vector<bool> taken(admins.size());
    for (const db::Approval& approval : approvals) {
      if (approval.kind != ApprovalKind::kTechDevice) continue;
      techSubject subject;
      // An approval that can't be read is skipped, so one bad row doesn't hide the other pairs. A
      // failed query, by contrast, ends the whole listing with its error.
      if (!json::Unmarshal(approval.subject.text, &subject) || subject.user.empty()) continue;
      auto tech = KORVEL_TRY(techRowOf(ctx, tx, org, subject.kid, subject.user));
      if (!tech || tech->status != TechDeviceStatus::kPending) continue;
      for (size_t i = 0; i < admins.size(); ++i) {
        const db::AdminDevice& admin = admins[i];
        if (taken[i] || !pair_impl::pendingAdmin(c, admin, subject.user) ||
            !pair_impl::samePair(subject.join, *tech, admin))
          continue;
        taken[i] = true;
        pairs.push_back({.user = subject.user,
                         .person = personLabel(c, ctx, NamedPerson(subject.user)),
                         .tech = {.approval = approval.id,
                                  .kid = subject.kid,
                                  .name = tech->name,
                                  .at = approval.created_at},
                         .admin = {.kid = admin.kid, .name = admin.name, .at = admin.created_at}});
        break;
      }
    }
    return Ok();
  }));
  return pairs;
}

Answered<std::string> ApprovePair(Core& c, const Context& ctx, const OrgID& org,
                                  std::string_view approval_id, const ids::Named<KeyID>& admin_kid,
                                  std::string_view actor, std::span<const uint8_t> decision) {
  Answered<std::string> out{.answer = NewID("grp")};
  // A reference into out: the id is already in the answer while the body runs, and stays there
  // when only err is set afterwards.
  const std::string& group = out.answer;
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Only the checks and the row lock are wanted here, so the returned subject is dropped. An
    // error leaves the body before anything is approved.
    KORVEL_TRY(pair_impl::pairRows(c, ctx, tx, org, approval_id, admin_kid));
    std::string kind, tech_notice;
    KORVEL_TRY(
        techApproveTx(c, ctx, tx, org, approval_id, kind, actor, tech_notice, decision, group));
    // No admin device row holds a kid not of its form: the step's own answer.
    if (!admin_kid.ID()) return Fail(AdminDeviceNotFound(admin_kid.Text()));
    std::string admin_notice = KORVEL_TRY(adminDeviceTx(c, ctx, tx, AdminDeviceStatus::kApproved,
                                                        false, group, *admin_kid.ID(), actor));
    // The callback runs when the body's locals are gone, so it owns the org and both texts. c is
    // held by reference and must outlive the commit. A side that left its notice empty sends none.
    tx.AfterCommit([&c, o = org, tech_notice = std::move(tech_notice),
                    admin_notice = std::move(admin_notice)](const Context& done) -> Status {
      if (!tech_notice.empty())
        c.Integrations->Notify(done, o, "tech-device-approved", tech_notice);
      if (!admin_notice.empty()) c.Integrations->Notify(done, o, "device-approved", admin_notice);
      return Ok();
    });
    return Ok();
  });
  return out;
}

Answered<std::string> DenyPair(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view approval_id, const ids::Named<KeyID>& named_kid,
                               std::string_view actor) {
  Answered<std::string> out{.answer = NewID("grp")};
  const std::string& group = out.answer;
  const std::string& admin_kid = named_kid.Text();
  out.err = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    techSubject subject = KORVEL_TRY(pair_impl::pairRows(c, ctx, tx, org, approval_id, named_kid));
    KORVEL_TRY(denyApprovalTx(c, ctx, tx, org, approval_id, actor, false, group).err);
    // The delete names the person and the key, and its row count is a second check: if the request
    // stopped being pending after pairRows read it, nothing is removed. The refusal then rolls
    // back the approval's denial too, so neither half is decided alone.
    int64_t removed = KORVEL_TRY(db::DeletePendingAdminDevice(
        ctx, tx, {.org_id = org, .kid = std::string(admin_kid), .user_id = subject.user}));
    if (removed == 0)
      return Fail(Refusef("admin device {} isn't a pending request any more", admin_kid));
    Audit(ctx, tx, actor, "admin-device.deny", admin_kid,
          pair_impl::denyDetail{.user = subject.user, .group = group});
    return Ok();
  });
  return out;
}

}  // namespace korvel::core
