/*
 * Turns signs of a shared identity key into hourly counts, log lines and audit lines. RecordReplay
 * finds the device by key and works in an org transaction it opens itself, while the two Note
 * functions work in the caller's transaction with a device the caller loaded. The replay and
 * blocked-certificate counters return the hour's new count: each counted event is logged, but only
 * a count of 1 is audited, which keeps the audit log to one such line per device and hour.
 */
#include "core/netpolicy/identity.h"

#include <boost/describe.hpp>
#include <chrono>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "store/db/devices.h"
#include "store/db/identity.h"
#include "store/db/pki.h"
#include "store/db/superseded_certs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace identity {

constexpr std::string_view kActor = "system:checkin";

// The field names here and in the three detail records below become the JSON keys of stored audit
// lines, so renaming one changes what readers of the audit log find.
struct hourDetail {
  std::string hour;
};
BOOST_DESCRIBE_STRUCT(hourDetail, (), (hour))
KORVEL_JSON_LOCAL(korvel::core::identity::hourDetail);

struct changedDetail {
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(changedDetail, (), (from, to))
KORVEL_JSON_LOCAL(korvel::core::identity::changedDetail);

// other is the id of the other device; the audit line's subject is the one checking in.
struct duplicateDetail {
  std::string hostname;
  std::string other;
};
BOOST_DESCRIBE_STRUCT(duplicateDetail, (), (hostname, other))
KORVEL_JSON_LOCAL(korvel::core::identity::duplicateDetail);

// fp is the fingerprint as the check-in reported it, not the fp of the stored certificate row.
struct blockedDetail {
  std::string hour;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(blockedDetail, (), (hour, fp))
KORVEL_JSON_LOCAL(korvel::core::identity::blockedDetail);

struct agentHostname {
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(agentHostname, (), (hostname))
KORVEL_JSON_LOCAL(korvel::core::identity::agentHostname);

// The hostname of the stored agent report; empty when it doesn't decode.
std::string storedHostname(const db::Device& d) {
  agentHostname a;
  if (!json::Unmarshal(d.agent.text, &a)) return "";
  return a.hostname;
}

}  // namespace identity

// Floors the instant itself, so the process's time zone has no part in it: 23:30 at +05:30 is
// 18:00 UTC and stays 18:00.
Time IdentityHour(Time t) { return std::chrono::floor<std::chrono::hours>(t); }

Status RecordReplay(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid, Time now) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto d = db::GetDeviceByKid(ctx, tx, {.org_id = tx.Org(), .kid = kid});
    // An unknown key ends quietly as ok; any other database error is passed on.
    if (!d) return Is(d.error(), store::kErrNoRows) ? Ok() : Fail(d.error());
    Time hour = IdentityHour(now);
    int32_t n = KORVEL_TRY(
        db::CountIdentityReplay(ctx, tx, {.org_id = tx.Org(), .device_id = d->id, .hour = hour}));
    Logf("identity: org {} device {} ({}): signed replay refused ({} this hour)", tx.OrgID, d->id,
         d->name, n);
    // Replays at 10:05, 10:20 and 10:59:59 return 1, 2 and 3, so the first alone is audited; one
    // at 11:00 starts a new row and returns 1 again.
    if (n == 1)
      Audit(ctx, tx, identity::kActor, "device.identity_replay", d->id,
            identity::hourDetail{FormatRFC3339(hour)});
    return Ok();
  });
}

Status NoteCheckinIdentity(const Context& ctx, store::Tx& tx, std::string_view hostname, Time now,
                           const db::Device& device) {
  // Counted before the early returns below, so a check-in with an empty or unchanged hostname
  // still counts.
  KORVEL_TRY(db::CountIdentityCheckin(
      ctx, tx, {.org_id = tx.Org(), .device_id = device.id, .hour = IdentityHour(now)}));
  if (hostname.empty()) return Ok();
  std::string stored = identity::storedHostname(device);
  // device must hold the report from before this check-in: were the new one already stored, the
  // names would match here and no change would be seen. It also limits the duplicate search to
  // check-ins whose name differs.
  if (stored == hostname) return Ok();
  // stored is empty for a device without a readable report. That is no change to audit, but the
  // search for duplicates still runs.
  if (!stored.empty()) {
    Logf("identity: org {} device {} ({}): hostname {} -> {}", tx.OrgID, device.id, device.name,
         Quote(stored), Quote(hostname));
    Audit(ctx, tx, identity::kActor, "device.hostname_changed", device.id,
          identity::changedDetail{stored, std::string(hostname)});
  }
  auto others = KORVEL_TRY(db::DevicesWithHostname(
      ctx, tx, {.org_id = tx.Org(), .id = device.id, .column3 = std::string(hostname)}));
  for (const db::DevicesWithHostnameRow& o : others) {
    Logf("identity: org {} device {} ({}): hostname {} is also reported by {} ({})", tx.OrgID,
         device.id, device.name, Quote(hostname), o.id, o.name);
    Audit(ctx, tx, identity::kActor, "device.hostname_duplicate", device.id,
          identity::duplicateDetail{std::string(hostname), o.id});
  }
  return Ok();
}

Status NoteBlockedCert(const Context& ctx, store::Tx& tx, std::string_view reported_fp,
                       const std::function<std::string(std::string_view pem)>& fp_of, Time now,
                       const db::Device& device) {
  if (reported_fp.empty()) return Ok();
  auto certs =
      KORVEL_TRY(db::ListSupersededCerts(ctx, tx, {.org_id = tx.Org(), .device_id = device.id}));
  // Points into certs, which has to outlive it.
  const db::SupersededCertRow* hit = nullptr;
  for (const db::SupersededCertRow& cert : certs) {
    // The reported value is matched against the fingerprint computed from the PEM, while the
    // blocklist below is looked up by the row's own fp; the two need not be equal.
    if (fp_of(cert.pem) == reported_fp) {
      hit = &cert;
      break;
    }
  }
  if (!hit) return Ok();
  auto reason = db::BlocklistReason(ctx, tx, {.org_id = tx.Org(), .fp = hit->fp});
  if (!reason) return Is(reason.error(), store::kErrNoRows) ? Ok() : Fail(reason.error());
  // A certificate blocklisted for another reason, such as "revoked", is not this signal and isn't
  // counted.
  if (*reason != "tags-removed") return Ok();
  Time hour = IdentityHour(now);
  int32_t n = KORVEL_TRY(db::CountIdentityBlockedCert(
      ctx, tx, {.org_id = tx.Org(), .device_id = device.id, .hour = hour}));
  Logf(
      "identity: org {} device {} ({}): check-in reports cert {}, blocklisted when a tag came off "
      "({} this hour)",
      tx.OrgID, device.id, device.name, reported_fp.substr(0, 12), n);
  if (n == 1)
    Audit(ctx, tx, identity::kActor, "device.identity_blocked_cert", device.id,
          identity::blockedDetail{FormatRFC3339(hour), std::string(reported_fp)});
  return Ok();
}

}  // namespace korvel::core
