/*
 * Lets a recent passkey proof stand in for a step-up ticket. notePasskey puts the proof's time and
 * credential id on the session row; VerifyWindow reads that row back, measures its age against the
 * shorter of the acting org's and the home org's length, then re-checks the verb's class, the
 * passkey's owner, SSO and roles. The row is the shared state, so clearing its stamp, through
 * resetWindow or LockSession, closes the window in all the session's orgs at once. SetWriteWindow
 * changes the length settings those checks read.
 */
#include "core/stepup/write_window.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>

#include "auth/webauthn.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/people/session_end.h"
#include "core/people/session_length.h"
#include "core/people/sso_roles.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "settings/registry.h"
#include "store/db/instance.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// Ordered from tightest to loosest, which SetWriteWindow relies on: it compares positions to tell
// a loosening from a tightening. A new value must go in at its place in that order.
constexpr std::array<std::string_view, 6> kWindowValues{"0", "15m", "1h", "3h", "8h", "12h"};
// "same" stands last because it adds no cap to write_window, so moving to it from "15m" counts as
// a loosening.
constexpr std::array<std::string_view, 3> kBrowserValues{"0", "15m", "same"};

// The shown value of a registry row in an effective settings map.
std::string shown(const settings::Setting& row, const SettingsMap& m) {
  auto it = m.find(row.Key);
  if (it == m.end()) return row.Show({}, false);
  return row.Show(it->second, true);
}

// The org's effective settings, in one org transaction.
Result<SettingsMap> orgSettings(Core& c, const Context& ctx, std::string_view org) {
  SettingsMap m;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    return Ok();
  }));
  return m;
}

// A listed value that isn't "0" always parses; a failure closes the window.
Duration lengthOf(std::string_view v) {
  if (v == "0") return Duration{0};
  Result<Duration> d = ParseDuration(v);
  return d ? *d : Duration{0};
}

}  // namespace

std::optional<Bytes> windowCred(const Core& c, std::string_view assertion) {
  if (IsDezu(c.Access.Console, AssertionOrigin(assertion))) return std::nullopt;
  std::string text(assertion);
  if (std::optional<std::string> wrapped = windowText(assertion)) text = std::move(*wrapped);
  auto r = auth::webauthn::ParseAssertionResponse(AsBytes(text));
  if (!r || r->raw_id.empty()) return std::nullopt;
  return std::move(r->raw_id);
}

Status notePasskey(Core& c, const Context& ctx, std::string_view token,
                   std::string_view assertion) {
  std::optional<Bytes> cred = windowCred(c, assertion);
  if (!cred) return Ok();
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::SetSessionPasskey(
        ctx, tx, {.id = SessionID(token), .passkey_at = Clock(c), .passkey_cred = std::move(cred)});
  });
}

// windowSetting supplies the default for a missing key and "0" for an unlisted value, so a bad
// setting closes the window. With "3h" and a browser value of "15m", a browser gets 15 minutes and
// other clients three hours.
Duration windowLength(const SettingsMap& m, bool browser) {
  Duration d = lengthOf(windowSetting(m, "write_window", "3h", kWindowValues));
  if (!browser) return d;
  std::string b = windowSetting(m, "write_window_browser", "same", kBrowserValues);
  if (b == "0") return Duration{0};
  if (b == "15m") return std::min<Duration>(d, std::chrono::minutes(15));
  return d;
}

Result<Duration> effectiveWindow(Core& c, const Context& ctx, const OrgID& org,
                                 const std::optional<OrgID>& home, bool browser) {
  Duration d = windowLength(KORVEL_TRY(orgSettings(c, ctx, org)), browser);
  if (!home || *home == org) return d;
  SettingsMap hm = KORVEL_TRY(homeSettings(c, ctx, org, *home));
  // Both lengths are worked out for the same kind of client before the shorter wins: 8h here and
  // 1h at home give 1h, or 15 minutes to a browser when the home caps browsers there.
  return std::min(d, windowLength(hm, browser));
}

Result<Time> WriteWindowUntil(Core& c, const Context& ctx, std::string_view token, const OrgID& org,
                              const std::optional<OrgID>& home, bool browser) {
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    return Ok();
  }));
  Duration len = KORVEL_TRY(effectiveWindow(c, ctx, org, home, browser));
  if (len <= Duration{0}) return Time{};
  Time end = s.passkey_at + std::chrono::duration_cast<Time::duration>(len);
  // A window that ends exactly now is closed, in step with the age test in VerifyWindow. A session
  // never stamped ends far in the past and comes out the same.
  return end > Clock(c) ? end : Time{};
}

Error windowNeeded(std::string_view reason) {
  return Error::Wrap(kErrStepUpRequired,
                     fmt::format("{}: a passkey is needed (decision 571)", reason));
}

Result<std::string> windowClassAsks(Core& c, const Context& ctx, std::string_view verb,
                                    const OrgID& org, const std::optional<OrgID>& home) {
  // Each org is read once, and only when some class lists the verb.
  std::optional<SettingsMap> acting, at_home;
  for (const settings::Setting& row : settings::Registry()) {
    if (row.Values.empty() || std::ranges::find(row.WindowClass, verb) == row.WindowClass.end())
      continue;
    if (!acting) acting = KORVEL_TRY(orgSettings(c, ctx, org));
    // The first listed value of a class row is the one that asks, so the order of row.Values
    // carries meaning here.
    if (shown(row, *acting) == row.Values.front()) return row.Label;
    // The home org can add a demand but not lift one: it is read only after the acting org's value
    // let the verb through.
    if (home && *home != org) {
      if (!at_home) at_home = KORVEL_TRY(homeSettings(c, ctx, org, *home));
      if (shown(row, *at_home) == row.Values.front()) return row.Label;
    }
  }
  return std::string();
}

Result<bool> needsSSO(Core& c, const Context& ctx, const OrgID& org, const PersonID& user) {
  std::vector<SSOIdentity> ids = KORVEL_TRY(personSSO(c, ctx, user));
  if (ids.empty()) return false;
  bool owner = KORVEL_TRY(ownerOf(c, ctx, org, user));
  return !owner;
}

bool passkeyIsTheirs(Core& c, const Context& ctx, std::span<const uint8_t> cred,
                     const PersonID& user) {
  if (cred.empty()) return false;
  bool theirs = false;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::Passkey p = KORVEL_TRY(db::GetPasskey(ctx, tx, Bytes(cred.begin(), cred.end())));
    theirs = p.user_id == user.Text();
    return Ok();
  });
  return st && theirs;
}

void resetWindow(Core& c, const Context& ctx, std::string_view token) {
  // The refusal that follows stands whether or not this worked.
  (void)c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::ResetSessionPasskey(ctx, tx, SessionID(token));
  });
}

Result<WindowPass> VerifyWindow(Core& c, const Context& ctx, std::string_view token,
                                const KeyID& kid, const OrgID& org, std::string_view verb,
                                bool browser, std::string_view sso_token) {
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    return Ok();
  }));
  Duration len = KORVEL_TRY(effectiveWindow(c, ctx, org, p.HomeOrg, browser));
  Duration age = Clock(c) - s.passkey_at;
  // The length is tested on its own because a stamp later than the clock gives a negative age,
  // which would be below even a zero length. At 3h, an age of exactly 3h is refused.
  if (len <= Duration{0} || age >= len)
    return Fail(windowNeeded("no live write window in this org"));

  Result<std::string> asks = windowClassAsks(c, ctx, verb, org, p.HomeOrg);
  if (!asks) return Fail(Error::Join({asks.error(), windowNeeded(" always asks a passkey here")}));
  if (!asks->empty()) return Fail(windowNeeded(*asks + " always asks a passkey here"));

  const Bytes cred = s.passkey_cred.value_or(Bytes{});
  if (!passkeyIsTheirs(c, ctx, cred, p.UserID)) {
    resetWindow(c, ctx, token);
    return Fail(windowNeeded("the passkey that opened the window is no longer yours"));
  }
  // Runs before the re-check so that a missing token gets its own error and the stamp stays: the
  // caller can send the same write again with a token.
  if (sso_token.empty()) {
    bool needs = KORVEL_TRY(needsSSO(c, ctx, org, p.UserID));
    if (needs) return Fail(kErrWindowSSO);
  }

  // Gets the issuer and subject the session signed in with, so a token of another identity linked
  // to the same person is refused.
  Result<StepUpSSO> sso = stepUpSSO(c, ctx, org, p.HomeOrg, p.UserID, HomeAskKind::kAdmin,
                                    sso_token, {.issuer = p.SSOIssuer, .subject = p.SSOSubject});
  if (!sso) {
    resetWindow(c, ctx, token);
    return Fail(sso.error());
  }
  // A role the session doesn't hold ends the window, even a lower one: an admin whose token now
  // also grants viewer must prove the passkey again. A lost role passes, and the caller receives
  // the smaller set.
  for (Role role : sso->Roles) {
    if (std::ranges::find(p.Roles, role) != p.Roles.end()) continue;
    resetWindow(c, ctx, token);
    return Fail(windowNeeded(fmt::format("you hold {} here since your last passkey", role)));
  }
  return WindowPass{.Roles = std::move(sso->Roles),
                    .Win = {.Age = age, .Length = len, .Cred = cred}};
}

Status LockSession(Core& c, const Context& ctx, std::string_view token, std::string_view actor) {
  // done opens the error text when the reset worked but an audit didn't, as in "the window ended,
  // but its audit in org_gone failed".
  return changeSessionAudited(
      c, ctx, token,
      [&](store::Tx& tx, const std::string& id) { return db::ResetSessionPasskey(ctx, tx, id); },
      {.actor = actor, .verb = "session.lock", .done = "the window ended"});
}

Result<WindowChange> SetWriteWindow(Core& c, const Context& ctx, const OrgID& org,
                                    const SettingWrite& w, std::string_view from,
                                    std::string_view actor, bool may_loosen) {
  const std::string_view key = w.key, value = w.value, version = w.version;
  std::span<const std::string_view> values;
  std::string_view def;
  if (key == "write_window") {
    values = kWindowValues;
    def = "3h";
  } else if (key == "write_window_browser") {
    values = kBrowserValues;
    def = "same";
  } else {
    return Fail(Refusef("{} isn't a write window setting", key));
  }
  std::optional<std::string> want = windowText(value);
  // Gives the position in the list, or the list's size for an unlisted value, which is refused
  // next. value is JSON text, so "1h" needs its quotes and a bare 3 is refused.
  auto at = [&](std::string_view v) { return std::ranges::find(values, v) - values.begin(); };
  if (!want || at(*want) == std::ssize(values))
    return Fail(Refusef("{} is {}", key, fmt::format("one of {}", fmt::join(values, ", "))));

  WindowChange out{.after = *want};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The lock comes before the version check and the read, so no other change that takes it can
    // land between the compare and the write.
    KORVEL_TRY(lockSettings(ctx, tx, org));
    KORVEL_TRY(versionCAS(ctx, tx, version));
    out.before = windowSetting(KORVEL_TRY(Settings(ctx, tx)), key, def, values);
    const std::string& cur = out.before;
    if (from.empty())
      return Fail(Refusef(
          "{} is {} now: send the value you read with --from {}, so a change never lands on one "
          "you didn't see",
          key, cur, cur));
    if (from != cur)
      return Fail(Refusef(
          "{} is {} now, not {}: read it again (korvel org settings) and send that with --from",
          key, cur, from));
    // Positions decide: 1h to 8h is 2 to 4 and needs may_loosen, while 1h to 1h is equal and
    // passes for an Admin.
    if (at(*want) > at(cur) && !may_loosen)
      return Fail(Refusef("only an Owner loosens {} (from {} to {}); any Admin may tighten it", key,
                          cur, *want));
    KORVEL_TRY(db::SetOrgSetting(
        ctx, tx, {.org_id = org, .key = std::string(key), .value = {json::Marshal(*want)}}));
    boost::json::object detail{{"from", cur}, {"to", *want}};
    AuditJSON(ctx, tx, actor, "org.set", key, json::Marshal(boost::json::value(std::move(detail))));
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
