/*
 * Settles which zone name a member, rule or default setting may be written with, inside the
 * caller's transaction. A name is taken from the request or decoded from a setting by zoneSetting,
 * then looked up in the transaction's org. What the caller got wrong comes back as a refusal,
 * while other store errors pass through unchanged. memberZone goes on to check and lock the
 * profiles the member carries.
 */
#include "core/netpolicy/zones.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "base/gotext.h"
#include "base/json.h"
#include "core/org/settings.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/zones.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

std::string zoneSetting(const std::string* value) {
  std::string name;
  if (!value || !json::Unmarshal(*value, &name)) return "";
  return name;
}

Result<std::string> memberZone(const Context& ctx, store::Tx& tx, std::string_view zone,
                               const std::vector<std::string>& profiles,
                               std::string_view setting_key) {
  std::string name(zone);
  if (name.empty()) {
    SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
    auto v = settings.find(setting_key);
    name = zoneSetting(v == settings.end() ? nullptr : &v->second);
    if (name.empty()) return Fail(Refusef("name a zone: the org has no {} setting", setting_key));
  }
  // Tested after the setting is resolved, so a default that names tech is refused just as a
  // request is.
  if (name == "tech")
    return Fail(Refusef("zone {} is the tech tunnel's, never a member's", Quote(name)));
  auto row = db::GetNetZone(ctx, tx, db::OrgAndName{tx.Org(), name});
  if (!row) {
    // A missing row alone is the caller's mistake; a failed read must not be reported as a zone
    // that doesn't exist.
    if (Is(row.error(), store::kErrNoRows))
      return Fail(Refusef("the org has no zone {}", Quote(name)));
    return Fail(row.error());
  }
  if (profiles.empty()) return name;
  if (!row->takes_profiles)
    return Fail(Refusef(
        "zone {} takes no profile ports: clear the profiles or choose a zone that takes them",
        Quote(name)));
  auto seen = KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(tx.OrgID)));
  for (const std::string& p : profiles)
    if (std::ranges::none_of(seen, [&](const db::ListProfilesRow& r) { return r.name == p; }))
      return Fail(Refusef("no port profile {} (the org's own or the shipped catalog)", Quote(p)));
  // Locked last, once all the names are known; a removal of an own profile then waits until the
  // member's transaction ends.
  KORVEL_TRY(db::LockProfilesForShare(ctx, tx, db::LockNamesParams{tx.OrgID, profiles}));
  return name;
}

Status ruleZone(const Context& ctx, store::Tx& tx, std::string_view zone) {
  if (zone.empty()) return Ok();
  auto row = db::GetNetZone(ctx, tx, db::OrgAndName{tx.Org(), std::string(zone)});
  if (row) return Ok();
  if (Is(row.error(), store::kErrNoRows))
    return Fail(Refusef("the org has no zone {}", Quote(zone)));
  return Fail(row.error());
}

Status validZoneName(std::string_view name) {
  // One letter plus up to 30 more characters gives the limit of 31.
  static const std::regex kName("^[a-z][a-z0-9-]{0,30}$");
  if (name != "tech" && name != "default" && std::regex_match(name.begin(), name.end(), kName))
    return Ok();
  return Fail(Refusef(
      "zone name {}: lower-case letters, digits and -, starting with a letter, at most 31; not "
      "tech or default",
      Quote(name)));
}

Result<std::string> checkDefaultZone(const Context& ctx, store::Tx& tx, std::string_view value) {
  std::string v(value);
  std::string name = zoneSetting(&v);
  if (name.empty()) return Fail(Refusef("a default zone is a zone's name, as a JSON string"));
  auto row = db::GetNetZone(ctx, tx, db::OrgAndName{tx.Org(), name});
  if (!row) {
    if (Is(row.error(), store::kErrNoRows))
      return Fail(Refusef("the org has no zone {}", Quote(name)));
    return Fail(row.error());
  }
  // Encoded from the decoded name, so spacing or escapes in the caller's JSON aren't stored.
  return json::Marshal(name);
}

}  // namespace korvel::core
