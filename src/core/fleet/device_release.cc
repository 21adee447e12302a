/*
 * Moves a device row from the live table into an archive and back, and pages through the archive.
 * Forget is the shared core: ForgetDevice and ReleaseDevice each reach it inside a transaction,
 * and it stores the whole row as JSON, puts a timed hold on the device's leases and deletes the
 * row. RestoreDevice decodes that JSON and inserts a new row, provided the device still has a
 * lease on its address. A release also records the key as retired, and that record is what makes a
 * later restore refuse.
 */
#include "core/fleet/device_release.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/tech_live.h"
#include "core/access/tech_sweep.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/reservations.h"
#include "core/org/devicetls.h"
#include "core/org/homenotice.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/device_changes.h"
#include "store/db/devices.h"
#include "store/db/names.h"
#include "store/db/tech.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::store::db::Device);

namespace korvel::core {

namespace db = store::db;

namespace device_release {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Counted from the moment of forgetting: a device forgotten on 1 March at 12:00 UTC has its leases
// held until 31 March at 12:00 UTC.
constexpr auto kLeaseHold = std::chrono::hours(24 * 30);

// A null role gives false, the same answer as a limited role. A caller that must tell the two
// apart tests for null first, as RestoreDevice does.
bool fullRole(const CallerRole* role) { return role && role->AdminOrAbove(); }

// The names are copied here because Forget deletes the row they come from. tech_certs_cut is the
// count returned by revokeLiveTechMints.
struct releaseDetail {
  std::string kid;
  std::string hostname;
  std::string name;
  int64_t tech_certs_cut = 0;
};
// Boost.Describe knows just the members listed here, so a new field has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(releaseDetail, (), (kid, hostname, name, tech_certs_cut))

struct restoreDetail {
  // The tags listUnlisted returned during a restore. The record is attached to the audit entry
  // when there is at least one.
  std::vector<std::string> relisted_tags;
};
BOOST_DESCRIBE_STRUCT(restoreDetail, (), (relisted_tags))

// An older record kept one of the JSON members as base64 text of its JSON.
void unwrapBase64(json::RawJson& field) {
  // The field changes only if it is a JSON string, decodes as base64 and the result parses as
  // JSON; otherwise it stays as it was. For example, "eyJhIjoxfQ==" becomes {"a":1}, while an
  // object or a null is left alone.
  auto v = json::Parse(field.text);
  if (!v || !v->is_string()) return;
  auto raw = StdB64Decode(std::string_view(v->as_string()));
  if (!raw) return;
  std::string text(AsText(*raw));
  if (!json::Parse(text)) return;
  field.text = std::move(text);
}

}  // namespace device_release

// Gathers the checks that must pass before a device may be forgotten and returns the row they were
// made on. It changes nothing itself, so ForgetDevice can run it once as a trial and again in the
// transaction that deletes.
Result<db::Device> forgettable(const Context& ctx, store::Tx& tx, const DeviceID& id, Time now) {
  auto d = db::GetDeviceForUpdate(ctx, tx, {.org_id = tx.Org(), .id = id});
  // A missing row becomes kErrNotFound; other database errors pass through unchanged.
  if (!d) return Fail(Is(d.error(), store::kErrNoRows) ? kErrNotFound : d.error());
  KORVEL_TRY(roleMayAct(ctx, tx, *d));
  KORVEL_TRY(operatorOwned(ctx, tx, *d));
  KORVEL_TRY(V0Guard(ctx, tx, "device.forget"));
  KORVEL_TRY(liveCert(ctx, tx, *d, now));
  return std::move(*d);
}

// Runs in the caller's transaction and stops at the first failing step, so the caller must return
// that failure for the earlier writes to be undone. It neither bumps nor audits; ForgetDevice does
// both after it. The row in d is what gets archived, so it should be read in the same transaction.
Status Forget(const Context& ctx, store::Tx& tx, std::string_view reason,
              std::string_view reap_run_id, const db::Device& d, Time now) {
  // Repeated here because ReleaseDevice comes in without going through forgettable.
  KORVEL_TRY(liveCert(ctx, tx, d, now));
  auto bundles =
      KORVEL_TRY(db::ListLiveDeviceTLSBundles(ctx, tx, {.org_id = tx.Org(), .device_id = d.id}));
  // One live bundle is enough to refuse, and the message quotes the expiry of the first one. On
  // the ForgetDevice path these are bundles RetireDeviceTLS left live.
  if (!bundles.empty()) {
    return Fail(Refusef(
        "device {} holds a live TLS cert until {} that isn't revoked yet: never forget a device "
        "with a live cert",
        d.id, FormatRFC3339(bundles.front().not_after)));
  }
  // An empty run id is stored as absent, not as an empty string.
  std::optional<std::string> run;
  if (!reap_run_id.empty()) run = std::string(reap_run_id);
  // The status is archived with the rest of the row, and RestoreDevice later chooses the new
  // status from it.
  KORVEL_TRY(db::ArchiveDevice(ctx, tx,
                               {.id = d.id,
                                .org_id = tx.Org(),
                                .row = {json::Marshal(d)},
                                .reason = std::string(reason),
                                .reap_run_id = std::move(run)}));
  KORVEL_TRY(db::FlagDeviceNames(ctx, tx, {.org_id = tx.Org(), .target = "device:" + d.id}));
  KORVEL_TRY(db::HoldDeviceLeases(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .device_id = d.id,
                                   .held_until = now + std::chrono::duration_cast<Time::duration>(
                                                           device_release::kLeaseHold)}));
  KORVEL_TRY(ReopenReservation(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", d.id))));
  KORVEL_TRY(db::DeleteDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(d.id)}));
  return Ok();
}

Status ForgetDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor) {
  // A trial run before any certificate is touched. Without it, a caller who isn't allowed to
  // forget this device could still have its TLS certificates retired before being refused.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto d = forgettable(ctx, tx, id, Clock(c));
    if (!d) return Fail(d.error());
    return Ok();
  }));
  // Outside any transaction: the ACME authority may be slow. What it could
  // not revoke stays, and the checks below refuse on it.
  if (!store::IsDryRun(ctx)) (void)RetireDeviceTLS(c, ctx, org, id, false);
  // The row may have changed while no transaction was open, so it is read and checked again with a
  // fresh clock instead of reusing the first result.
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Time now = Clock(c);
    db::Device d = KORVEL_TRY(forgettable(ctx, tx, id, now));
    KORVEL_TRY(Forget(ctx, tx, "admin", "", d, now));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "device.forget", id);
    return Ok();
  });
}

Status ReleaseDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor) {
  // Read ahead of the release transaction, so it only picks the path; the lambda below tests the
  // status again.
  db::Device current = KORVEL_TRY(GetDevice(c, ctx, org, id));
  if (current.status == DeviceStatus::kSuspended) {
    // Revoking is a separate step before the release. If the release then fails, a repeat call
    // finds the device revoked and skips this branch.
    KORVEL_TRY(RevokeDevice(c, ctx, org, id, actor));
  } else if (current.status != DeviceStatus::kRevoked) {
    return Fail(
        Refusef("device is {}: only a revoked or suspended device is released for reuse (`device "
                "revoke` or `device suspend` it first)",
                current.status));
  }
  // Both are filled by the lambda. The kid has to outlive it, because the row is gone by the time
  // the key is needed below.
  std::string detail;
  std::string kid;
  KORVEL_TRY(mutateDevice(c, ctx, org, id, actor, "device.release", &detail,
                          [&](store::Tx& tx, db::Device& d) -> Status {
                            if (d.status != DeviceStatus::kRevoked)
                              return Fail(Refusef("device is {}, not revoked", d.status));
                            device_release::releaseDetail det{
                                .kid = d.kid, .hostname = d.hostname, .name = d.name};
                            // Written in the same transaction as the archive row, so a released
                            // device isn't left in the archive with a key that still passes
                            // RestoreDevice's check.
                            KORVEL_TRY(db::InsertRetiredKey(ctx, tx,
                                                            {.org_id = tx.Org(),
                                                             .kid = d.kid,
                                                             .device_id = d.id,
                                                             .retired_by = std::string(actor)}));
                            // The transaction's org and the device row's kid.
                            const OrgID& org_id = tx.Org();
                            const KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", d.kid));
                            det.tech_certs_cut = KORVEL_TRY(revokeLiveTechMints(
                                c, ctx, tx, org_id, key, std::nullopt, "device-release"));
                            // Marshalled after the revocation so that the count is in the text.
                            detail = json::Marshal(det);
                            kid = d.kid;
                            return Forget(ctx, tx, "released", "", d, Clock(c));
                          }));
  // The row's kid was read as a key's above.
  if (std::optional<KeyID> key = KeyID::Parse(kid))
    homeChanged(c, ctx, org, key, std::nullopt, true);
  // With any other source the sweep's result is returned. By then mutateDevice has succeeded, so
  // an error from the sweep doesn't mean the device is still enrolled.
  if (homeSource(c, ctx) == "signed") return Ok();
  // The released row's key.
  const KeyID released = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  return sweepOutsideTech(c, ctx, org, released, std::nullopt, actor);
}

namespace device_release {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// An archived row's kind as its text: a row without one decodes to the
// first kind, so its presence is read from the text.
struct archivedKind {
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(archivedKind, (), (kind))

bool namesKind(std::string_view json_text) {
  // Text that doesn't decode and text with an empty kind both give false.
  archivedKind k;
  return json::Unmarshal(json_text, &k) && !k.kind.empty();
}

}  // namespace device_release

// Only a failure to decode the whole row is an error; a member that can't be unwrapped keeps its
// text. The id and kind aren't checked here, so RestoreDevice does that itself.
Result<db::Device> archivedDevice(std::string_view json_text) {
  db::Device d;
  KORVEL_TRY(json::Unmarshal(json_text, &d));
  device_release::unwrapBase64(d.agent);
  device_release::unwrapBase64(d.health);
  if (d.last_claim) device_release::unwrapBase64(*d.last_claim);
  if (d.have) device_release::unwrapBase64(*d.have);
  return d;
}

Status RestoreDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor) {
  // Filled inside the transaction and sent after it.
  std::vector<std::string> notices;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto row = db::GetArchivedDevice(ctx, tx, {.org_id = tx.Org(), .id = id});
    if (!row) return Fail(Is(row.error(), store::kErrNoRows) ? kErrNotFound : row.error());
    db::Device rec = KORVEL_TRY(archivedDevice(AsText(row->row)));
    // Catches a row that decodes without error but into the wrong or an incomplete device, before
    // any of its values are used.
    if (rec.id != id.Text() || !device_release::namesKind(AsText(row->row))) {
      return Fail(fmt::format("archived device {} doesn't decode", id));
    }
    // There is no live row to judge, so the role is checked against the archived one.
    KORVEL_TRY(roleMayAct(ctx, tx, rec));
    if (KORVEL_TRY(db::IsRetiredKey(ctx, tx, {.org_id = tx.Org(), .kid = NamedKey(rec.kid)}))) {
      return Fail(
          Refusef("device {} was released for reuse: its key is retired, and the machine joins "
                  "again with a fresh key",
                  id));
    }
    KORVEL_TRY(V0Guard(ctx, tx, "device.restore"));
    KORVEL_TRY(reservedAddr(ctx, tx, rec));
    std::vector<std::string> tags = TagsOf(rec.groups);
    // The tags are locked before their uses are read, so the membership check works on figures
    // read under the lock.
    KORVEL_TRY(lockTags(ctx, tx, tags));
    Time now = Clock(c);
    tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, now));
    db::Device bare;  // the guard sees the device join its tags and zone afresh
    bare.id = rec.id;
    const CallerRole* role = ActorRole(ctx);
    // True only for a caller with a role below admin; no role at all counts as false.
    bool tech = role && !device_release::fullRole(role);
    notices = KORVEL_TRY(mayChangeMembership(uses, actor, tech, tags, rec.zone, bare));
    // The lease must match both the address and this device. A count of zero refuses the restore,
    // since the row would come back with an address it no longer holds.
    int64_t held = KORVEL_TRY(db::CountDeviceLeaseAt(
        ctx, tx, {.org_id = tx.OrgID, .addr = rec.v6_addr, .device_id = rec.id}));
    if (held == 0) return Fail(Refusef("the device's address was released; it must enrol again"));
    std::vector<std::string> relisted =
        KORVEL_TRY(listUnlisted(ctx, tx, actor, "device_restore", tags));
    // Revoked and decommissioned survive the round trip, so a restore can't lift them. Every other
    // status comes back as dormant.
    const DeviceStatus status =
        rec.status == DeviceStatus::kRevoked || rec.status == DeviceStatus::kDecommissioned
            ? rec.status
            : DeviceStatus::kDormant;
    KORVEL_TRY(db::InsertDevice(ctx, tx,
                                {.id = rec.id,
                                 .org_id = tx.Org(),
                                 .kid = rec.kid,
                                 .kind = Text(rec.kind),
                                 .name = rec.name,
                                 .hostname = rec.hostname,
                                 .status = Text(status),
                                 .groups = tags,
                                 .zone = rec.zone,
                                 .posture = rec.posture,
                                 .profiles = rec.profiles,
                                 .v6_addr = rec.v6_addr,
                                 .v4_addr = rec.v4_addr,
                                 .host_pub = rec.host_pub,
                                 .caps = rec.caps,
                                 .agent = rec.agent,
                                 .join_code = rec.join_code}));
    // With the holds cleared and the archive row deleted, the device exists only as a live row
    // again, and a second restore of the same id ends in kErrNotFound.
    KORVEL_TRY(db::ClearDeviceLeaseHolds(ctx, tx, {.org_id = tx.Org(), .id = rec.id}));
    KORVEL_TRY(db::DeleteArchivedDevice(ctx, tx, {.org_id = tx.Org(), .id = rec.id}));
    KORVEL_TRY(Bump(ctx, tx));
    if (relisted.empty()) {
      Audit(ctx, tx, actor, "device.restore", id);
    } else {
      Audit(ctx, tx, actor, "device.restore", id,
            device_release::restoreDetail{.relisted_tags = std::move(relisted)});
    }
    return Ok();
  }));
  // Reached only when the transaction succeeded, so a refused restore notifies nobody.
  NotifyMembership(c, ctx, org, std::move(notices));
  return Ok();
}

Result<std::vector<ForgottenDevice>> ListForgottenDevices(Core& c, const Context& ctx,
                                                          const OrgID& org, std::string_view before,
                                                          int32_t limit) {
  std::vector<ForgottenDevice> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starting empty keeps a repeated run of the lambda from adding the same page twice.
    out.clear();
    // Without a before id the cursor sits in the year 9999, later than any real archive time, so
    // the first page isn't cut off.
    Time cursor_at = KORVEL_TRY(ParseRFC3339("9999-01-01T00:00:00Z"));
    std::string cursor_id;
    if (!before.empty()) {
      auto row =
          db::GetArchivedDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(before)});
      if (!row) {
        if (!Is(row.error(), store::kErrNoRows)) return Fail(row.error());
        return Fail(fmt::format("before: no forgotten device {}", before));
      }
      // The time and the id together form the cursor, so devices archived at the same instant can
      // still be told apart.
      cursor_at = row->archived_at;
      cursor_id = row->id;
    }
    auto rows = KORVEL_TRY(db::ListArchivedDevices(
        ctx, tx,
        {.org_id = tx.Org(), .column_2 = cursor_at, .column_3 = cursor_id, .limit = limit}));
    if (rows.empty()) return Ok();
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    auto holds =
        KORVEL_TRY(db::ListDeviceLeaseHolds(ctx, tx, {.org_id = tx.Org(), .column_2 = ids}));
    std::map<std::string, ForgottenDevice> leases;  // by id: held_until and restorable
    for (const auto& h : holds) {
      if (!h.device_id) continue;
      ForgottenDevice& f = leases[*h.device_id];
      // One lease row is enough, even one without an end time.
      f.restorable = true;
      // The latest end wins: holds with no end, 5 March and 2 March give 5 March.
      if (h.held_until && (!f.held_until || *h.held_until > *f.held_until)) {
        f.held_until = h.held_until;
      }
    }
    for (auto& r : rows) {
      // The id is copied while the other strings are moved, because r.id is still needed for the
      // lookup that follows.
      ForgottenDevice f{.id = r.id,
                        .name = std::move(r.name),
                        .hostname = std::move(r.hostname),
                        .kind = std::move(r.kind),
                        .status = std::move(r.status),
                        .status_at = r.status_at,
                        .reason = std::move(r.reason),
                        .reap_run_id = std::move(r.reap_run_id),
                        .archived_at = r.archived_at};
      if (auto l = leases.find(r.id); l != leases.end()) {
        f.held_until = l->second.held_until;
        f.restorable = true;
      }
      out.push_back(std::move(f));
    }
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
