/*
 * Carries the device's signed envelope through the request context, reads from it the addressed
 * org and the asking key, and turns stored org settings into bounded durations. WithDeviceProof
 * must run before deviceProof, proofFor or deviceAsk can find anything. The settings functions
 * read through settingText, so an unset key acts as its registry default.
 */
#include "core/identity/homeask.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/org/orgs.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "settings/registry.h"

namespace korvel::core {

namespace {

// The type itself is the context's lookup key, and being local to this file it can't collide with
// another value.
struct proofKey {
  Bytes proof;
};

constexpr Duration kMaxHomeApprovalTTL = std::chrono::minutes(60);
constexpr Duration kMaxLocalLifetime = std::chrono::hours(168);

// The display text of the setting in m (its default when unset).
std::string settingText(const SettingsMap& m, std::string_view key) {
  const settings::Setting& row = settings::Lookup(key).first;
  auto it = m.find(std::string(key));
  return it == m.end() ? row.Default : row.Show(it->second, true);
}

}  // namespace

Context WithDeviceProof(const Context& ctx, Bytes proof) {
  if (proof.empty()) return ctx;
  return ctx.WithValue(proofKey{std::move(proof)});
}

Bytes deviceProof(const Context& ctx) {
  const proofKey* k = ctx.Value<proofKey>();
  return k ? k->proof : Bytes{};
}

// Callers must tell nullopt (unreadable) from "" (readable, no org and no fallback). A body
// {"op":"x"} gives the fallback's text, while {"org":7} gives nullopt.
std::optional<std::string> requestOrg(Core& c, const Context& ctx, std::span<const uint8_t> proof,
                                      const std::optional<OrgID>& fallback) {
  if (proof.empty()) return std::nullopt;
  Result<protocol::Envelope> env = protocol::ParseEnvelope(proof, protocol::kRequestLimit);
  if (!env) return std::nullopt;
  Result<Bytes> body = env->Body();
  if (!body) return std::nullopt;
  Result<boost::json::value> v = json::Parse(AsText(*body));
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->as_object();
  std::string org;
  if (const boost::json::value* m = o.if_contains("org")) {
    if (!m->is_string()) return std::nullopt;
    org = std::string(m->as_string());
  }
  if (org.empty()) return fallback ? fallback->Text() : std::string();
  if (org.starts_with("org_")) return org;
  Result<std::string> id = OrgByHandle(c, ctx, org);
  if (id) return *id;
  // The explicit length 15 keeps the leading NUL and the 14 characters after it. Without it the
  // string would end at the NUL and be empty, which means that no org was named.
  if (Is(id.error(), kErrNotFound)) return std::string("\0unknown handle", 15);
  return std::nullopt;
}

Bytes proofFor(Core& c, const Context& ctx, const HomeAsk& ask) {
  Bytes proof = deviceProof(ctx);
  if (proof.empty()) return proof;
  std::optional<std::string> org = requestOrg(c, ctx, proof, ask.Home);
  // Only a readable request for another org is withheld; an unreadable one (nullopt) is still
  // sent.
  if (org && !ids::TextIs(*org, ask.Org)) return {};
  return proof;
}

// Org and Home stay unset, for the caller to fill in.
std::optional<HomeAsk> deviceAsk(const Context& ctx, const PersonID& user_id, HomeAskKind kind) {
  Bytes proof = deviceProof(ctx);
  if (proof.empty()) return std::nullopt;
  Result<protocol::Envelope> env = protocol::ParseEnvelope(proof, protocol::kRequestLimit);
  if (!env) return std::nullopt;
  // The kid is a verified request's key, of its form; a text that isn't
  // names no key to ask about.
  std::optional<KeyID> kid = KeyID::Parse(env->kid);
  if (!kid) return std::nullopt;
  return HomeAsk{.Kid = std::move(kid), .UserID = user_id, .Kind = kind, .Proof = std::move(proof)};
}

Duration HomeApprovalTTL(const SettingsMap& m) {
  Result<Duration> d = ParseDuration(settingText(m, "home_approval_ttl"));
  // An unreadable or non-positive value falls to the row's first option, not to its default:
  // "soon" gives 2 minutes, though unset gives 10.
  if (!d || *d <= Duration{0}) {
    const settings::Setting& row = settings::Lookup("home_approval_ttl").first;
    d = ParseDuration(row.Values.empty() ? "2m" : row.Values.front());
    if (!d) d = std::chrono::minutes(2);
  }
  return std::min(*d, kMaxHomeApprovalTTL);
}

std::optional<Duration> OutsideLocalLifetime(const SettingsMap& m) {
  std::string text = settingText(m, "outside_local_approval");
  if (text == "off") return std::nullopt;
  Result<Duration> d = ParseDuration(text);
  // An unreadable lifetime counts as off.
  if (!d || *d <= Duration{0}) return std::nullopt;
  return std::min(*d, kMaxLocalLifetime);
}

bool localSwitchOn(const SettingsMap& m, Time t) {
  if (!OutsideLocalLifetime(m)) return false;
  auto it = m.find("outside_local_until");
  if (it == m.end()) return true;
  Result<boost::json::value> v = json::Parse(it->second);
  // No end stored means no end, but an end that can't be read turns the switch off.
  if (!v || !v->is_string()) return false;
  Result<Time> until = ParseRFC3339(std::string_view(v->as_string()));
  return until && t < *until;
}

Result<bool> localSwitchOnTx(const Context& ctx, store::Tx& tx, Time t) {
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  return localSwitchOn(m, t);
}

}  // namespace korvel::core
