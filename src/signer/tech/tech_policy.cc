/*
 * Turns an org's stored settings into effective values and tech-mint limits. Each lookup reads the
 * stored value and the org's posture in the caller's transaction and lets the settings registry
 * settle on one JSON text. The limits are parsed from three such texts, and a text that does not
 * parse leaves the struct's default.
 */
#include "signer/tech/tech_policy.h"

#include <algorithm>

#include "base/json.h"
#include "settings/postures.h"
#include "settings/registry.h"
#include "store/db/access.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

std::optional<std::string> stored(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  std::string_view key) {
  Result<json::RawJson> v = db::SignerOrgSetting(ctx, tx, {.org_id = org, .key = std::string(key)});
  if (!v) return std::nullopt;
  return std::move(v->text);
}

// A positive duration from a JSON string such as "4h", or none.
std::optional<Duration> positiveDuration(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text;
  if (!json::Unmarshal(*value, &text)) return std::nullopt;
  Result<Duration> d = ParseDuration(text);
  if (!d || d->count() <= 0) return std::nullopt;
  return *d;
}

}  // namespace

std::optional<std::string> orgSetting(const Context& ctx, store::Tx& tx, const OrgID& org,
                                      std::string_view key) {
  const settings::Setting& row = settings::Lookup(key).first;
  std::optional<std::string> value = stored(ctx, tx, org, key);
  // Used when no posture is stored; a stored one goes through PostureOf instead.
  settings::Posture posture = "standard";
  if (std::optional<std::string> p = stored(ctx, tx, org, "security_posture"))
    posture = settings::PostureOf({{"security_posture", *p}});
  return settings::Effective1(value ? std::string_view(*value) : std::string_view(),
                              value.has_value(), posture, row);
}

TechPolicy techPolicy(const Context& ctx, store::Tx& tx, const OrgID& org) {
  TechPolicy p;
  if (auto d = positiveDuration(orgSetting(ctx, tx, org, "tech_selfserve_lifetime")))
    p.SelfServe = *d;
  if (auto d = positiveDuration(orgSetting(ctx, tx, org, "tech_lifetime_max"))) p.Max = *d;
  if (auto v = orgSetting(ctx, tx, org, "tech_mints_per_24h")) {
    int64_t n = 0;
    if (json::Unmarshal(*v, &n)) p.Per24h = n;
  }
  // Max is capped first because SelfServe is then held to it: 10 h of SelfServe under a 6 h Max
  // ends as 6 h for both.
  p.Max = std::min(p.Max, kTechMaxLifetime);
  p.SelfServe = std::min(p.SelfServe, p.Max);
  return p;
}

}  // namespace korvel::signer
