/*
 * Renews the grants an org has given by signing a new refresh document for those that are due.
 * RefreshAll runs Refresh for the listed orgs; Refresh retries pending deliveries, expires old
 * rows, then loads, checks, signs, records and delivers grant by grant. One time t serves the
 * whole pass, and one set of unreachable peers is shared by the redelivery steps and the final
 * loop.
 */
#include <fmt/format.h>

#include <set>

#include "base/grant_doc_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/org/orgdelete_records.h"
#include "core/ports/home_federation.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "store/db/grants.h"
#include "store/db/instance.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Endpoint>);
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Name>);

namespace korvel::grants {

namespace db = store::db;

namespace refresh_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Serialized as the detail of the grant.expired audit entry, so the member's name is part of the
// recorded JSON.
struct ExpiredDetail {
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(ExpiredDetail, (), (not_after))

}  // namespace refresh_cc

bool refreshDue(Time t, const std::vector<Endpoint>& endpoints, const std::vector<Name>& names,
                const db::Grant& g, std::string_view zone) {
  // Without a usable offer or refresh as the last document there is no baseline to compare with,
  // so the grant is due at once; an accept as last document has this effect too.
  if (!g.last_doc) return true;
  Result<Parsed> p = Parse(*g.last_doc);
  if (!p || (p->Kind != GrantDocKind::kOffer && p->Kind != GrantDocKind::kRefresh)) return true;
  Result<Time> ts = ParseRFC3339(p->Doc.ts);
  // Age alone makes it due at exactly 20 hours: signed at 01:00, it is due at 21:00 but not at
  // 20:59.
  if (!ts || t - *ts >= std::chrono::hours(20)) return true;
  // Compared as JSON text, so a mere change of order in the list also counts as a change.
  if (json::Marshal(p->Doc.endpoints) != json::Marshal(endpoints)) return true;
  if (json::Marshal(p->Doc.names) != json::Marshal(names)) return true;
  return p->Doc.grantor_zone != zone;
}

void NoHomeNotices::Resend(const Context&, const OrgID&, Time) const {
  std::call_once(logged_, [] { LogLine("grants: home notices aren't built in this build"); });
}

Counted Docs::Refresh(const Context& ctx, const OrgID& org) {
  Result<OrgStatus> status = core::OrgStatusOf(*Core, ctx, org);
  if (!status) return {.err = Fail(status.error())};
  // A closed org signs nothing more: it leaves its grants, and the count stays 0.
  if (OrgClosed(*status)) {
    Result<core::RevokedGrants> left = Leave(ctx, org);
    return {.err = left ? Ok() : Status(Fail(left.error()))};
  }
  const Time t = std::chrono::floor<std::chrono::seconds>(fed_.Now());
  std::set<std::string> unreachable;
  redeliverRevokes(ctx, org, t, unreachable);
  redeliverOffers(ctx, org, t, unreachable);
  home_notices_->Resend(ctx, org, t);
  pruneDenied(ctx, org, t);

  std::vector<db::Grant> live;
  Status listed = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Expiry runs before the listing and with the same t, so rows expired here don't come back as
    // live. The audit entries share its transaction.
    auto expired = KORVEL_TRY(db::ExpireGrants(ctx, tx, {.org_id = org, .not_after = t}));
    for (const db::ExpireGrantsRow& e : expired)
      core::Audit(ctx, tx, "system:grant-refresh", "grant.expired", e.id,
                  refresh_cc::ExpiredDetail{e.not_after});
    if (!expired.empty()) KORVEL_TRY(core::Bump(ctx, tx));
    live = KORVEL_TRY(db::ListLiveGrants(ctx, tx, {.org_id = org, .not_after = t}));
    return Ok();
  });
  if (!listed) return {.err = Fail(listed.error())};

  Counted out;
  std::vector<Error> skipped;
  for (const db::Grant& g : live) {
    if (g.my_role != GrantSide::kGrantor) continue;
    std::optional<Held> held;
    Extras x;
    Status read = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      held = KORVEL_TRY(loadChain(ctx, tx, g.id));
      if (!held) return Ok();
      std::vector<std::string> labels;
      for (const Name& n : held->chain.Offer.names) labels.push_back(n.label);
      x = KORVEL_TRY(grantorExtras(ctx, tx, labels));
      return Ok();
    });
    if (!read) {
      // A refused extra (a shared name made internal since) stops only this
      // grant: the others are still re-signed, and the error names it.
      if (Is(read.error(), core::kErrRefused)) {
        Logf("grants: refresh of {} in {} skipped: {}", g.id, org, read.error().text());
        skipped.push_back(Error::Prefix(g.id, read.error()));
        continue;
      }
      out.err = Fail(read.error());
      return out;
    }
    // Each grant is read in its own transaction after the listing, so its chain may be gone by
    // now.
    if (!held) continue;
    const Doc& offer = held->chain.Offer;
    // An end equal to t already counts as reached.
    if (std::optional<Time> end = Ends(offer); end && !(t < *end)) continue;
    if (!refreshDue(t, x.endpoints, x.names, held->row, x.zone)) continue;
    // Starts from the offer, not the last document, so terms not overwritten below stay as
    // offered. With the chain at seq 4, this one gets seq 5 and the hash of document 4 as prev.
    Doc d = offer;
    d.kind = Text(GrantDocKind::kRefresh);
    d.seq = held->chain.Seq + 1;
    d.prev = held->chain.LastHash;
    d.author = std::string(org);
    d.urls = Core->URLs;
    d.ts = DocTime(t);
    d.not_after = DocTime(CapNotAfter(offer, t + kMaxTTL));
    d.endpoints = std::move(x.endpoints);
    d.names = std::move(x.names);
    d.grantor_zone = std::move(x.zone);
    Result<Parsed> r = sign(ctx, std::move(d));
    if (!r) {
      out.err = Fail(r.error());
      return out;
    }
    // Recorded before it is sent: a failed delivery leaves the new document in the chain, and the
    // grant still counts.
    if (Result<Chain> rec = recordThen(ctx, org, *r, "system:grant-refresh"); !rec) {
      out.err = Fail(rec.error());
      return out;
    }
    if (!unreachable.contains(g.grantee_org)) {
      Sent s = deliverDoc(ctx, org, g.grantee_org, *r);
      // Status is true on success, so this marks a peer whose send failed without an answer. Its
      // later grants in this pass are recorded but not sent.
      if (!s.err && !s.answer) unreachable.insert(g.grantee_org);
    }
    ++out.n;
  }
  // Count and error travel together: with five grants due and one refused, n is 4 and the error
  // names the fifth.
  if (!skipped.empty())
    out.err = Fail(Error::Wrapped(
        fmt::format("{} grants not re-signed: {}", skipped.size(), Error::Join(skipped).text()),
        Error::Join(skipped)));
  return out;
}

// One org's failure doesn't stop the rest; errors are collected under their org ids and joined.
// Only a failed listing ends the run early.
Status Docs::RefreshAll(const Context& ctx) {
  std::vector<db::ListOrgHandlesRow> orgs;
  KORVEL_TRY(Core->DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  std::vector<Error> failed;
  for (const db::ListOrgHandlesRow& o : orgs) {
    Result<OrgID> org = ids::Known<OrgID>("org", o.org_id);
    if (!org) {
      failed.push_back(Error::Prefix(o.org_id, org.error()));
      continue;
    }
    if (Counted c = Refresh(ctx, *org); !c.err)
      failed.push_back(Error::Prefix(o.org_id, c.err.error()));
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

}  // namespace korvel::grants
