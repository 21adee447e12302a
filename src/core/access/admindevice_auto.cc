/*
 * Shows, changes and applies an org's admin_device_approval mode. At an SSO sign-in,
 * adminDeviceAutoRule picks the rule that allows automatic approval, and autoApproveAdminDevice
 * then approves the device under that rule id in the caller's transaction. Both use an empty
 * string to mean that nothing is approved automatically, which is not an error. The settings
 * functions prepare values for display, so their results are not the stored ones.
 */
#include "core/access/admindevice_auto.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "auth/oidc.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "core/identity/people.h"
#include "core/identity/write_window.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct AutoApproveDetail {
  std::string user;
  std::string rule;
  std::string mode;
  std::string issuer;
  std::vector<std::string> amr;
  std::string os;
  std::string ip;
  // The approval below leaves this at its default, so its audit record says "admins".
  std::string notified = "admins";
};
BOOST_DESCRIBE_STRUCT(AutoApproveDetail, (), (user, rule, mode, issuer, amr, os, ip, notified))

struct ModeDetail {
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(ModeDetail, (), (from, to))

constexpr std::string_view kModeKey = "admin_device_approval";

// The rank of a mode is its index in kAdminDeviceModes, so the order of that list decides what
// counts as raising. A mode not in the list ranks above all listed ones, because find then returns
// the end.
int position(std::string_view mode) {
  return static_cast<int>(std::ranges::find(kAdminDeviceModes, mode) - kAdminDeviceModes.begin());
}

// A window setting as it takes effect, over the registry's values.
std::string window(const SettingsMap& m, std::string_view key, std::string_view def) {
  const settings::Setting& row = settings::Lookup(key).first;
  // These views borrow from row.Values, so they must not outlive this call; the result is a string
  // of its own.
  std::vector<std::string_view> allowed(row.Values.begin(), row.Values.end());
  return windowSetting(m, key, def, allowed);
}

}  // namespace

// Replaces stored values with those in effect, for showing only. A capped lifetime becomes a
// phrase instead of a duration, so the map must not be stored or parsed as settings again. No map
// in gives no map out.
std::optional<SettingsMap> EffectiveSettings(std::optional<SettingsMap> m) {
  if (!m) return m;
  // The tech lifetimes the platform never lets a mint exceed.
  constexpr Duration kFloor = std::chrono::hours(10);
  // All three values are worked out before any is written back, so each is derived from the map as
  // it came in.
  std::string mode = adminDeviceModeOf(*m);
  std::string ww = window(*m, "write_window", "3h");
  std::string wb = window(*m, "write_window_browser", "same");
  (*m)[std::string(kModeKey)] = json::Marshal(mode);
  (*m)["write_window"] = json::Marshal(ww);
  (*m)["write_window_browser"] = json::Marshal(wb);
  for (std::string_view key : {"tech_selfserve_lifetime", "tech_lifetime_max"}) {
    // A missing lifetime reads as zero and is skipped, as is exactly 10h. A stored "12h" goes on
    // and is shown as "10h (stored 12h; capped by the platform floor)".
    if (SettingDuration(*m, key, Duration{0}) <= kFloor) continue;
    // Longer than the floor: the value parsed as a JSON string.
    std::string stored(json::Parse(m->at(std::string(key)))->as_string());
    (*m)[std::string(key)] =
        json::Marshal(fmt::format("{} (stored {}; capped by the platform floor)", "10h", stored));
  }
  return m;
}

Result<SettingsMap> ShownSettings(Core& c, const Context& ctx, const OrgID& org_id) {
  std::optional<SettingsMap> shown;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    SettingsMap raw = KORVEL_TRY(RawSettings(ctx, tx));
    SettingsMap m = settings::Overlay(raw);
    // Puts the org's own stored lifetimes back over the overlay's, so EffectiveSettings measures
    // and quotes what was really stored. A key the org never set keeps the overlay's value.
    for (std::string_view key : {"tech_selfserve_lifetime", "tech_lifetime_max"})
      if (auto it = raw.find(key); it != raw.end()) m[it->first] = it->second;
    shown = EffectiveSettings(std::move(m));
    return Ok();
  }));
  return shown.value_or(SettingsMap{});
}

Result<ModeChange> SetAdminDeviceApproval(Core& c, const Context& ctx, const OrgID& org,
                                          std::string_view value, bool is_owner,
                                          std::string_view actor, std::string_view version) {
  // Parsed before the transaction opens, so a bad value is refused without taking the settings
  // lock.
  Result<std::string> to = settings::Lookup(kModeKey).first.Parse(value);
  if (!to) return Fail(Refusef("{} is {}", kModeKey, to.error().text()));
  ModeChange change{.to = *to};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The lock comes first so that the version check and the mode read below see a state no other
    // holder of the lock can change. Read before the lock, change.from could be stale, and a raise
    // could pass as a lowering.
    KORVEL_TRY(lockSettings(ctx, tx, org));
    KORVEL_TRY(versionCAS(ctx, tx, version));
    change.from = KORVEL_TRY(adminDeviceMode(ctx, tx));
    // Setting the same mode again is not a raise: the positions are equal, so an Admin may do it,
    // and it is still written and audited.
    if (position(change.to) > position(change.from) && !is_owner)
      return Fail(Refusef("only an Owner raises {} (from {} to {}); any Admin may lower it",
                          kModeKey, change.from, change.to));
    KORVEL_TRY(db::SetOrgSetting(
        ctx, tx,
        {.org_id = org, .key = std::string(kModeKey), .value = {json::Marshal(change.to)}}));
    Audit(ctx, tx, actor, "org.set", kModeKey, ModeDetail{.from = change.from, .to = change.to});
    return Ok();
  }));
  return change;
}

std::string adminDeviceAutoRule(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view mode, const auth::OIDCClaims* claims,
                                const KeyID& kid) {
  if (!claims || mode == kAdminDeviceManual) return "";
  std::optional<std::string> kind;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    kind = KORVEL_TRY(db::GetIdentityKey(ctx, tx, kid)).kind;
    return Ok();
  });
  // A failed lookup, a missing key and an unknown kind all end in no rule, so an error here never
  // leads to an approval.
  if (!st || !kind || kind->empty()) return "";
  // Only kAdminDeviceAuto accepts a key used from a browser; the other modes that get this far
  // need one that isn't.
  if (mode != kAdminDeviceAuto && FromBrowser(c, {.KeyKind = *kind, .Origin = RequestOrigin(ctx)}))
    return "";
  // The first fitting rule in the claims' order wins, and its id ends up in approved_by and the
  // audit record. A rule with no home_org fits any org; one with a home_org fits only that org.
  for (const auth::Rule& r : claims->Rules) {
    if (!r.home_org.empty() && r.home_org != org.Text()) continue;
    if (r.auto_approve_devices) return r.id;
  }
  return "";
}

Result<std::string> autoApproveAdminDevice(Core& c, const Context& ctx, store::Tx& tx,
                                           const KeyID& kid, const PersonID& user_id,
                                           const auth::OIDCClaims& claims, std::string_view rule_id,
                                           std::string_view mode) {
  // The row count tells whether the update took effect. Rule "r1" is recorded as approver
  // "oidc-auto:r1", which sets it apart from a person's "user:" form.
  int64_t n =
      KORVEL_TRY(db::ApproveJoinAdminDevice(ctx, tx,
                                            {.org_id = tx.Org(),
                                             .kid = std::string(kid),
                                             .approved_by = fmt::format("oidc-auto:{}", rule_id),
                                             .user_id = std::string(user_id)}));
  // An Admin's decision, or another person's key: left as it is.
  if (n != 1) return std::string();
  const OrgID& org = tx.Org();
  // Read after the update, in the same transaction, to get the name, system and address for the
  // audit record and the notice.
  db::AdminDevice d = KORVEL_TRY(db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = kid}));
  Audit(ctx, tx, "system:oidc-auto", "admin-device.auto-approve", kid,
        AutoApproveDetail{.user = std::string(user_id),
                          .rule = std::string(rule_id),
                          .mode = std::string(mode),
                          .issuer = claims.Issuer,
                          .amr = claims.AMR,
                          .os = d.os,
                          .ip = d.ip});
  // Nothing is sent from here: the caller gets the text while its transaction is still open and
  // could yet be rolled back.
  return fmt::format(
      "admin device {} of {} ({}, {}, from {}) was approved by its SSO sign-in through rule {} "
      "({} = {}); revoke it with `korvel admin-device revoke --kid {}`",
      kid, personLabel(c, ctx, user_id), Quote(d.name), d.os, d.ip, rule_id,
      "admin_device_approval", mode, kid);
}

}  // namespace korvel::core
