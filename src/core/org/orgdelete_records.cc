/*
 * Sorts the org's tables into purged, kept and later, and builds from those lists the plan a
 * deletion starts with. It also decides which orgs may be deleted, reads the open deletion and the
 * org's status, and writes the instance audit line. Functions that take a Tx work inside the
 * caller's transaction, so the start and the cancel can check and write as one step; those without
 * one open their own. A missing row is an expected answer here, and each reader gives it a meaning
 * of its own, apart from other store errors.
 */
#include "core/org/orgdelete_records.h"

#include <fmt/format.h>

#include "base/org_status.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/rules.h"
#include "store/conn.h"
#include "store/db/deletion_status.h"
#include "store/db/org_lifecycle.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// The size is written out, so change it with the list: one name too many doesn't compile, while
// one too few leaves an empty name at the end that orgDeletionPlan would try to count. The plan
// itself doesn't depend on the order, because its counts go into a map sorted by name.
const std::array<std::string_view, 78> OrgPurgeOrder = {
    "tls_bundles",
    "tls_csrs",
    "edge_placements",
    "edge_ports",
    "issued_certs",
    "cas",
    "egress_rows",
    "nat_mappings",
    "join_code_rings",
    "join_code_reservations",
    "join_codes",
    "node_windows",
    "site_relays",
    "edge_plan",
    "device_drift",
    "devices",
    "sites",
    "groups",
    "reservations",
    "org_settings",
    "trust_docs",
    "generations",
    "doc_gens",
    "blocklist",
    "devices_archive",
    "addr_leases",
    "prefixes",
    "events",
    "release_failures",
    "identity_activity",
    "request_events",
    "requests",
    "bug_reports",
    "profiles",
    "egress_catalog",
    "firewall_rules",
    "policy_issuance",
    "api_key_flags",
    "api_key_usage",
    "api_idempotency",
    "api_keys",
    "role_bindings",
    "oidc_trust_rules",
    "owner_emergency_keys",
    "home_approvals",
    "home_seen",
    "home_first_use",
    "home_approvals_issued",
    "home_rev",
    "computer_links",
    "admin_devices",
    "outside_tech_devices",
    "tech_device_blocks",
    "tech_devices",
    "retired_keys",
    "tech_mints",
    "approvals",
    "grants",
    "grant_docs",
    "partner_cas",
    "fed_peers",
    "grant_intake_allow",
    "grant_denied",
    "names",
    "zones",
    "rings",
    "release_targets",
    "release_overrides",
    "release_suppressions",
    "user_invites",
    "net_zones",
    "v0_orgs",
    "v0_devices",
    "v0_ledger",
    "v0_blocklist_raw",
    "v0_import_reports",
    "v0_shadow_log",
    "v0_trust_prepared",
};

// These three are also in OrgPurgeOrder, so the plan counts them among the purged tables.
const std::array<std::string_view, 3> orgPurgeByGrants = {"grants", "grant_docs", "trust_docs"};

// Table name to the reason it is kept. The plan carries these reasons as they stand, with no row
// counts, so the text is worded for whoever reads the plan.
const std::map<std::string, std::string>& orgPurgeKept() {
  // Built once on the first call, even when several threads arrive together, and then shared by
  // reference.
  static const std::map<std::string, std::string> kept = {
      {"orgs", "the tombstone: id, handle and /48 kept so nothing reuses them"},
      {"org_deletions", "the record of who deleted the org, when and why"},
      {"signer_org_retire", "the signer's record of the deletion and its keys (decision 379)"},
      {"signer_org_retire_proofs",
       "the proofs the signer has used for a deletion: never reused (decision 379(2))"},
      {"acceptances", "agreement records: kept 6 years after deletion (decision 301)"},
      {"issued_certs_archive",
       "certificate records: kept 12 months after deletion with the audit log"},
  };
  return kept;
}

// Tables the plan reports apart from the purged ones. It takes just the names from here and pairs
// them with row counts; the reasons aren't copied into the plan.
const std::map<std::string, std::string>& orgPurgeLater() {
  static const std::map<std::string, std::string> later = {
      {"reap_plans", "insert-only for control"},
      {"outside_devices", "insert-only for control"},
      {"nat_allocations", "insert-only for control"},
      {"v0_feed", "written only by its trigger"},
      {"bridge_tech_mints", "the signer's"},
      {"owner_credentials", "the signer's"},
  };
  return later;
}

// Builds the notes in a fixed order: grants, registry, dns. The registry note is always there, so
// a "legal" deletion with no zone and no grants_until gives exactly one note, and an "owner" one
// with both gives three.
std::vector<std::string> registeredNotes(std::string_view class_, std::string_view zone,
                                         Time purge_after, std::optional<Time> grants_until) {
  std::vector<std::string> notes;
  if (grants_until)
    notes.push_back(fmt::format(
        "grants: revoked now and never re-signed; grant records may remain until {} (only those "
        "whose revoke the peer hasn't acknowledged)",
        FormatRFC3339(*grants_until)));
  // "operator" and "legal" share the other text, since neither brings an Owner's approval that
  // could retire the CAs.
  if (class_ == "owner")
    notes.emplace_back(
        "registry: the Owner's approval also retires every CA the registry lists for the org "
        "(ca-retire). That can't be undone: a cancel after it keeps the org, but its CAs stay "
        "retired until a CA rotation");
  else
    notes.emplace_back(
        "registry: no Owner signs this deletion, so the org's CAs stay listed in the public "
        "registry until their not_after (decision 381); nothing new is signed under them once "
        "the signer destroys the keys");
  if (!zone.empty())
    notes.push_back(fmt::format(
        "dns: the NS and DS delegation of {} stays a live record until the DNS worker removes it "
        "after the purge ({}, once the signer's own window has passed too); where no worker "
        "runs, by hand (RUNBOOK §19) by then",
        zone, FormatRFC3339(purge_after)));
  return notes;
}

Result<OrgDeletionPlan> orgDeletionPlan(Core&, const Context& ctx, store::Tx& tx) {
  OrgDeletionPlan plan{.kept = orgPurgeKept()};
  // Leaves out empty tables: 12 devices and 0 sites give an entry for devices alone, so a table
  // missing from the plan had no rows. A failed count names its table and ends the plan, and with
  // it the start that asked for it.
  auto count = [&](std::string_view table, std::map<std::string, int64_t>* into) -> Status {
    auto n = db::CountOrgTableRows(ctx, tx, table, tx.OrgText());
    if (!n) return Fail(Error::Prefix(fmt::format("count {}", table), n.error()));
    if (*n > 0) (*into)[std::string(table)] = *n;
    return Ok();
  };
  for (std::string_view t : OrgPurgeOrder) KORVEL_TRY(count(t, &plan.purged));
  for (const auto& [t, why] : orgPurgeLater()) KORVEL_TRY(count(t, &plan.later));
  // People are counted apart from the table rows and don't add to either map.
  plan.people = KORVEL_TRY(db::CountHomePeople(ctx, tx, tx.OrgID));
  return plan;
}

// Refuses with the reason, or returns Ok when the org may go. The prefix test covers every handle
// that begins with "korvel", such as "korvel-lab". The two configured ids are compared only when
// set, so an unset one matches no org.
Status orgDeletable(Core& c, const Context& ctx, store::Tx& tx, const db::Org& org) {
  const std::string& h = org.handle;
  // The splash and edge orgs are configured by id; the same org has the
  // same handle.
  if (h.starts_with("korvel") || registry::ReservedHandle(h) ||
      (!c.SplashOrg.empty() && org.id == c.SplashOrg) ||
      (!c.EdgeOrg.empty() && org.id == c.EdgeOrg))
    return Fail(Refusef("{} is one of the instance's own orgs and can't be deleted", h));
  // An org with no row here has no v0 bridge to detach, so a missing row means it can be deleted.
  auto v0 = db::GetV0OrgGuard(ctx, tx, org.id);
  if (!v0) {
    if (Is(v0.error(), store::kErrNoRows)) return Ok();
    return Fail(v0.error());
  }
  // Only the detached state passes; any other counts as still bridged.
  if (v0->state != V0State::kDetached)
    return Fail(Refusef("{} is bridged to v0: detach it first", h));
  return Ok();
}

// Pass lock when the same transaction goes on to change the row, as the cancel's second read does;
// a plain look passes false. No open deletion comes back as kErrNotFound, which callers can tell
// from a store failure.
Result<OpenDeletion> openDeletion(Core&, const Context& ctx, store::Tx& tx, const OrgID& org,
                                  bool lock) {
  auto row = (lock ? db::LockOpenDeletion : db::GetOpenDeletion)(ctx, tx, std::string(org));
  if (!row) {
    if (Is(row.error(), store::kErrNoRows))
      return Fail(Error::Wrap(kErrNotFound, "no deletion of this org is in progress"));
    return Fail(row.error());
  }
  // The plan, approval and next fields aren't filled from the row. prev_status travels beside the
  // record, for the cancel to restore.
  return OpenDeletion{.deletion = {.id = row->id,
                                   .org = std::string(org),
                                   .handle = row->handle,
                                   .class_ = row->class_,
                                   .reason = row->reason,
                                   .ticket = row->ticket,
                                   .started_by = row->started_by,
                                   .state = row->state,
                                   .started_at = row->started_at,
                                   .purge_after = row->purge_after},
                      .prev_status = row->prev_status};
}

Result<std::optional<OrgDeletion>> ShowOrgDeletion(Core& c, const Context& ctx, const OrgID& org) {
  std::optional<OrgDeletion> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto open = openDeletion(c, ctx, tx, org, false);
    if (!open) {
      // No open deletion is a normal answer here: the call succeeds with an empty optional, and
      // other errors still fail.
      if (Is(open.error(), kErrNotFound)) return Ok();
      return Fail(open.error());
    }
    out = std::move(open->deletion);
    return Ok();
  }));
  return out;
}

Result<OrgStatus> OrgStatusOf(Core& c, const Context& ctx, const OrgID& org) {
  OrgStatus status{};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto s = db::GetOrgStatus(ctx, tx, org);
    if (!s) {
      // Unlike ShowOrgDeletion, a missing row is an error: an org that doesn't exist has no status
      // to give.
      if (Is(s.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, fmt::format("org {}", org)));
      return Fail(s.error());
    }
    status = *s;
    return Ok();
  }));
  return status;
}

// Writes the line in an instance transaction of its own, apart from the org's. detail_json must
// already be encoded.
Status instanceAuditJSON(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                         std::string_view subject, std::string detail_json) {
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    return writeInstanceAuditJSON(ctx, tx, actor, verb, subject, detail_json);
  });
  // The prefix tells the caller that the org's change stands, which is true only if that change
  // was committed first, so call this after the org's transaction.
  if (!st)
    return Fail(Error::Prefix(
        "the change is recorded in the org, but its instance audit line failed", st.error()));
  return Ok();
}

}  // namespace korvel::core
