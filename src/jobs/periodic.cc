// The small periodic jobs: each hands every org of the directory to one
// operation of another part and turns its failures or findings into
// alarms.
#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/fleet/doctor.h"
#include "core/fleet/wedge.h"
#include "core/org/handlerelease.h"
#include "core/org/orgdelete.h"
#include "core/org/orgpending.h"
#include "core/org/orgpurge.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/finding.h"
#include "jobs/runner.h"
#include "jobs/wedge_state.h"
#include "store/db/grants.h"
#include "store/db/pki.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::jobs {
namespace periodic {

// "[a b]": reason codes as a bracketed, blank-separated list.
std::string Bracketed(const std::vector<std::string>& codes) {
  // The blank goes before each code but the first, so "x" and "y" give "[x y]" and an empty list
  // gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) out += (i ? " " : "") + codes[i];
  return out + "]";
}

// The wedge findings' codes and the alarm kind each raises, in order.
constexpr std::pair<std::string_view, std::string_view> kWedgeKinds[] = {
    {"wedge_unresolved", "device.wedge-unresolved"},
    {"lighthouse_partial", "device.lighthouse-partial"},
    {"tunnel_flap", "device.tunnel-flap"},
};

// fn for every org; the first failure as "org %s: %w".
Status KeepFirst(const std::vector<OrgID>& ids, const std::function<Status(const OrgID&)>& fn) {
  // A failing org does not stop the loop: if the second and third of three orgs fail, fn still
  // runs for all three and the result names the second. Later errors are dropped here, so an fn
  // that wants each failure seen has to raise its own alarm before it returns.
  std::optional<Error> first;
  for (const OrgID& org : ids)
    if (Status st = fn(org); !st && !first) first = Error::Prefix("org " + org.Text(), st.error());
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace periodic

// Tries every org even after a failure and joins all the errors, unlike KeepFirst, so the job's
// error text names each org that failed. Only a failure to list the orgs ends it early.
Status GrantRefresh(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::vector<Error> failed;
  for (const OrgID& org : ids)
    if (Status st = env.grants()->Refresh(ctx, org); !st)
      failed.push_back(Error::Prefix(org, st.error()));
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

Status RegistrySync(Env& env, const Context& ctx) {
  if (!env.core().Registry->Configured()) return Ok();
  // Without a URL the sync is skipped, but the state is still read and the partners are still
  // checked against it. A failed sync returns here, before any partner is judged.
  if (!env.core().Registry->URL.empty()) KORVEL_TRY(core::SyncRegistry(env.core(), ctx));
  std::shared_ptr<const registry::State> state = KORVEL_TRY(core::RegistryState(env.core(), ctx));
  // Read once, so that every org's partner CAs are judged at the same instant however long the
  // pass takes.
  Time at = env.clock().Now();
  return env.eachOrg(ctx, [&](store::Tx& tx, const OrgID& org) -> Status {
    std::vector<store::db::PartnerCa> partners =
        KORVEL_TRY(store::db::ListPartnerCAs(ctx, tx, tx.Org()));
    std::vector<store::db::Ca> own = KORVEL_TRY(store::db::ListCAs(ctx, tx, tx.OrgText()));
    // The org's own CA fingerprints, handed to Admit with each partner CA. They are gathered
    // before the partner loop because one set serves all the partners of the org.
    std::set<std::string, std::less<>> fingerprints;
    for (const store::db::Ca& ca : own) fingerprints.insert(ca.ca_sha);
    for (const store::db::PartnerCa& p : partners) {
      admission::Verdict v = admission::Admit(p.pem, state.get(), p.foreign_org, tx.OrgText(),
                                              fingerprints, false, at);
      if (v.ok) continue;
      env.alertAs(ctx, org, "partner-ca-refused", p.ca_sha + " " + p.foreign_org,
                  fmt::format("partner CA {} of {} now fails admission: {}", p.ca_sha,
                              p.foreign_org, periodic::Bracketed(v.reasons)));
      // Runs in the org's own transaction, once for each refused CA: two refusals raise two alarms
      // and bump twice. An org whose partners all pass is not bumped.
      KORVEL_TRY(core::Bump(ctx, tx));
    }
    return Ok();
  });
}

Status TechExpire(Env& env, const Context& ctx) {
  // One cut-off time for the whole pass, taken before the first org's transaction.
  Time at = env.clock().Now();
  return env.eachOrg(ctx, [&](store::Tx& tx, const OrgID&) -> Status {
    KORVEL_TRY(store::db::ExpireTechMints(ctx, tx, {tx.Org(), at}));
    return Ok();
  });
}

// Failures come at two levels. Reconcile can fail for the org as a whole, or succeed and return a
// map from name to reason for the parts that failed. Both kinds are alarmed and added to the job's
// error, and the pass goes on to the next org. An org with two entries in its map adds two errors
// and two alarms; an empty map adds none.
Status TLSRenew(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::vector<Error> failed;
  TLSReconcile how{.device = "", .force = false, .window = true, .actor = "system:tls-renew"};
  for (const OrgID& org : ids) {
    Result<std::map<std::string, std::string>> r = env.tls()->Reconcile(ctx, org, how);
    if (!r) {
      failed.push_back(Error::Prefix(org, r.error()));
      env.alertAs(ctx, org, "tls-renew-failed", "org", r.error().text());
      // The result holds no map after a failure, so the loop below must not be reached.
      continue;
    }
    for (const auto& [name, reason] : *r) {
      failed.push_back(NewError(fmt::format("{} {}: {}", org, name, reason)));
      env.alertAs(ctx, org, "tls-renew-failed", name, name + ": " + reason);
    }
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

Status RelayNeed(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  for (const OrgID& id : ids) {
    // An error here ends the pass at once, so the orgs after this one are not looked at until the
    // next run. No finding is the normal case and raises nothing.
    std::optional<core::Finding> f = KORVEL_TRY(core::RelayNeed(env.core(), ctx, id));
    if (f) env.alertAs(ctx, id, "relay-needed", f->Subject, f->detail);
  }
  return Ok();
}

// Alarms on change, not on every pass: s.sent remembers the last detail sent for each org and
// kind. A finding with detail "x" on two passes, absent on the third and back with "x" on the
// fourth raises an alarm on the first and fourth only.
Status Wedge(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  WedgeState& s = env.wedgeState();
  // Held for the whole pass, the lookups of findings included, so two passes can't both compare
  // with the old detail and send the same alarm twice.
  MutexLock l(s.mu);
  if (!s.sent) s.sent.emplace();
  for (const OrgID& id : ids) {
    std::vector<core::Finding> found = KORVEL_TRY(core::WedgeFindings(env.core(), ctx, id));
    for (const auto& [code, kind] : periodic::kWedgeKinds) {
      std::string key = id.Text() + "/" + std::string(kind);
      // Takes the first finding with this code; a second one with the same code in the same org is
      // not looked at.
      auto f = std::find_if(found.begin(), found.end(),
                            [&](const core::Finding& x) { return x.code == code; });
      if (f == found.end()) {
        // Forgetting the detail once the finding is gone is what lets the same text raise an alarm
        // again when it returns.
        s.sent->erase(key);
        continue;
      }
      auto sent = s.sent->find(key);
      if (sent != s.sent->end() && sent->second == f->detail) continue;
      (*s.sent)[key] = f->detail;
      env.alert(ctx, id, kind, f->detail);
    }
  }
  return Ok();
}

Status OrgPurge(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  return periodic::KeepFirst(ids, [&](const OrgID& id) -> Status {
    bool due = KORVEL_TRY(core::OrgDeletionDue(env.core(), ctx, id));
    if (!due) return Ok();
    core::Answered<core::OrgDeletionPlan> purged = core::PurgeOrg(env.core(), ctx, id);
    // err is a Status, which is true on success, so this is the exit for a purge that went
    // through. The alarm below is reached only on failure.
    if (purged.err) return Ok();
    env.alertAs(ctx, id, "org-purge-stalled", "org",
                fmt::format("the purge of a deleted org stopped and is retried hourly: {}",
                            purged.err.error().text()));
    return purged.err;
  });
}

Status PendingSweep(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  return periodic::KeepFirst(ids, [&](const OrgID& id) -> Status {
    core::Answered<std::string> swept = core::SweepPending(env.core(), ctx, id);
    // As in OrgPurge, a true err means success. A failure raises the org's alarm here and is
    // returned too, since KeepFirst reports only the first one.
    if (swept.err) return Ok();
    env.alertAs(
        ctx, id, "pending-sweep-stuck", "org",
        fmt::format("the pending sweep can't settle this org and retries every 5 minutes: {}",
                    swept.err.error().text()));
    return swept.err;
  });
}

Status HandleRelease(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  return periodic::KeepFirst(ids, [&](const OrgID& id) -> Status {
    // No alarm is raised for a failed release: it shows only in the job's status, and there only
    // for the first org that failed.
    return core::ReleaseDueHandle(env.core(), ctx, id).err;
  });
}

}  // namespace korvel::jobs
