/*
 * Answers who a session token belongs to and what that session can do in each of its orgs. ShowMe
 * reads the session, sets up the facts that hold for all orgs, then calls orgView once per org id
 * in the session and adds the home org's admin devices and the result of others. An org the
 * session can't use right now still gets an entry, with need and why set, whereas an error passed
 * up by KORVEL_TRY ends the whole answer.
 */
#include "core/entry/me.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/admin_device_state.h"
#include "base/admin_device_verdict.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/entry/session_add.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/people/session_length.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/write_window.h"
#include "registry/state.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// Whether the folded registry holds the org, unbroken, under the row's
// display name. Without a registry state nothing is confirmed.
bool namedByOwner(const registry::State* st, const db::Org& o) {
  if (!st) return true;
  const registry::OrgState* r = st->Org(o.id);
  return !(r && r->broken.empty() && r->display_name == o.display_name);
}

// The session's ids, checked once for the view of every org.
struct sessionIDs {
  PersonID user;
  std::optional<OrgID> home;
  KeyID kid;
};

// Fills in the org's own facts first, then decides in turn whether SSO is missing, whether the
// session has ended there and which roles remain.
Result<OrgSession> orgView(Core& c, const Context& ctx, const registry::State* reg,
                           const db::Session& s, const Me& me, const sessionIDs& id,
                           std::string_view token, bool browser, std::string_view org) {
  OrgSession out{.org = std::string(org)};
  SettingsMap m;
  std::vector<db::UserRolesRow> bindings;
  // The settings and role bindings are copied out of the transaction, since the checks after it
  // run outside and need both.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
    out.handle = o.handle;
    out.display_name = o.display_name;
    out.registry_state = Text(o.registry_state);
    out.ring = o.ring;
    out.named_by_owner = namedByOwner(reg, o);
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    bindings =
        KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(me.user)}));
    return Ok();
  }));
  // The store took the org: its id is of form.
  const OrgID in = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  std::string reason = ssoReason(bindings, m, id.home, in);
  if (!reason.empty() && !me.sso) {
    out.need = "sso";
    out.why = std::move(reason);
  } else {
    for (const db::UserRolesRow& b : bindings) {
      // A session without SSO gets credit for direct bindings alone. The same role may come from
      // several bindings, so it is added once, at its first place.
      if (!me.sso && b.source != "direct") continue;
      if (std::ranges::find(out.roles, b.role) == out.roles.end()) out.roles.push_back(b.role);
    }
    SessionEnd end = KORVEL_TRY(sessionEndsIn(c, ctx, in, id.home, m, s));
    // A refusal is an answer, not an error: the entry stays but loses the roles gathered just
    // above, so no role is shown for an ended session.
    if (end.refusal) {
      out.need = "session_expired";
      out.why = end.refusal->text();
      out.roles.clear();
    } else {
      // The earliest limit wins: if the org allows until 18:00, the session expires at 20:00 and
      // idles out at 17:30, this is 17:30.
      out.session_until = std::min({end.end, me.expires_at, me.idle_until});
    }
  }
  // The view has no failure here: a decision that can't be had (a home org's
  // answer) shows as no device, never as an approval.
  Result<AdminDeviceVerdict> status =
      adminDeviceStatus(c, ctx, NamedOrg(org), id.home, id.kid, id.user);
  out.admin_device = Text(status.value_or(AdminDeviceVerdict::kNone));
  // An org that still needs something has no write window to ask for. A zero time means no open
  // window and leaves the member unset.
  if (out.need.empty()) {
    Time until = KORVEL_TRY(WriteWindowUntil(c, ctx, token, in, id.home, browser));
    if (until != Time{}) out.write_window_until = until;
  }
  return out;
}

}  // namespace

Result<Me> ShowMe(Core& c, const Context& ctx, std::string_view token,
                  const std::optional<KeyID>& kid, std::string_view sso_token) {
  db::Session s;
  db::User u;
  // Whatever the reason a session can't be read, the caller gets this one refusal.
  if (!readSession(c, ctx, token, s, u)) return std::unexpected(Refusef("no such session"));

  Me me{.user = u.id,
        .name = u.display_name,
        .ident = u.ident,
        .home_org = u.home_org.value_or(""),
        .sso = s.sso_issuer.has_value(),
        .device = kid,
        .expires_at = s.expires_at,
        .idle_until = Clock(c) + std::chrono::duration_cast<Time::duration>(idleTTL(c))};

  // An unreachable or unfoldable registry only leaves the names unconfirmed.
  Result<std::shared_ptr<const registry::State>> reg = RegistryState(c, ctx);
  // A plain pointer into the state that reg owns, so reg has to outlive the loop over the orgs.
  const registry::State* st = reg ? reg->get() : nullptr;
  // The row's ids, and the key the caller verified.
  // The key the caller verified.
  KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  // Has to come before key is moved into id below; the same goes for any other use of user or
  // home.
  bool browser = keyIsBrowser(c, ctx, key);
  PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", me.user));
  std::optional<OrgID> home = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", me.home_org));
  const sessionIDs id{.user = std::move(user), .home = std::move(home), .kid = std::move(key)};
  for (const std::string& org : s.org_ids)
    me.orgs.push_back(KORVEL_TRY(orgView(c, ctx, st, s, me, id, token, browser, org)));

  bool elsewhere = KORVEL_TRY(homeElsewhere(c, ctx, id.home));
  // The devices are read just when there is a home org and it isn't held elsewhere; otherwise the
  // list stays empty.
  if (!me.home_org.empty() && !elsewhere) {
    std::vector<db::ListUserAdminDevicesRow> rows;
    KORVEL_TRY(c.DB->InOrg(ctx, me.home_org, [&](store::Tx& tx) -> Status {
      rows =
          KORVEL_TRY(db::ListUserAdminDevices(ctx, tx, {.org_id = tx.Org(), .user_id = me.user}));
      return Ok();
    }));
    for (db::ListUserAdminDevicesRow& r : rows) {
      // An expiry is passed on for a pending request alone; for a device in another state it is
      // left out even if the row has one.
      bool dated = r.status == AdminDeviceStatus::kPending;
      me.admin_devices.push_back({.kid = std::move(r.kid),
                                  .status = Text(r.status),
                                  .name = std::move(r.name),
                                  .os = std::move(r.os),
                                  .created_at = r.created_at,
                                  .expires_at = dated ? r.expires_at : std::nullopt});
    }
  }
  OthersView out = KORVEL_TRY(others(c, ctx, id.home, sso_token, s));
  me.others = std::move(out.Orgs);
  me.rules_checked = out.RulesChecked;
  return me;
}

}  // namespace korvel::core
