#include "core/access/outsidelocalswitch.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/identity/outsidelocal.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "settings/registry.h"
#include "store/db/homeapproval.h"
#include "store/db/orgs.h"
#include "store/db/settings.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace outsidelocalswitch {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr auto kSwitchLife = std::chrono::hours(48);
constexpr std::string_view kExpiryActor = "system:outside-local-48h";
constexpr std::string_view kSwitchKey = "outside_local_approval";
constexpr std::string_view kUntilKey = "outside_local_until";

struct endedDetail {
  std::string user;
  std::string home_org;
  std::string why = "outside_local_approval is off";
};
BOOST_DESCRIBE_STRUCT(endedDetail, (), (user, home_org, why))

struct endedTechDetail {
  std::string user;
  std::string home_org;
  std::string why = "outside_local_approval is off";
  int64_t certs = 0;
};
BOOST_DESCRIBE_STRUCT(endedTechDetail, (), (user, home_org, why, certs))

// Stores when the switch turns itself off: now + 48 h, RFC 3339 in whole
// seconds, UTC, as a JSON string.
Status storeUntil(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org) {
  Time until = Clock(c) + std::chrono::duration_cast<Time::duration>(kSwitchLife);
  return db::SetOrgSetting(ctx, tx,
                           {.org_id = org,
                            .key = std::string(kUntilKey),
                            .value = {json::Marshal(FormatRFC3339(until))}});
}

// outside_local_until of the effective settings: absent, readable (and its
// time), or unreadable.
struct untilValue {
  bool present = false;
  std::optional<Time> at;
};
untilValue readUntil(const SettingsMap& m) {
  auto it = m.find(std::string(kUntilKey));
  if (it == m.end()) return {};
  Result<boost::json::value> v = json::Parse(it->second);
  if (!v || !v->is_string()) return {.present = true};
  Result<Time> t = ParseRFC3339(std::string_view(v->as_string()));
  return {.present = true, .at = t ? std::optional<Time>(*t) : std::nullopt};
}

// The switch's value as the registry shows it.
std::string shown(const SettingsMap& m) {
  const settings::Setting& row = settings::Lookup(kSwitchKey).first;
  auto it = m.find(std::string(kSwitchKey));
  return it == m.end() ? row.Show("", false) : row.Show(it->second, true);
}

// Whether the step would write nothing for settings m: the switch on with
// its end ahead, or off with no standing local approval left.
Result<bool> quiet(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                   const SettingsMap& m) {
  if (OutsideLocalLifetime(m)) {
    untilValue until = readUntil(m);
    return until.at && Clock(c) < *until.at;
  }
  if (!KORVEL_TRY(db::ListStandingLocalAdmin(ctx, tx, org)).empty()) return false;
  return KORVEL_TRY(db::ListStandingLocalTech(ctx, tx, org)).empty();
}

}  // namespace outsidelocalswitch

Result<int64_t> endLocalApprovals(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                  std::string_view actor) {
  using namespace outsidelocalswitch;
  // Everything is gathered before anything changes.
  std::vector<db::LocalApprovalRow> admins = KORVEL_TRY(db::ListStandingLocalAdmin(ctx, tx, org));
  std::vector<db::LocalApprovalRow> techs = KORVEL_TRY(db::ListStandingLocalTech(ctx, tx, org));
  for (const db::LocalApprovalRow& r : admins) {
    KORVEL_TRY(retireLocal(ctx, tx, org, KORVEL_TRY(ids::Known<KeyID>("key id", r.kid)),
                           KORVEL_TRY(ids::Known<PersonID>("person id", r.user_id)),
                           HomeAskKind::kAdmin));
    Audit(ctx, tx, actor, "admin-device.outside.local-ended", r.kid,
          endedDetail{.user = r.user_id, .home_org = r.outside_home.value_or("")});
  }
  // The kids and people are its rows'.
  for (const db::LocalApprovalRow& r : techs) {
    const KeyID kid = KORVEL_TRY(ids::Known<KeyID>("key id", r.kid));
    const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", r.user_id));
    KORVEL_TRY(retireLocal(ctx, tx, org, kid, user, HomeAskKind::kTech));
    int64_t certs =
        KORVEL_TRY(revokeLiveTechMints(c, ctx, tx, org, kid, user, "outside-local-off"));
    Audit(ctx, tx, actor, "tech.device.outside.local-ended", r.kid,
          endedTechDetail{
              .user = r.user_id, .home_org = r.outside_home.value_or(""), .certs = certs});
  }
  return static_cast<int64_t>(admins.size() + techs.size());
}

Status outsideLocalSwitched(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view from, std::string_view to, std::string_view actor) {
  using namespace outsidelocalswitch;
  if (from == "off" && to != "off") return storeUntil(c, ctx, tx, org);
  if (from != "off" && to == "off") {
    KORVEL_TRY(db::DeleteOrgSetting(ctx, tx, {.org_id = org, .key = std::string(kUntilKey)}));
    KORVEL_TRY(endLocalApprovals(c, ctx, tx, org, actor));
  }
  // A new lifetime keeps the stored end: it never extends the 48 hours.
  return Ok();
}

Status OutsideLocalExpire(Core& c, const Context& ctx, const OrgID& org) {
  using namespace outsidelocalswitch;
  std::string notice;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    notice.clear();
    // Nearly every run finds nothing to do; such a pass writes nothing, so
    // it needs no lock. A pass that may write takes the lock and reads again.
    SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
    if (KORVEL_TRY(quiet(c, ctx, tx, org, m))) return Ok();
    KORVEL_TRY(lockSettings(ctx, tx, org));
    m = KORVEL_TRY(Settings(ctx, tx));
    if (!OutsideLocalLifetime(m)) {
      int64_t n = KORVEL_TRY(endLocalApprovals(c, ctx, tx, org, kExpiryActor));
      if (n > 0)
        notice = fmt::format(
            "outside_local_approval is off: {} local approvals of outside people's devices ended",
            n);
      return Ok();
    }
    untilValue until = readUntil(m);
    if (!until.present) return storeUntil(c, ctx, tx, org);
    if (until.at && Clock(c) < *until.at) return Ok();
    // Past its 48 hours, or unreadable (which already reads as off).
    std::string from = shown(m);
    const std::string off = json::Marshal(std::string("off"));
    KORVEL_TRY(db::SetOrgSetting(ctx, tx,
                                 {.org_id = org, .key = std::string(kSwitchKey), .value = {off}}));
    KORVEL_TRY(outsideLocalSwitched(c, ctx, tx, org, from, "off", kExpiryActor));
    KORVEL_TRY(Bump(ctx, tx));
    AuditJSON(ctx, tx, kExpiryActor, "org.set", kSwitchKey, off);
    notice = fmt::format(
        "outside_local_approval turned itself off ({} after it was turned on): every local "
        "approval of an outside person's device in this org ended; an Owner turns it on again",
        FormatDuration(kSwitchLife));
    return Ok();
  }));
  if (!notice.empty() && !store::IsDryRun(ctx))
    c.Integrations->Notify(ctx, org, "security-setting-change", notice);
  return Ok();
}

}  // namespace korvel::core
