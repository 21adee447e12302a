/*
 * Reads orgs for display and starts a rename. ShowOrg gathers one org's row, trust epoch and CAs
 * in a single org transaction; ListOrgs takes the ids from the instance's handle directory and
 * calls ShowOrg for each. RenameOrg doesn't write the new name to the org row: it checks and
 * audits the wish, then requests a trust document that carries it.
 */
#include "core/org/orgs.h"

#include <boost/json.hpp>

#include "base/gotext.h"
#include "base/ids.h"
#include "core/org/settings.h"
#include "core/org/text.h"
#include "core/org/trust.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/rules.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Result<OrgID> storeOrg(std::string_view text) {
  // Text that doesn't parse as an id gets the store's "no org" error, so callers need no separate
  // case for malformed ids.
  std::optional<OrgID> id = OrgID::Parse(text);
  if (!id) return Fail(store::kErrNoOrg);
  return std::move(*id);
}

Result<OrgInfo> ShowOrg(Core& c, const Context& ctx, const OrgID& org) {
  OrgInfo info;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto row = db::GetOrg(ctx, tx, org);
    if (!row) {
      if (Is(row.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, "org " + std::string(org)));
      return Fail(row.error());
    }
    info = OrgInfo{.id = row->id,
                   .handle = row->handle,
                   .display_name = row->display_name,
                   .status = row->status,
                   .v6_prefix = row->v6_prefix,
                   .v4_prefix = row->v4_prefix,
                   .anchor_kid = row->anchor_kid.value_or(""),
                   .ring = row->ring};
    if (auto cur = db::GetCurrentTrustDoc(ctx, tx, org)) info.trust_epoch = cur->epoch;
    auto cas = KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)));
    for (const db::Ca& ca : cas) {
      info.cas.push_back({.id = ca.id, .ca_sha = ca.ca_sha, .state = ca.state});
      // A staged IPv4 range is of interest only while the org has no IPv4 prefix of its own.
      if (ca.state != CaState::kStaged || info.v4_prefix) continue;
      std::optional<IPPrefix> staged;
      for (const IPPrefix& n : ca.networks)
        if (n.Addr().Is4()) staged = n;
      if (!staged) continue;
      info.v4_staged = staged;
      auto ap = db::GetLatestTrustApproval(
          ctx, tx, {.org_id = org, .column2 = "trust:ca-rotate", .created_at = ca.created_at});
      if (!ap) {
        if (Is(ap.error(), store::kErrNoRows)) continue;
        return Fail(ap.error());
      }
      ApprovalRef ref{.id = ap->id, .state = ap->state};
      // Expiry is worked out for the answer only and the row stays pending. The limit is
      // inclusive: an approval expiring at 12:00:00 shows as expired at exactly 12:00:00.
      if (ref.state == ApprovalState::kPending && ap->expires_at && *ap->expires_at <= Clock(c))
        ref.state = ApprovalState::kExpired;
      info.v4_approval = ref;
    }
    return Ok();
  });
  if (!st) {
    // The second test keeps an error already wrapped as kErrNotFound in the transaction from being
    // wrapped again.
    if (Is(st.error(), store::kErrNoSuchOrg) && !Is(st.error(), kErrNotFound))
      return Fail(Error::Wrap(kErrNotFound, "org " + std::string(org)));
    return Fail(st.error());
  }
  return info;
}

Result<std::vector<OrgInfo>> ListOrgs(Core& c, const Context& ctx) {
  std::vector<db::ListOrgHandlesRow> dir;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    dir = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  std::vector<OrgInfo> out;
  // Each org is read in its own transaction, so the list isn't one snapshot. An id that doesn't
  // parse or an org that can't be read is left out without an error.
  for (const db::ListOrgHandlesRow& r : dir)
    if (std::optional<OrgID> org = OrgID::Parse(r.org_id))
      if (auto info = ShowOrg(c, ctx, *org)) out.push_back(std::move(*info));
  return out;
}

Result<std::string> OrgByHandle(Core& c, const Context& ctx, std::string_view handle) {
  std::string id;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto row = db::GetOrgHandle(ctx, tx, std::string(handle));
    if (!row) {
      if (Is(row.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, "handle " + Quote(handle)));
      return Fail(row.error());
    }
    id = row->org_id;
    return Ok();
  }));
  return id;
}

Result<PendingAnchor> RenameOrg(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view display_name, std::string_view actor) {
  // Normalised before the checks, so "é" typed as one character or as "e" plus an accent counts as
  // the same name.
  std::string name = NFC(display_name);
  std::vector<protocol::TrustCA> cas;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto row = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    if (Status ok = registry::DisplayNameOK(name, row.handle); !ok)
      return Fail(Refusef("{}", ok.error().text()));
    auto cur = KORVEL_TRY(currentTrust(ctx, tx));
    // Compared with the current trust document, not the org row, because the document is what the
    // rename would change.
    if (cur.doc.display_name == name)
      return Fail(Refusef("the org is already named {}", Quote(name)));
    cas = cur.doc.cas;
    boost::json::object detail{{"from", row.display_name}, {"to", name}};
    AuditJSON(ctx, tx, actor, "org.rename.request", org, boost::json::serialize(detail));
    return Ok();
  }));
  // Runs after the transaction above has ended, with the CAs copied out of it, so the new document
  // keeps the same CAs and only its display name is edited here.
  return requestTrustDocWith(c, ctx, org, "rename", actor, cas, std::nullopt,
                             [&](protocol::TrustDoc& doc) { doc.display_name = name; }, {});
}

}  // namespace korvel::core
