#include "core/people/session_length.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <variant>

#include "base/json.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/people/people.h"
#include "settings/registry.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

constexpr Duration kMaxSessionLength = std::chrono::hours(16);
// The access defaults while the control role has not set its own.
constexpr Duration kDefaultSessionTTL = std::chrono::hours(16);
constexpr Duration kDefaultIdleTTL = std::chrono::hours(16);

Duration sessionTTL(const Core& c) {
  return c.Access.SessionTTL > Duration{0} ? c.Access.SessionTTL : kDefaultSessionTTL;
}
Duration idleTTL(const Core& c) {
  return c.Access.IdleTTL > Duration{0} ? c.Access.IdleTTL : kDefaultIdleTTL;
}

// The org's handle, else its id.
std::string orgLabel(Core& c, const Context& ctx, std::string_view org) {
  std::string handle;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::Do(ctx, tx, db::GetOrg, std::string(org)));
    handle = o.handle;
    return Ok();
  });
  return st && !handle.empty() ? handle : std::string(org);
}

// The home's settings for an outside person: only a home org held on this
// instance can be read; carried and signed home policies come with home
// federation.
Result<SettingsMap> homeSettings(Core& c, const Context& ctx, std::string_view home) {
  SettingsMap m;
  bool here = false;
  // An org this instance doesn't hold fails the scope itself ("no such org").
  Status st = c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::Do(ctx, tx, db::GetOrg, std::string(home));
    if (!o) {
      if (Is(o.error(), store::kErrNoRows)) return Ok();
      return std::unexpected(o.error());
    }
    here = true;
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    return Ok();
  });
  if (!st && !Is(st.error(), store::kErrNoSuchOrg)) return std::unexpected(st.error());
  if (!here) return std::unexpected(NotBuilt("the settings of a home org on another controller"));
  return m;
}

std::string lengthText(Duration d) {
  using namespace std::chrono;
  if (d % hours(1) == Duration{0}) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d % minutes(1) == Duration{0}) return fmt::format("{}m", duration_cast<minutes>(d).count());
  return FormatDuration(d);
}

// The org's own admin-device row status for the person ("none" when the
// row is missing, another person's or unreadable).
std::string ownRowStatus(Core& c, const Context& ctx, std::string_view org, std::string_view kid,
                         std::string_view user_id, std::optional<db::AdminDevice>* row = nullptr) {
  std::optional<db::AdminDevice> got;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    got = KORVEL_TRY(
        db::Do(ctx, tx, db::GetAdminDevice, {.org_id = std::string(org), .kid = std::string(kid)}));
    return Ok();
  });
  if (row) *row = got;
  if (!st || !got || got->user_id != user_id) return "none";
  return got->status;
}

}  // namespace

// Why the key is revoked for the person in org. For an outside person the
// org's own block is reported unless the home (held here) revoked the key
// itself; outside persons reach this only through the org's own block.
std::string deviceRevokedMsg(Core& c, const Context& ctx, std::string_view org,
                             std::string_view home, std::string_view kid,
                             std::string_view user_id) {
  std::string name = orgLabel(c, ctx, org);
  if (!home.empty() && home != org &&
      expiredIfStale(c, ctx, home, kid, ownRowStatus(c, ctx, home, kid, user_id)) != "revoked")
    return fmt::format(
        "this machine's key is blocked for you in {} by that org: its Owner or an Admin can lift "
        "the block (`korvel admin-device approve`); your home org still works",
        name);
  return fmt::format(
      "this machine's key was revoked for you in {} (an Admin's revoke, or an Owner rotate or "
      "unbind): register it again with `korvel user add-device`, or use another",
      name);
}

std::string SessionID(std::string_view token) { return Sha256Hex(token); }

Error sessionRefused(const Error& sentinel, std::string_view sentence) {
  return Error::Typed(fmt::format("{}: {}: {}", kErrRefused.text(), sentinel.text(), sentence),
                      std::monostate{}, {kErrRefused, sentinel});
}

Duration sessionLengthOf(const SettingsMap& m) {
  const settings::Setting& row = settings::Lookup("session_length").first;
  auto it = m.find("session_length");
  std::string text = it == m.end() ? row.Default : row.Show(it->second, true);
  Result<Duration> d = ParseDuration(text);
  if (!d && it != m.end()) {
    // Outside the options, but a length longer than any of them: it still
    // counts, as the longest one.
    Result<boost::json::value> v = json::Parse(it->second);
    if (v && v->is_string()) {
      Result<Duration> raw = ParseDuration(std::string_view(v->as_string()));
      if (raw && *raw > kMaxSessionLength) d = *raw;
    }
  }
  if (!d || *d <= Duration{0}) {
    // The strictest value is listed first.
    d = ParseDuration(row.Values.empty() ? "4h" : row.Values.front());
    if (!d) d = std::chrono::hours(4);
  }
  return std::min(*d, kMaxSessionLength);
}

Result<SessionEnd> sessionEndsIn(Core& c, const Context& ctx, std::string_view org,
                                 std::string_view home, const SettingsMap& org_settings,
                                 const db::Session& s) {
  Duration length = sessionLengthOf(org_settings);
  std::string named(org);
  if (!home.empty() && home != org) {
    SettingsMap hm = KORVEL_TRY(homeSettings(c, ctx, home));
    Duration hl = sessionLengthOf(hm);
    if (hl < length) {
      length = hl;
      named = std::string(home);
    }
  }
  Time signed_in = s.expires_at - std::chrono::duration_cast<Time::duration>(sessionTTL(c));
  SessionEnd out{.end = signed_in + std::chrono::duration_cast<Time::duration>(length)};
  if (Clock(c) >= out.end)
    out.refusal = sessionRefused(kErrSessionExpired,
                                 fmt::format("a sign-in lasts {} in {}: sign in again",
                                             lengthText(length), orgLabel(c, ctx, named)));
  return out;
}

Status sessionTooOld(Core& c, const Context& ctx, std::string_view org, std::string_view home,
                     const SettingsMap& org_settings, const db::Session& s) {
  SessionEnd e = KORVEL_TRY(sessionEndsIn(c, ctx, org, home, org_settings, s));
  if (e.refusal) return std::unexpected(*e.refusal);
  return Ok();
}

std::string expiredIfStale(Core& c, const Context& ctx, std::string_view org, std::string_view kid,
                           std::string status) {
  if (status != "pending") return status;
  std::optional<db::AdminDevice> row;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(
        db::Do(ctx, tx, db::GetAdminDevice, {.org_id = std::string(org), .kid = std::string(kid)}));
    return Ok();
  });
  if (st && row && row->expires_at && Clock(c) >= *row->expires_at) return "expired";
  return status;
}

Result<std::string> adminDeviceStatus(Core& c, const Context& ctx, std::string_view org,
                                      std::string_view home, std::string_view kid,
                                      std::string_view user_id) {
  if (home.empty() || home == org)
    return expiredIfStale(c, ctx, org, kid, ownRowStatus(c, ctx, org, kid, user_id));
  // An outside person: the org's own block wins unless it stands only for
  // the home's revoke, which needs the home's answer.
  std::optional<db::AdminDevice> row;
  std::string own = ownRowStatus(c, ctx, org, kid, user_id, &row);
  if (own == "revoked" && !(row && row->outside_local == "home-revoked")) return own;
  return std::unexpected(NotBuilt("the home org's admin-device decision"));
}

Status readSession(Core& c, const Context& ctx, std::string_view token, db::Session& s,
                   db::User& u) {
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::Do(ctx, tx, db::GetSession, SessionID(token)));
    u = KORVEL_TRY(db::Do(ctx, tx, db::GetUser, s.user_id));
    return Ok();
  });
}

Result<SessionPrincipal> ResolveSession(Core& c, const Context& ctx, std::string_view token,
                                        std::string_view kid, std::string_view org) {
  if (token.empty()) return std::unexpected(Refusef("sign in first: no session"));
  db::Session s;
  db::User u;
  if (!readSession(c, ctx, token, s, u)) return std::unexpected(Refusef("no such session"));
  Time now = Clock(c);
  if (s.kid != kid) return std::unexpected(Refusef("the session belongs to another device key"));
  if (s.revoked_at)
    return std::unexpected(sessionRefused(kErrSessionRevoked, "the session was ended or revoked"));
  if (now >= s.expires_at)
    return std::unexpected(sessionRefused(kErrSessionExpired, "the session expired"));
  Duration idle = idleTTL(c);
  if (now - s.last_seen > idle)
    return std::unexpected(sessionRefused(
        kErrSessionIdle,
        fmt::format("the session was idle for over {}: sign in again", FormatDuration(idle))));
  if (std::ranges::find(s.org_ids, org) == s.org_ids.end())
    return std::unexpected(Refusef("the session isn't for this org"));

  SessionPrincipal p{.UserID = u.id,
                     .HomeOrg = u.home_org.value_or(""),
                     .AMR = s.amr,
                     .SSO = s.sso_issuer.has_value()};
  if (s.sso_issuer && s.sso_subject) {
    p.SSOIssuer = *s.sso_issuer;
    p.SSOSubject = *s.sso_subject;
  }

  SettingsMap m;
  std::vector<db::UserRolesRow> bindings;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    bindings =
        KORVEL_TRY(db::Do(ctx, tx, db::UserRoles, {.org_id = std::string(org), .user_id = u.id}));
    return Ok();
  }));
  bool direct_owner = std::ranges::any_of(bindings, [](const db::UserRolesRow& b) {
    return b.role == "owner" && b.source == "direct";
  });
  std::string reason;
  if (!direct_owner) {
    if (p.HomeOrg == org) {
      auto it = m.find("require_sso");
      if (it != m.end() && it->second == "true") reason = "the org requires SSO";
    } else {
      reason = "a role outside the person's home org needs their home org's SSO";
    }
  }
  if (!reason.empty() && !p.SSO)
    return std::unexpected(Refusef("{}: sign in again with SSO", reason));
  for (const db::UserRolesRow& b : bindings) {
    if (!p.SSO && b.source != "direct") continue;
    if (std::ranges::find(p.Roles, b.role) == p.Roles.end()) p.Roles.push_back(b.role);
  }

  std::string status = KORVEL_TRY(adminDeviceStatus(c, ctx, org, p.HomeOrg, kid, u.id));
  if (status == "revoked")
    return std::unexpected(
        sessionRefused(kErrDeviceRevoked, deviceRevokedMsg(c, ctx, org, p.HomeOrg, kid, u.id)));
  KORVEL_TRY(sessionTooOld(c, ctx, org, p.HomeOrg, m, s));
  p.DeviceApproved = status == "approved";

  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::Do(ctx, tx, db::TouchSession, {.id = s.id, .last_seen = now});
  }));
  return p;
}

}  // namespace korvel::core
