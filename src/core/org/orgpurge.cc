/*
 * Purges an org whose deletion window has passed. A pass first does the outside work that needs
 * the org's rows (TLS certificates, bug report issues), then deletes the rows, cleans up
 * instance-wide data, writes the tombstone and audit lines, and finally handles keys and DNS
 * delegation. The steps commit in separate transactions, so an interrupted pass is taken up by
 * running it again: the org's status and the deletion's state tell where it stands. One plan
 * travels through the steps and collects counts and notes.
 */
#include "core/org/orgpurge.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/org/devicetls.h"
#include "core/org/handles.h"
#include "core/org/homenotice.h"
#include "core/org/orgretire.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/bugs.h"
#include "store/db/deletion_status.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/db/purge.h"
#include "store/db/users.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::OrgDeletionPlan);

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kActor = "system:org-purge";

struct DeletionDetail {
  std::string deletion;
};
BOOST_DESCRIBE_STRUCT(DeletionDetail, (), (deletion))

struct PurgeDetail {
  std::string deletion;
  OrgDeletionPlan plan;
};
BOOST_DESCRIBE_STRUCT(PurgeDetail, (), (deletion, plan))

struct PurgeInstanceDetail {
  std::string deletion;
  std::string handle;
  std::string class_;
};
BOOST_DESCRIBE_STRUCT(PurgeInstanceDetail, (), (deletion, handle, class_))

struct SplashRevokeDetail {
  std::string fp;
  std::string zone;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(SplashRevokeDetail, (), (fp, zone, reason))

struct BugsWithdrawnDetail {
  int64_t reports = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(BugsWithdrawnDetail, (), (reports, reason))

struct BugRemovedDetail {
  int64_t issue = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(BugRemovedDetail, (), (issue, reason))

// "<step> (retried on the next pass): <cause>".
Error retried(std::string_view step, const Error& cause) {
  return Error::Prefix(fmt::format("{} (retried on the next pass)", step), cause);
}

Error purgeFailed(std::string_view table, const Error& cause) {
  return Error::Prefix(fmt::format("purge {}", table), cause);
}

// A zero adds no key, so the plan names just what had rows. Repeated calls with one key add up: 2
// and then 3 give 5.
void addCount(std::map<std::string, int64_t>& into, std::string_view key, int64_t n) {
  if (n > 0) into[std::string(key)] += n;
}

// The main delete loop skips these tables because purgeGrants may hold some of their rows back,
// and a plain delete by org would take those too.
bool byGrants(std::string_view table) {
  return std::ranges::find(orgPurgeByGrants, table) != orgPurgeByGrants.end();
}

// The late outside steps: keys and the zone's delegation. Their notes go
// into the answer only. A tombstone pass answers the key step's error as
// it is.
Status lateSteps(Core& c, const Context& ctx, const OrgID& org, bool tombstone,
                 OrgDeletionPlan& plan) {
  // Keys go first, and their failure ends the pass before the delegation is tried.
  auto keys = destroyRetiredKeys(c, ctx, org);
  if (!keys) return Fail(tombstone ? keys.error() : retried("the keys", keys.error()));
  plan.notes.push_back("keys: " + *keys);
  // A failed removal from the parent zone comes back as a note, not an error, so it doesn't fail
  // the pass.
  if (std::string note = undelegateDeleted(c, ctx, org); !note.empty())
    plan.notes.push_back(std::move(note));
  return Ok();
}

}  // namespace

Result<bool> purging(Core& c, const Context& ctx, const OrgID& org) {
  bool out = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(db::OrgPurging(ctx, tx, org));
    return Ok();
  }));
  return out;
}

// Deletes the org's grant records except those whose revoke the peer still has to acknowledge.
// They are held while now is before the latest grant end: with an end of 12 January, a pass on 29
// December keeps the unacknowledged ones, and a pass on or after the end holds nothing. It runs in
// the caller's transaction, both in the main pass and after the tombstone.
Status purgeGrants(Core&, const Context& ctx, store::Tx& tx, const OrgID& org, Time now,
                   OrgDeletionPlan& plan) {
  const std::string org_id(org);
  std::optional<Time> until;
  // No row means there is no grant end to wait for: until stays empty, nothing is held and the
  // deletes below cover everything.
  if (auto u = db::LatestGrantsUntil(ctx, tx, org_id); u)
    until = *u;
  else if (!Is(u.error(), store::kErrNoRows))
    return Fail(u.error());
  std::vector<std::string> held;
  if (until && now < *until) held = KORVEL_TRY(db::ListUnackedRevokes(ctx, tx, org_id));
  auto docs = db::DeleteGrantDocsExcept(ctx, tx, {.org_id = org, .held = held});
  if (!docs) return Fail(purgeFailed("grant_docs", docs.error()));
  addCount(plan.purged, "grant_docs", *docs);
  auto grants = db::DeleteGrantsExcept(ctx, tx, {.org_id = org, .held = held});
  if (!grants) return Fail(purgeFailed("grants", grants.error()));
  addCount(plan.purged, "grants", *grants);
  // While any revoke is held, the trust documents stay as well. They go in a later pass that finds
  // nothing held.
  if (!held.empty()) {
    plan.notes.push_back(fmt::format(
        "grant records held until {}: {} revokes not yet acknowledged by the peer (re-sent daily)",
        FormatRFC3339(*until), held.size()));
    return Ok();
  }
  auto trust = db::DeleteOrgTrustDocs(ctx, tx, org_id);
  if (!trust) return Fail(Error::Prefix("purge trust_docs", trust.error()));
  addCount(plan.purged, "trust_docs", *trust);
  return Ok();
}

// Revokes and removes the certificates the splash org holds for the deleted org's zone, and
// returns how many bundles it handled. Each bundle has its own transaction, so a failure at the
// third leaves the first two done and the rest listed for the next pass.
Result<int64_t> retireSplashZone(Core& c, const Context& ctx, std::string_view zone) {
  const std::string splash = c.SplashOrg;
  const std::string zone_s(zone);
  std::vector<db::PurgeBundle> bundles;
  Status listed = c.DB->InOrg(ctx, splash, [&](store::Tx& tx) -> Status {
    bundles = KORVEL_TRY(db::ListZoneBundles(ctx, tx, {.org_id = tx.Org(), .zone = zone_s}));
    return Ok();
  });
  // A splash org that isn't here has no certificates to remove.
  if (!listed && Is(listed.error(), store::kErrNoOrg)) return int64_t{0};
  if (!listed) return Fail(listed.error());
  // The store took the splash org's text above, so it is of its form.
  const OrgID splash_id = KORVEL_TRY(ids::Known<OrgID>("org id", splash));
  int64_t done = 0;
  for (const db::PurgeBundle& b : bundles) {
    // Without an ACME authority the certificate is left unrevoked.
    if (const ports::TLSRevocation* acme = c.Integrations->ACME())
      if (Status st = acme->RevokeTLS(ctx, splash_id, b.cert_pem, false); !st)
        return Fail(Error::Prefix(fmt::format("cert {}", b.fp), st.error()));
    // The delete and its audit line share a transaction of the splash org, whose log therefore
    // holds the line.
    KORVEL_TRY(c.DB->InOrg(ctx, splash, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::DeleteTLSBundle(ctx, tx, {.org_id = tx.Org(), .fp = b.fp}));
      Audit(ctx, tx, kActor, "device.tls.revoke", zone,
            SplashRevokeDetail{.fp = b.fp, .zone = zone_s, .reason = "org deleted"});
      return Ok();
    }));
    ++done;
  }
  return done;
}

// Withdraws queued bug reports, then removes the GitHub issues of filed ones. The withdrawal
// commits by itself, so it stands even when the next step refuses because reports are still being
// filed. That refusal comes before the list is read, as a report in the middle of filing could
// still gain an issue the list would miss.
Result<int64_t> removeBugIssues(Core& c, const Context& ctx, const OrgID& org) {
  const std::string org_id(org);
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::WithdrawQueuedBugs(ctx, tx, org_id));
    if (n > 0)
      Audit(ctx, tx, kActor, "bug.withdrawn", org,
            BugsWithdrawnDetail{.reports = n, .reason = "org_purge"});
    return Ok();
  }));
  std::vector<db::FiledBug> filed;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t filing = KORVEL_TRY(db::CountBugsBeingFiled(ctx, tx, org_id));
    if (filing > 0)
      return Fail(fmt::format(
          "{} bug reports were withdrawn while being filed and the filing job hasn't settled them "
          "yet",
          filing));
    filed = KORVEL_TRY(db::ListFiledBugs(ctx, tx, org_id));
    return Ok();
  }));
  for (const db::FiledBug& b : filed) {
    // The issue is removed before the report is marked, so a mark means that the removal
    // succeeded.
    Status st = c.Integrations->RemoveBugIssue(ctx, b.id, b.issue_number);
    // Without an intake App the first issue fails the purge, before any goes.
    if (!st && Is(st.error(), kErrNotBuilt))
      return Fail(fmt::format(
          "{} bug report issues are on GitHub and no intake App is configured here (bug_github)",
          filed.size()));
    if (!st)
      return Fail(Error::Prefix(fmt::format("bug report {} (issue #{})", b.id, b.issue_number),
                                st.error()));
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::MarkBugRemoved(ctx, tx, {.org_id = org, .id = b.id}));
      Audit(ctx, tx, kActor, "bug.removed", b.id,
            BugRemovedDetail{.issue = b.issue_number, .reason = "org_purge"});
      return Ok();
    }));
  }
  return static_cast<int64_t>(filed.size());
}

// Cleans up what lies outside the org's own tables, in one unscoped transaction: people, sessions,
// bridge identities, step-up rows and the zone's DNS rows. It must run after the org's role
// bindings are deleted, otherwise the people bound here would still count as members of an org and
// be kept.
Status purgeInstanceRows(Core& c, const Context& ctx, const OrgID& org,
                         const std::vector<std::string>& people, OrgDeletionPlan& plan,
                         std::string_view zone) {
  const std::string org_id(org);
  const Time now = Clock(c);
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    std::vector<std::string> gone = KORVEL_TRY(db::ListHomePeople(ctx, tx, org_id));
    // The org's role bindings are gone, so a person who belongs to no org
    // now was only here.
    for (const std::string& p : people) {
      // Home people are in the list already, and skipping them avoids duplicates. With home people
      // a and b, and bound people b and c, c is added only if no org is left for them: plan.people
      // is then 3, otherwise 2.
      if (std::ranges::find(gone, p) != gone.end()) continue;
      std::vector<std::string> orgs = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, NamedPerson(p)));
      if (orgs.empty()) gone.push_back(p);
    }
    for (const std::string& p : gone) {
      KORVEL_TRY(db::MarkUserRemoved(ctx, tx, {.id = p, .removed_at = now}));
      KORVEL_TRY(db::DeleteUserPasskeys(ctx, tx, p));
      KORVEL_TRY(db::DeleteUserIdentities(ctx, tx, p));
      KORVEL_TRY(db::RevokeUserSessions(ctx, tx, p));
    }
    plan.people = static_cast<int64_t>(gone.size());
    // People who stay keep their sessions, but this org is taken out of them.
    KORVEL_TRY(db::DropOrgFromSessions(ctx, tx, org_id));
    KORVEL_TRY(db::DropOrgFromBridgeIdentities(ctx, tx, org_id));
    if (auto n = db::DeleteOrgStepupTickets(ctx, tx, org_id); !n)
      return Fail(purgeFailed("stepup_tickets", n.error()));
    if (auto n = db::DeleteOrgStepupBatchOpen(ctx, tx, org_id); !n)
      return Fail(purgeFailed("stepup_batch_open", n.error()));
    if (zone.empty()) return Ok();
    const std::string zone_s(zone);
    auto records = db::DeleteZoneDNSRecords(ctx, tx, zone_s);
    if (!records) return Fail(purgeFailed("dns_records", records.error()));
    addCount(plan.purged, "dns_records", *records);
    auto gens = db::DeleteZoneDNSGens(ctx, tx, zone_s);
    if (!gens) return Fail(purgeFailed("dns_gens", gens.error()));
    addCount(plan.purged, "dns_gens", *gens);
    return Ok();
  });
}

// Asks the parent zone to drop the deleted org's delegation and puts the outcome in a sentence for
// the plan's notes. It returns an empty string when there is nothing to do: no row, no zone, a
// delegation that isn't live, or a failed read.
std::string undelegateDeleted(Core& c, const Context& ctx, const OrgID& org) {
  std::optional<db::DeletedZoneRow> row;
  Status read = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetDeletedZone(ctx, tx, org));
    return Ok();
  });
  if (!read || !row || row->zone.empty() || !row->live) return "";
  const std::string& zone = row->zone;
  const ports::Delegations* parent = c.Integrations->ParentZone();
  if (!parent)
    return "dns: the NS and DS of " + zone +
           " are still in the parent zone: remove them by hand (RUNBOOK §19)";
  // There are three outcomes: removed, an error, or an answer of false without an error. The last
  // two share the message below, where "<nil>" stands for the absent error.
  auto removed = parent->Undelegate(ctx, zone, row->handle);
  if (removed && *removed)
    return "dns: the NS and DS of " + zone + " were removed from the parent zone";
  return fmt::format(
      "dns: the NS and DS of {} are still in the parent zone (retried on the next "
      "pass): {}",
      zone, removed ? "<nil>" : removed.error().text());
}

namespace {

// The pass of PurgeOrg, filling plan as it goes.
Status purgePass(Core& c, const Context& ctx, const OrgID& org, OrgDeletionPlan& plan) {
  const std::string org_id(org);
  const Time now = Clock(c);

  OrgStatus status = KORVEL_TRY(OrgStatusOf(c, ctx, org));
  Result<bool> busy = purging(c, ctx, org);
  // A deleted status has two meanings. With the deletion still purging, an earlier pass stopped
  // after setting the status, and the full pass runs again. Otherwise the purge is complete and
  // just the leftovers are handled. The purging read's error matters in this branch alone, since
  // the path below reads the state again under a lock.
  if (status == OrgStatus::kDeleted) {
    if (!busy) return Fail(retried("reading the deletion's state", busy.error()));
    if (!*busy) {
      // The purge has finished: only the grant records it held, the keys
      // and the delegation are left. Nothing of this is audited or stored.
      plan = OrgDeletionPlan{.kept = orgPurgeKept()};
      KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        return purgeGrants(c, ctx, tx, org, now, plan);
      }));
      return lateSteps(c, ctx, org, true, plan);
    }
  }

  // The deletion becomes purging once its window has passed; a purging one
  // is taken up again from here.
  OrgDeletion del;
  std::string zone;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The row is locked, so checking the state, changing it and writing the start line happen as
    // one step, and a second pass waiting here then sees the purging state and writes no second
    // start line.
    OpenDeletion open = KORVEL_TRY(openDeletion(c, ctx, tx, org, true));
    del = std::move(open.deletion);
    // The bound is exact: with purge_after at 10:00:00, a pass at 09:59:59 is refused and one at
    // 10:00:00 goes on. A deletion already purging isn't held to the window again.
    if (del.state == DeletionState::kLeaving && now < del.purge_after)
      return Fail(Refusef("{} is purged after {}", del.handle, FormatRFC3339(del.purge_after)));
    // Read once and kept in a variable, because steps after the row deletes still need the zone.
    zone = KORVEL_TRY(db::GetDeletionZone(ctx, tx, {.org_id = org, .id = del.id}));
    if (del.state == DeletionState::kLeaving) {
      KORVEL_TRY(db::SetDeletionPurging(ctx, tx, {.org_id = org, .id = del.id}));
      Audit(ctx, tx, kActor, "org.delete.purge.start", org, DeletionDetail{.deletion = del.id});
    }
    return Ok();
  }));

  plan = OrgDeletionPlan{.kept = orgPurgeKept()};

  // The outside work that needs the org's rows, before any of them goes.
  std::vector<std::string> devices;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    devices = KORVEL_TRY(db::ListTLSBundleDevices(ctx, tx, org_id));
    return Ok();
  }));
  for (const std::string& d : devices) {
    // Without ACME the pass goes on and leaves a note for each device, whereas a failed revocation
    // below stops it while the rows are still there.
    if (!c.Integrations->ACME()) {
      plan.notes.push_back("device " + d +
                           ": ACME isn't configured here, so its TLS certs weren't revoked (they "
                           "expire)");
      continue;
    }
    // A bundle's device is one the system made, so its id is of its form.
    const DeviceID dev = KORVEL_TRY(ids::Known<DeviceID>("device id", d));
    if (Status st = RetireDeviceTLS(c, ctx, org, dev, false); !st)
      return Fail(retried(fmt::format("revoke {}'s TLS certs", d), st.error()));
  }
  if (!zone.empty() && !c.SplashOrg.empty()) {
    auto n = retireSplashZone(c, ctx, zone);
    if (!n) return Fail(retried(fmt::format("the splash's certs for {}", zone), n.error()));
    // The key isn't a bare table name, so this count can't mix with one for the org's own tables.
    // The issue count below does the same.
    addCount(plan.purged, "splash tls_bundles", *n);
  }
  {
    auto n = removeBugIssues(c, ctx, org);
    if (!n) return Fail(retried("bug report issues", n.error()));
    addCount(plan.purged, "bugs issues", *n);
  }

  // Who had roles here, before the bindings go.
  std::vector<std::string> people;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    people = KORVEL_TRY(db::ListBoundUsers(ctx, tx, org_id));
    return Ok();
  }));
  // From here the org reads as deleted while its deletion is still purging, the pair by which the
  // next pass recognises unfinished work.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::SetOrgStatus(ctx, tx, {.id = org, .status = OrgStatus::kDeleted});
  }));

  // The orgs this one answered for hear of it while its rows still say
  // what it answered.
  if (Status st = homeChangedNow(c, ctx, org); !st)
    return Fail(Error::Prefix(
        "the home's notices (retried on the next pass, before anything is dropped)", st.error()));

  // The org's rows; what control may not delete is only counted.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Grants, ordered tables and the late counts share one transaction, so a table that fails
    // takes back the deletes before it.
    KORVEL_TRY(purgeGrants(c, ctx, tx, org, now, plan));
    for (std::string_view t : OrgPurgeOrder) {
      if (byGrants(t)) continue;
      auto n = db::DeleteOrgTableRows(ctx, tx, t, org_id);
      if (!n) return Fail(purgeFailed(t, n.error()));
      addCount(plan.purged, t, *n);
    }
    for (const auto& [t, why] : orgPurgeLater()) {
      int64_t n = KORVEL_TRY(db::CountOrgTableRows(ctx, tx, t, org_id));
      addCount(plan.later, t, n);
    }
    return Ok();
  }));

  // The stored counts are the plan as it stands here: the notes of the
  // late steps are the answer's only.
  KORVEL_TRY(purgeInstanceRows(c, ctx, org, people, plan, zone));
  std::string counts = json::Marshal(plan);

  // The tombstone.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Setting the tombstone and finishing the deletion commit together. The handle's hold runs
    // from now, the time read at the start of the pass.
    KORVEL_TRY(
        db::TombstoneOrg(ctx, tx, {.id = org_id, .handle_release_after = now + kHandleHold}));
    KORVEL_TRY(db::FinishDeletion(ctx, tx, {.org_id = org, .id = del.id, .counts = counts}));
    Audit(ctx, tx, kActor, "org.delete.purge", org, PurgeDetail{.deletion = del.id, .plan = plan});
    return Ok();
  }));

  // Runs after the tombstone has committed. An error here returns before the late steps, which the
  // next pass reaches through the branch for a finished purge.
  KORVEL_TRY(instanceAudit(
      c, ctx, kActor, "org.delete.purge", org,
      PurgeInstanceDetail{.deletion = del.id, .handle = del.handle, .class_ = del.class_}));
  return lateSteps(c, ctx, org, false, plan);
}

}  // namespace

// The plan is filled by reference, so a failed pass still answers with the counts and notes
// gathered up to the failure.
Answered<OrgDeletionPlan> PurgeOrg(Core& c, const Context& ctx, const OrgID& org) {
  Answered<OrgDeletionPlan> out;
  out.err = purgePass(c, ctx, org, out.answer);
  return out;
}

}  // namespace korvel::core
