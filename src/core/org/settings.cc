/*
 * Checks, stores, resets and reads back an org's settings, each kept as JSON text. A static table
 * says which keys org set takes and what shape a value must have, while the settings registry
 * supplies display texts, ceilings and the looser-than comparison. A set goes from
 * PreCheckOrgSetting, which opens no transaction, through openSettingChange, which takes the org
 * row lock, to the write and closeSettingChange. A reset locks, compares, deletes and audits in
 * one transaction. The readers work on a SettingsMap, either raw from the rows or overlaid with
 * the posture, and parse the text at each call.
 */
#include "core/org/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "core/ports/edge_plane.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/tls.h"
#include "settings/registry.h"
#include "store/db/access.h"
#include "store/db/orgs.h"
#include "store/db/settings.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;

// The platform's ceiling on a tech certificate's lifetime.
constexpr Duration kTechLifetimeCeiling = std::chrono::hours(10);

// The shape CheckValue demands of the parsed JSON. kSpecial passes everything there, even a text
// that isn't JSON, so keys marked with it rely on checks made elsewhere.
enum class Check {
  kBool,
  kDuration,
  kTechLifetime,
  kCount,
  kFraction,
  kNameList,
  kOneOf,
  kSpecial
};

// The texts are views onto the string literals of CoreTable. The owner flag is only reported, by
// OwnerOnlySetting; PreCheckOrgSetting doesn't look at it.
struct CoreSetting {
  std::string_view key;
  bool owner = false;
  Check check = Check::kSpecial;
  std::vector<std::string_view> options;  // kOneOf
};

// The settings org set takes, each with its value check.
const std::vector<CoreSetting>& CoreTable() {
  // Built at first use and constant afterwards, so the pointers FindCore hands out stay valid. The
  // order of a row's options is the order its refusal lists them in.
  static const std::vector<CoreSetting> t = {
      {"require_sso", true, Check::kBool},
      {"discoverable", true, Check::kBool},
      {"linux_token_store", false, Check::kOneOf, {"none", "secret_service"}},
      {"dormant_after", false, Check::kDuration},
      {"drift_alarm_after", false, Check::kDuration},
      {"reaper_forget_after", false, Check::kDuration},
      {"partner_ttl", false, Check::kDuration},
      {"oidc_max_auth_age", false, Check::kDuration},
      {"tech_selfserve_lifetime", false, Check::kTechLifetime},
      {"tech_lifetime_max", false, Check::kTechLifetime},
      {"checkin_interval_s", false, Check::kCount},
      {"checkin_jitter_s", false, Check::kCount},
      {"tech_mints_per_24h", false, Check::kCount},
      {"event_alarm_devices", false, Check::kCount},
      {"identity_replay_alarm", false, Check::kCount},
      {"identity_checkin_alarm", false, Check::kCount},
      {"renew_fraction", false, Check::kFraction},
      {"tech_mintable", false, Check::kNameList},
      {"reaper", false, Check::kOneOf, {"on", "paused"}},
      {"tech_device_approval", false, Check::kOneOf, {"manual", "oidc-auto"}},
      {"tech_names", false, Check::kOneOf, {"off", "on"}},
      {"admin_device_approval",
       false,
       Check::kOneOf,
       {"manual", "oidc-auto-computers", "oidc-auto"}},
      {"join_require_tpm", false, Check::kBool},
      {"browser_access", false, Check::kOneOf, {"off", "view", "admin", "full"}},
      {"warp", false, Check::kOneOf, {"allow", "refuse"}},
      {"write_window", false, Check::kOneOf, {"0", "15m", "1h", "3h", "8h", "12h"}},
      {"write_window_browser", false, Check::kOneOf, {"0", "15m", "same"}},
      {"session_length", false, Check::kOneOf, {"4h", "8h", "12h", "16h"}},
      {"home_approval_ttl", false, Check::kOneOf, {"2m", "5m", "10m", "15m", "30m", "60m"}},
      {"outside_local_approval",
       false,
       Check::kOneOf,
       {"off", "1h", "4h", "12h", "24h", "72h", "168h"}},
      {"window_device_resume", false, Check::kOneOf, {"ask", "ride"}},
      {"outside_tech_link", false, Check::kOneOf, {"tpm", "any"}},
      {"api_key_creator_left", false, Check::kOneOf, {"suspend", "keep"}},
      {"request_filing", false, Check::kOneOf, {"off", "on"}},
      {"request_open_cap", false, Check::kCount},
      {"request_ttl", false, Check::kDuration},
      {"tls_reload_units", false, Check::kSpecial},
      {"site_node_image", false, Check::kSpecial},
      {"default_zone", false, Check::kSpecial},
      {"default_nat_zone", false, Check::kSpecial},
  };
  return t;
}

const CoreSetting* FindCore(std::string_view key) {
  for (const CoreSetting& s : CoreTable())
    if (s.key == key) return &s;
  return nullptr;
}

// The text of a duration in the tech-lifetime refusal: "10h" for whole hours.
std::string LifetimeText(Duration d) {
  // The ceiling of 10 hours divides evenly and gives "10h"; 90 minutes leaves a remainder and goes
  // to FormatDuration, as do zero and negative durations.
  if (d.count() > 0 && d % std::chrono::hours(1) == Duration::zero())
    return fmt::format("{}h", std::chrono::duration_cast<std::chrono::hours>(d).count());
  return FormatDuration(d);
}

// The value check; an empty text means the value passes.
std::string CheckValue(const CoreSetting& s, const boost::json::value& v) {
  switch (s.check) {
    case Check::kBool:
      return v.is_bool() ? "" : "true or false";
    case Check::kDuration:
    // Both kinds share the parse and the sign check; only the tech lifetime goes on to the
    // ceiling.
    case Check::kTechLifetime: {
      if (!v.is_string()) return "a duration in quotes, e.g. \"720h\"";
      Result<Duration> d = ParseDuration(std::string_view(v.as_string()));
      if (!d || d->count() <= 0) return "a positive duration, e.g. \"720h\"";
      // The comparison is strict: exactly "10h" passes and "10h1m" is refused.
      if (s.check == Check::kTechLifetime && *d > kTechLifetimeCeiling)
        return fmt::format(
            "at most {}, the platform's ceiling on a tech certificate (decision 185); a mint "
            "asking for more is refused, not shortened",
            LifetimeText(kTechLifetimeCeiling));
      return "";
    }
    case Check::kCount:
      // JSON integers may arrive signed or unsigned, so both are accepted. A number with a
      // fraction, such as 12.5, is neither and is refused.
      if (v.is_uint64() || (v.is_int64() && v.as_int64() >= 0)) return "";
      return "a whole number, 0 or more";
    case Check::kFraction: {
      if (!v.is_number()) return "a number between 0 and 1";
      double f = v.to_number<double>();
      // Both ends are excluded: 0.5 passes, 0 and 1 don't.
      return f > 0 && f < 1 ? "" : "a number between 0 and 1";
    }
    case Check::kNameList: {
      // Null passes like an empty list. PreCheckOrgSetting must therefore not hand over null for a
      // text that failed to parse.
      if (v.is_null()) return "";
      if (!v.is_array()) return "a JSON list of group names";
      for (const boost::json::value& e : v.as_array())
        if (!e.is_string() || e.as_string().empty()) return "a JSON list of group names";
      return "";
    }
    case Check::kOneOf: {
      // The match is exact and needs a JSON text: for write_window "0" in quotes passes, the bare
      // number 0 doesn't. A wrong type ends in the same refusal as an unknown word.
      if (v.is_string())
        for (std::string_view o : s.options)
          if (v.as_string() == o) return "";
      std::string joined;
      for (std::string_view o : s.options) joined += (joined.empty() ? "" : ", ") + std::string(o);
      return "one of " + joined;
    }
    case Check::kSpecial:
      return "";
  }
  return "";
}

// The flag given to Show tells whether the map holds a value. With an overlaid map the result is
// the effective value's text, not just what the org stored itself.
std::string ShowOf(const settings::Setting& row, const SettingsMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? row.Show("", false) : row.Show(it->second, true);
}

bool OnlyOwnerLoosens(const settings::Setting& row) { return row.Loosen == "owner"; }

Error LooserRefusal(std::string_view key, std::string_view from, std::string_view to) {
  return Refusef("only an Owner loosens {} (from {} to {}); any Admin may tighten it", key, from,
                 to);
}

}  // namespace

// Runs from the cheapest refusal to the dearest: keys that have their own command, unknown keys,
// the value's shape, per-key rules, then the registry's version rule, parse and ceiling. The
// caller must store the returned text, not the one it passed in, since a value may be rewritten on
// the way.
Result<std::string> PreCheckOrgSetting(const Context& ctx, Core& c, std::string_view key,
                                       std::string_view value, std::string_view version) {
  if (key == "grant_intake")
    return Fail(Refusef("grant_intake is set with `korvel grant intake set --mode` (Owner)"));
  // These keys stand in CoreTable and would pass the lookup below, so they have to be turned away
  // before it. OrgSetTakes still answers true for them.
  if (key == "browser_access" || key == "warp" || key == "admin_device_approval")
    return Fail(Refusef("{} is set with org set, which keeps its lower/raise rule", key));
  if (key == "write_window" || key == "write_window_browser")
    return Fail(Refusef("{} is set with org set --from, which keeps its tighten/loosen rule", key));
  const CoreSetting* s = FindCore(key);
  if (!s) return Fail(Refusef("{} isn't an org setting org set takes", Quote(key)));

  Result<boost::json::value> parsed = json::Parse(value);
  boost::json::value v = parsed ? std::move(*parsed) : boost::json::value();
  // An empty object fails each typed check. The null that v holds after a failed parse would
  // instead pass kNameList, and a broken text for tech_mintable would be accepted.
  if (!parsed && s->check != Check::kSpecial)
    // A value that isn't JSON at all fails the key's check as any wrong shape does.
    v = boost::json::value(boost::json::object());
  if (std::string why = CheckValue(*s, v); !why.empty()) return Fail(Refusef("{} is {}", key, why));
  std::string out(value);

  if (key == "site_node_image") {
    auto digest = [](std::string_view d) {
      // "sha256:" is 7 characters and the hex part 64, hence 71. The size is tested first, so
      // substr(7) is never taken past the end.
      return d.size() == 71 && d.starts_with("sha256:") && IsLowerHex(d.substr(7));
    };
    // The key is kSpecial, so v may be null here after a failed parse; the type is tested before
    // as_string is called.
    if (!parsed || !v.is_string() || !digest(std::string_view(v.as_string())))
      return Fail(Refusef("site_node_image is the site node image's digest, \"sha256:<64 hex>\""));
    KORVEL_TRY(c.Edge->CheckSiteNodePin(ctx, std::string_view(v.as_string())));
  }
  // Stores one spelling of the value. The kBool check above has already passed, so as_bool can't
  // meet another type.
  if (key == "join_require_tpm") out = v.as_bool() ? "true" : "false";
  if (key == "tls_reload_units") {
    std::vector<std::string> units;
    // Any failure, whether of the parse, the outer type or a single element, ends in the one
    // refusal below; CheckReloadUnits only sees a complete list of texts.
    bool list = parsed && v.is_array();
    if (list)
      for (const boost::json::value& e : v.as_array()) {
        if (!e.is_string()) {
          list = false;
          break;
        }
        units.emplace_back(e.as_string());
      }
    if (!list) return Fail(Refusef("tls_reload_units is a JSON list of <name>.service"));
    if (Status ok = protocol::CheckReloadUnits(units); !ok)
      return Fail(Refusef("{}", ok.error().text()));
  }

  auto [row, found] = settings::Lookup(key);
  // Only the presence of a version is checked here. Whether it still matches is decided by
  // versionCAS, under the row lock.
  if (found && !row.WindowClass.empty() && version.empty())
    return Fail(Refusef(
        "{} is a window class (decision 576): send the posture version you read (posture show) "
        "with --version, so a change never lands on a value you didn't see",
        key));
  if (found && row.Kind != settings::SettingKind::kCustom) {
    // Parses out rather than value, so the registry judges the text that will be stored.
    Result<std::string> text = row.Parse(out);
    if (!text) return Fail(Refusef("{} is {}", key, text.error().text()));
    if (row.PastCeiling(*text))
      return Fail(Refusef("{} is at most {} (decision 573(6)); more is refused, not shortened", key,
                          row.Ceiling));
  }
  return out;
}

// Takes the org from the transaction, so it must run inside one opened for that org. An org
// without rows gives an empty map.
Result<SettingsMap> RawSettings(const Context& ctx, store::Tx& tx) {
  auto rows = KORVEL_TRY(db::ListOrgSettings(ctx, tx, tx.OrgText()));
  SettingsMap m;
  for (db::ListOrgSettingsRow& r : rows) m[r.key] = std::move(r.value.text);
  return m;
}

// For deciding what applies to the org. Versions and the org's own values need RawSettings,
// because the overlay hides which keys are stored.
Result<SettingsMap> Settings(const Context& ctx, store::Tx& tx) {
  auto raw = KORVEL_TRY(RawSettings(ctx, tx));
  return settings::Overlay(raw);
}

// The map holds JSON text, quotes included, so the value is parsed twice: "\"90m\"" becomes the
// text 90m and then 90 minutes, while a bare 12 is no JSON text and gives the fallback.
Duration SettingDuration(const SettingsMap& m, std::string_view key, Duration fallback) {
  auto it = m.find(key);
  if (it == m.end()) return fallback;
  Result<boost::json::value> v = json::Parse(it->second);
  if (!v || !v->is_string()) return fallback;
  Result<Duration> d = ParseDuration(std::string_view(v->as_string()));
  return d ? *d : fallback;
}

// A stored 0, which the kCount check lets through, reads as the fallback here.
int64_t SettingInt(const SettingsMap& m, std::string_view key, int64_t fallback) {
  auto it = m.find(key);
  if (it == m.end()) return fallback;
  Result<boost::json::value> v = json::Parse(it->second);
  if (!v) return fallback;
  if (v->is_int64() && v->as_int64() > 0) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_uint64());
  return fallback;
}

bool Discoverable(const SettingsMap& m, int64_t orgs) {
  // Decided before the map is looked at, so even a stored false doesn't hide a sole org.
  if (orgs == 1) return true;
  auto it = m.find("discoverable");
  if (it == m.end()) return false;
  Result<boost::json::value> v = json::Parse(it->second);
  return v && v->is_bool() && v->as_bool();
}

// The count comes from ListOrgs, which includes deleted orgs: one live and one deleted org make
// two, and the setting decides. It is taken before the transaction opens, so count and settings
// are separate reads.
Result<bool> OrgDiscoverable(Core& c, const Context& ctx, const OrgID& org) {
  auto orgs = KORVEL_TRY(ListOrgs(c, ctx));
  SettingsMap m;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto s = KORVEL_TRY(Settings(ctx, tx));
    m = std::move(s);
    return Ok();
  }));
  return Discoverable(m, static_cast<int64_t>(orgs.size()));
}

int BrowserLevel(std::string_view level) {
  // The transparent comparator std::less<> lets find take the string_view without building a
  // string.
  static const std::map<std::string, int, std::less<>> levels = {
      {"off", 0}, {"view", 1}, {"admin", 2}, {"full", 3}};
  auto it = levels.find(level);
  return it == levels.end() ? 0 : it->second;
}

bool OrgSetTakes(std::string_view key) { return FindCore(key) != nullptr; }

bool OwnerOnlySetting(std::string_view key) {
  const CoreSetting* s = FindCore(key);
  return s && s->owner;
}

// Values are JSON texts, so durations and words carry inner quotes while numbers and lists don't.
const std::vector<std::pair<std::string, std::string>>& CreationSettings() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"checkin_interval_s", "900"},    {"checkin_jitter_s", "90"}, {"dormant_after", "\"1440h\""},
      {"renew_fraction", "0.5"},        {"partner_ttl", "\"24h\""}, {"reaper", "\"on\""},
      {"tech_lifetime_max", "\"10h\""}, {"tech_mintable", "[]"},
  };
  return s;
}

// Writers that take this lock wait for each other. It must come before the settings are read;
// otherwise another writer could commit between the read and the write.
Status lockSettings(const Context& ctx, store::Tx& tx, const OrgID& org) {
  KORVEL_TRY(db::LockOrgSettings(ctx, tx, std::string(org)));
  return Ok();
}

// The version is computed from the raw stored settings, not the overlaid ones. The answer holds
// until the write only if the caller already has the row lock.
Status versionCAS(const Context& ctx, store::Tx& tx, std::string_view version) {
  if (version.empty()) return Ok();
  auto stored = KORVEL_TRY(RawSettings(ctx, tx));
  if (settings::Version(stored) != version)
    return Fail(Refusef(
        "the org's security settings changed since you read them: read them again (posture show)"));
  return Ok();
}

Status LockSecuritySettings(const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view version) {
  KORVEL_TRY(lockSettings(ctx, tx, org));
  return versionCAS(ctx, tx, version);
}

// Call it before writeOrgSetting in the same transaction: the lock has to cover the write, and the
// old text has to be read while the old value is still there.
Result<std::string> openSettingChange(const Context& ctx, store::Tx& tx, const OrgID& org,
                                      std::string_view key, std::string_view value,
                                      std::string_view version, bool is_owner) {
  auto [row, found] = settings::Lookup(key);
  KORVEL_TRY(lockSettings(ctx, tx, org));
  KORVEL_TRY(versionCAS(ctx, tx, version));
  auto stored = KORVEL_TRY(RawSettings(ctx, tx));
  // Overlaid first, so for a key the org never stored, loosening is measured against what its
  // posture gives.
  std::string old_text = ShowOf(row, settings::Overlay(stored), key);
  if (found && row.Group == "security" && OnlyOwnerLoosens(row) && !is_owner) {
    // Looser compares display texts, so the new value is turned into one first. A change that
    // isn't looser passes for anyone.
    std::string to = row.Show(value, true);
    if (row.Looser(to, old_text)) return Fail(LooserRefusal(key, old_text, to));
  }
  return old_text;
}

Result<std::string> checkRequireSSO(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    std::string_view value) {
  Result<boost::json::value> v = json::Parse(value);
  if (!v || !v->is_bool()) return Fail(Refusef("require_sso is true or false"));
  bool on = v->as_bool();
  auto rules = db::ListOIDCRules(ctx, tx, org);
  const std::string kNeeds = "require_sso needs an SSO provider first (korvel idp trust add)";
  if (!rules) return Fail(Error::Join({Refusef("{}", kNeeds), rules.error()}));
  // Only turning it on needs a rule; false passes with an empty list.
  if (on && rules->empty()) return Fail(Refusef("{}", kNeeds));
  return std::string(on ? "true" : "false");
}

// Checks nothing itself: the value must already have come through the earlier steps, and the row
// lock must be held.
Status writeOrgSetting(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view key,
                       std::string_view value) {
  return db::SetOrgSetting(ctx, tx,
                           {.org_id = org, .key = std::string(key), .value = {std::string(value)}});
}

std::string SettingShown(std::string_view key, std::string_view value) {
  return settings::Lookup(key).first.Show(value, true);
}

// Runs after the write in the same transaction, so the bump and the audit line go with the value
// they describe. The audit line carries the raw JSON value; the caller gets the display text.
Result<std::string> closeSettingChange(const Context& ctx, store::Tx& tx, std::string_view actor,
                                       std::string_view key, std::string_view value) {
  KORVEL_TRY(Bump(ctx, tx));
  std::string new_text = SettingShown(key, value);
  AuditJSON(ctx, tx, actor, "org.set", key, std::string(value));
  return new_text;
}

Result<SettingReset> ResetOrgSetting(Core& c, const Context& ctx, const OrgID& org,
                                     std::string_view key, std::string_view actor,
                                     std::string_view version, bool is_owner) {
  auto [row, found] = settings::Lookup(key);
  if (!found || !row.InPostures())
    return Fail(Refusef(
        "{} doesn't follow the postures: set its value (org set --key {} --value <v>)", key, key));
  // Unlike in a set, the version is compulsory for every key. The test is needed here because
  // versionCAS lets an empty one pass.
  if (version.empty())
    return Fail(Refusef(
        "send the posture version you read (posture show) with --version, so a reset never lands "
        "on settings you didn't see"));
  SettingReset r;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(lockSettings(ctx, tx, org));
    KORVEL_TRY(versionCAS(ctx, tx, version));
    auto stored = KORVEL_TRY(RawSettings(ctx, tx));
    r.old_text = ShowOf(row, settings::Overlay(stored), key);
    auto own = stored.find(key);
    // Nothing of the org's own to drop: both texts are equal, changed stays false, and there is no
    // delete, bump or audit line.
    if (own == stored.end()) {
      r.new_text = r.old_text;
      return Ok();
    }
    // Erases from the local copy only, to learn what the posture would give. The row itself goes
    // after the loosening check, since dropping a strict own value can loosen the setting.
    stored.erase(own);
    r.new_text = ShowOf(row, settings::Overlay(stored), key);
    if (OnlyOwnerLoosens(row) && !is_owner && row.Looser(r.new_text, r.old_text))
      return Fail(LooserRefusal(key, r.old_text, r.new_text));
    KORVEL_TRY(db::DeleteOrgSetting(ctx, tx, {.org_id = org, .key = std::string(key)}));
    KORVEL_TRY(Bump(ctx, tx));
    // A reset has no new JSON value to log, so the detail holds both display texts and a reset
    // mark that tells it from a set.
    boost::json::object detail{{"from", r.old_text}, {"to", r.new_text}, {"reset", true}};
    AuditJSON(ctx, tx, actor, "org.set", key, boost::json::serialize(detail));
    r.changed = true;
    return Ok();
  }));
  return r;
}

}  // namespace korvel::core
