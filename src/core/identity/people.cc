/*
 * Builds the values that sign-up, device approval and SSO code pass around, and does the small
 * reads and writes behind them. Facts about a passkey start in passkeyFacts, either from raw
 * fields or from a stored row by way of assertionPasskeyFacts, and then go out as JSON for a
 * device request or as plain text for its notice. Functions given a store::Tx work inside the
 * caller's transaction, while those given only Core open an unscoped one of their own. The client
 * address has to be put into the context with WithClientIP before requestDeviceAsk runs, or the
 * request is filed with an empty address.
 */
#include "core/identity/people.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "auth/oidc.h"
#include "auth/passkey.h"
#include "auth/webauthn.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The context value under which the client's address travels.
struct clientIPKey {
  // The struct is both key and holder: ClientIP finds the value by this type, so no other context
  // value can collide with it.
  std::string addr;
};

// Counted in code points, not bytes, so a label can take up to 256 bytes of UTF-8.
constexpr size_t kLabelMax = 64;
// The notice in requestDeviceAsk spells this out as "24 h" in fixed text, so the two have to
// change together.
constexpr auto kDeviceAskTTL = std::chrono::hours(24);

// Trimmed of white space and lower-cased (ASCII: sign-in names are).
std::string asciiTrimLower(std::string_view v) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string out(v);
  // Bytes outside A to Z pass through unchanged, so UTF-8 sequences stay intact and the result
  // doesn't depend on the locale.
  std::ranges::transform(out, out.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return out;
}

std::string factText(const PasskeyFact& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // The variant has only two alternatives, so once the flag is ruled out this get can't throw.
  return std::get<std::string>(v);
}

}  // namespace

Result<SettingsMap> settingsBytes(const Context& ctx, store::Tx& tx) {
  // The effective settings already keep each value as its JSON text.
  return Settings(ctx, tx);
}

Result<bool> identTaken(Core& c, const Context& ctx, const OrgID& org, std::string_view ident) {
  bool taken = false;
  // The inner KORVEL_TRY leaves the callback and the outer one leaves the function, so a failed
  // read comes back as an error and never as "not taken".
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    taken = KORVEL_TRY(db::IdentTaken(ctx, tx, {.home_org = org, .lower = std::string(ident)}));
    return Ok();
  }));
  return taken;
}

PasskeyFacts passkeyFacts(std::span<const uint8_t> aaguid, std::optional<bool> backup_eligible,
                          bool backup_state, std::string_view att_fmt) {
  PasskeyFacts f;
  f["att_fmt"] = std::string(att_fmt);
  f["attested"] = !att_fmt.empty() && att_fmt != "none";
  f["backup_state"] = backup_state;
  // An unknown flag leaves the key out, which keeps "not known" distinct from a stored false.
  if (backup_eligible) f["backup_eligible"] = *backup_eligible;
  // Sixteen bytes give 32 hex digits, cut at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12.
  // Another length, empty included, gives no "aaguid" fact.
  if (aaguid.size() == 16) {
    std::string h = HexEncode(aaguid);
    f["aaguid"] = fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                              h.substr(16, 4), h.substr(20));
  }
  return f;
}

// Flags stay JSON booleans rather than becoming text. The map is sorted by key, so equal facts
// give the same text whatever order they were set in.
std::string PasskeyFactsJSON(const PasskeyFacts& f) {
  boost::json::object o;
  for (const auto& [k, v] : f) {
    if (const bool* b = std::get_if<bool>(&v))
      o[k] = *b;
    else
      o[k] = std::get<std::string>(v);
  }
  return boost::json::serialize(o);
}

std::string PasskeyFactsText(const PasskeyFacts& f) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : f) m[k] = factText(v);
  return FormatMap(m);
}

Result<std::optional<auth::OIDCClaims>> verifySSO(Core& c, const Context& ctx, const NamedOrg& org,
                                                  const NamedOrg& home, std::string_view id_token,
                                                  const HomeAsk* ask, std::string_view nonce) {
  if (id_token.empty()) return std::optional<auth::OIDCClaims>();
  // An owned copy of the question is handed on; a null ask becomes an empty optional.
  std::optional<HomeAsk> question;
  if (ask) question = *ask;
  // The role may come from a direct binding: a trusted issuer and client
  // are enough here, and the rules the token matched still come back.
  Result<auth::OIDCClaims> claims =
      verifyHomeSSO(c, ctx, org, home.empty() ? org : home, id_token,
                    {.Nonce = std::string(nonce), .IdentityOnly = true}, question);
  if (!claims) {
    // Passed on unwrapped so that the caller can still tell this refusal from a general one.
    if (carriedRefusal(claims.error())) return Fail(claims.error());
    // Only the text of the cause is kept: from here on the error matches kErrRefused, not the kind
    // it had before.
    return Fail(Error::Wrap(kErrRefused, "SSO: " + claims.error().text()));
  }
  return std::optional<auth::OIDCClaims>(std::move(*claims));
}

std::string ssoIdent(const auth::OIDCClaims& claims) {
  for (const std::string* v : {&claims.Email, &claims.PreferredUsername}) {
    std::string s = asciiTrimLower(*v);
    if (!s.empty()) return s;
  }
  return "";
}

PasskeyFacts assertionPasskeyFacts(Core& c, const Context& ctx,
                                   std::span<const uint8_t> assertion) {
  std::string text(AsText(assertion));
  // The assertion may arrive as a JSON string holding its JSON.
  if (Result<boost::json::value> v = json::Parse(text); v && v->is_string())
    text = std::string(v->as_string());
  auto parsed = auth::webauthn::ParseAssertionResponse(AsBytes(text));
  if (!parsed || parsed->raw_id.empty()) return {};
  std::optional<db::Passkey> pk;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    pk = KORVEL_TRY(db::GetPasskey(ctx, tx, parsed->raw_id));
    return Ok();
  });
  // A failed read and an unknown credential both end as empty facts, so callers can't tell them
  // apart.
  if (!st || !pk) return {};
  Bytes aaguid = pk->aaguid.value_or(Bytes{});
  // An absent backup_state is reported as false, whereas an absent backup_eligible stays out of
  // the facts.
  return passkeyFacts(aaguid, pk->backup_eligible, pk->backup_state.value_or(false), pk->att_fmt);
}

std::string DeviceLabel(std::string_view text) {
  constexpr uint32_t kDropped = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK;
  std::string out;
  size_t written = 0;
  bool space_due = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = detail::DecodeRune(text, i);
    std::string_view raw = text.substr(i, n);
    i += n;
    auto cp = static_cast<UChar32>(r);
    // Tested before the category mask because tab and newline are also control characters:
    // "a<tab>b" becomes "a b", and with the tests swapped it would become "ab".
    if (u_isUWhiteSpace(cp)) {
      // The space is only noted here and written ahead of the next kept character, so leading and
      // trailing white space never reaches the label.
      if (written > 0) space_due = true;
      continue;
    }
    // Drops control, format, private-use and surrogate code points, and the replacement character.
    // Format characters include the zero-width joiner, so joined emoji come apart.
    if (r == U'\uFFFD' || (U_GET_GC_MASK(cp) & kDropped) != 0) continue;
    // A due space and its character must fit together. With 63 written and a space due, 63 + 2
    // exceeds 64 and the label ends there, without a trailing space.
    size_t need = 1 + (space_due ? 1 : 0);
    if (written + need > kLabelMax) break;
    if (space_due) {
      out += ' ';
      ++written;
      space_due = false;
    }
    out += raw;
    ++written;
  }
  return out;
}

Error noSuchPerson(std::string_view named) {
  return Error::Wrap(kErrNotFound, fmt::format("person {}", named));
}

Result<PersonID> ParseNamedPerson(std::string_view named) {
  std::optional<PersonID> id = PersonID::Parse(named);
  if (!id) return std::unexpected(noSuchPerson(named));
  return std::move(*id);
}

std::string personLabel(Core& c, const Context& ctx, const NamedPerson& user) {
  // Read by the text as named: a row's id is whatever was stored.
  std::optional<db::User> u;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    u = KORVEL_TRY(db::GetUser(ctx, tx, user));
    return Ok();
  });
  // A failed read falls back to the plain form as well, so a message can always be built.
  if (!st || !u) return fmt::format("person {}", user.Text());
  return fmt::format("{} ({}, {})", u->display_name, u->ident, u->id);
}

// False covers two outcomes that aren't errors: no row was touched, or a pending request was only
// refreshed. Neither sends a notice.
Result<bool> requestDeviceAsk(Core& c, const Context& ctx, store::Tx& tx, bool notify,
                              const KeyID& kid, const PersonID& user_id,
                              std::string_view device_name, std::string_view os,
                              const PasskeyFacts& facts, std::optional<std::string_view> inviter) {
  std::string name = DeviceLabel(device_name);
  std::string clean_os = DeviceLabel(os);
  std::optional<std::string> invited_by;
  // An empty inviter is stored as absent, the same as none given.
  if (inviter && !inviter->empty()) invited_by = std::string(*inviter);
  std::string ip = ClientIP(ctx);
  Time expires = Clock(c) + std::chrono::duration_cast<Time::duration>(kDeviceAskTTL);
  Result<db::RequestAdminDeviceRow> row =
      db::RequestAdminDevice(ctx, tx,
                             {.org_id = tx.Org(),
                              .kid = std::string(kid),
                              .user_id = std::string(user_id),
                              .name = name,
                              .os = clean_os,
                              .ip = ip,
                              .passkey = {PasskeyFactsJSON(facts)},
                              .expires_at = expires,
                              .invited_by = invited_by});
  // No row touched: the key is approved, revoked or another person's here.
  if (!row && Is(row.error(), store::kErrNoRows)) return false;
  if (!row) return std::unexpected(row.error());
  if (!row->new_) return false;
  if (notify) {
    // Told only once the request is committed: a rollback or a dry run
    // tells nobody.
    OrgID org = tx.Org();
    // The hook runs after this call has returned, when the views and the transaction may be gone,
    // so it captures owned copies.
    std::string k(kid), facts_text = PasskeyFactsText(facts);
    PersonID uid = user_id;
    // Core is the one thing captured by reference and must outlive the commit. The person's label
    // is read when the hook runs, under the context the hook is given.
    tx.AfterCommit([&c, org, k, uid, name, clean_os, ip, facts_text](const Context& actx) {
      std::string msg = fmt::format(
          "{} asks to approve a new device {} ({}, {}, from {}, passkey {}); it expires in 24 h",
          personLabel(c, actx, uid), k, Quote(name), clean_os, ip, facts_text);
      c.Integrations->Notify(actx, org, "new-device", msg);
      return Ok();
    });
  }
  return true;
}

Result<bool> holdsAdmin(const Context& ctx, store::Tx& tx, std::string_view actor) {
  // Settled by the prefix alone, without reading any bindings.
  if (actor.starts_with("operator:")) return true;
  if (!actor.starts_with("user:")) return false;
  // Skips the five characters of "user:", so "user:abc" is compared as "abc".
  std::string_view user = actor.substr(5);
  auto bindings = KORVEL_TRY(db::ListRoleBindings(ctx, tx, tx.Org()));
  return std::ranges::any_of(bindings, [&](const db::RoleBinding& b) {
    return b.user_id == user && Covers(b.role, Role::kAdmin);
  });
}

Status insertPasskey(const Context& ctx, store::Tx& tx, const PersonID& user_id,
                     const auth::Credential& cred, std::string_view label) {
  // Here finding no row is the way forward: a hit is a conflict, and a read error other than
  // kErrNoRows stops the insert.
  Result<db::Passkey> existing = db::GetPasskey(ctx, tx, cred.ID);
  if (existing)
    return std::unexpected(Error::Wrap(kErrConflict, "this passkey is already registered"));
  if (!Is(existing.error(), store::kErrNoRows)) return std::unexpected(existing.error());
  // Empty byte strings are stored as absent values, not as zero-length ones.
  std::optional<Bytes> aaguid, handle;
  if (!cred.AAGUID.empty()) aaguid = cred.AAGUID;
  if (!cred.UserHandle.empty()) handle = cred.UserHandle;
  return db::InsertPasskey(ctx, tx,
                           {.user_id = user_id.Text(),
                            .credential_id = cred.ID,
                            .public_key = cred.PublicKey,
                            .sign_count = cred.SignCount,
                            .transports = {},
                            .name = DeviceLabel(label),
                            .aaguid = aaguid,
                            .backup_eligible = cred.BackupEligible,
                            .backup_state = cred.BackupState,
                            .att_fmt = cred.AttFmt,
                            .attested = cred.Attested,
                            .user_handle = handle});
}

Result<std::vector<AuthSSO>> SSOProviders(const Context& ctx, store::Tx& tx) {
  auto rules = KORVEL_TRY(db::ListOIDCRules(ctx, tx, tx.Org()));
  std::vector<AuthSSO> out;
  for (const db::OidcTrustRule& r : rules) {
    // Client id and issuer must both match: rules (I, A), (I, B), (I, A) yield two providers, A
    // then B.
    bool seen = std::ranges::any_of(
        out, [&](const AuthSSO& a) { return a.issuer == r.issuer && a.client_id == r.client_id; });
    if (!seen)
      out.push_back({.issuer = r.issuer,
                     .client_id = r.client_id,
                     .api_scope = fmt::format("api://{}/.default", r.client_id)});
  }
  return out;
}

std::string linuxTokenStore(const SettingsMap& m) {
  auto it = m.find("linux_token_store");
  // Only a missing key gets this default. A value that is present but isn't JSON, isn't a string
  // or isn't a known option ends as "none" below.
  if (it == m.end()) return "secret_service";
  Result<boost::json::value> v = json::Parse(it->second);
  if (v && v->is_string()) {
    std::string_view s = v->as_string();
    if (s == "none" || s == "secret_service") return std::string(s);
  }
  return "none";
}

Context WithClientIP(const Context& ctx, std::string address) {
  return ctx.WithValue(clientIPKey{std::move(address)});
}

std::string ClientIP(const Context& ctx) {
  const clientIPKey* v = ctx.Value<clientIPKey>();
  return v ? v->addr : "";
}

}  // namespace korvel::core
