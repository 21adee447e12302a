/*
 * Fills the verb table with the commands on invites, joins, people, passkeys and removal, and
 * holds the handlers behind them. A handler reads its arguments by name, makes the refusals that
 * depend on the caller's roles, and then calls the core, which does the actual work. A failed core
 * call comes back as the answer's error, and a success is turned into JSON. Nothing is kept here
 * between calls: state is reached through the Server passed in. Because checks run in sequence and
 * return at once, their order decides which error a caller sees.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/grant_service.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_owner.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "core/access/join.h"
#include "core/access/removal.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/people/passkeys.h"

namespace korvel::adminapi::verbs_access {

// Both defaults are repeated in the help text of "user join list" in userFills, so change them
// together.
constexpr int kJoinsDefault = 50;
constexpr std::chrono::hours kJoinsSince{7 * 24};

RunAnswer invite(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  core::Core& c = s.core();
  std::string role = Str(a, "role");
  // An unrecognised role leaves this empty. Empty equals no Role, so such a request passes the
  // Owner check below and reaches the core with no role set.
  const std::optional<Role> invited = FindEnum<Role>(role);
  if (!p.Operator && invited == Role::kOwner && !HoldsRole(p.Roles, Role::kOwner))
    return refused("only an Owner invites an Owner (decision 206)");
  // Two layers: the Result says whether the lookup worked, the optional inside it whether the
  // invite names a provider. Success with no provider is a normal case, which is why *sso is
  // tested again when the link is built.
  Result<std::optional<protocol::SSOProvider>> sso =
      core::InviteSSO(c, ctx, org, invited, Str(a, "sso_issuer"));
  if (!sso) return {.err = Fail(sso.error())};
  core::InviteReq req{.Org = org,
                      .Role = invited,
                      .Name = Str(a, "name"),
                      .Handle = Str(a, "handle"),
                      .Actor = Actor(p),
                      .UPN = Str(a, "upn"),
                      .SSO = *sso};
  // Copied only when the caller gave the flag, so that "not given" stays distinct from an explicit
  // false and the default can depend on the role and SSO.
  if (Has(a, "approve_device")) req.ApproveDevice = Bool(a, "approve_device");
  Result<core::NewInvite> made = core::createInvite(c, ctx, std::nullopt, req);
  if (!made) return {.err = Fail(made.error())};
  // Sent only after the invite exists, so a failed creation announces nothing. Tech, Requester and
  // Viewer invites send no notice.
  if (invited == Role::kOwner || invited == Role::kAdmin)
    notice(s, ctx, org, fmt::format("{} invited a new {} ({})", req.Actor, role, req.Name));
  boost::json::object out{{"invite", made->Code},
                          {"role", role},
                          {"name", req.Name},
                          {"handle", req.Handle},
                          {"expires_at", toJSON(made->ExpiresAt)}};
  // Taken from what the core made, not from the request: the caller may have left the flag out and
  // still get an approving invite.
  if (made->Shown.approve) out["approve_device"] = true;
  // A warning doesn't undo anything. The invite is already made, and the text travels beside its
  // code.
  if (std::string warning = core::InviteIdentWarning(c, ctx, req); !warning.empty())
    out["warning"] = warning;
  std::string link = core::InviteLink(c, org, made->Code, *sso ? &**sso : nullptr, made->Shown.role,
                                      made->Shown.name, made->Shown.approve);
  // The key is left out when there is no link, so a reader of the answer must treat "link" as
  // optional, like "warning" and "approve_device".
  if (!link.empty()) out["link"] = link;
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer inviteRenew(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  core::Core& c = s.core();
  std::string actor = Actor(p);
  Result<core::Renewed> r =
      core::RenewInvite(c, ctx, org, Str(a, "id"), Str(a, "sso_issuer"), actor);
  if (!r) return {.err = Fail(r.error())};
  // These three keys are common to both kinds of invite; the rest depends on the kind. The code is
  // a new one, and "replaces" tells the caller which invite it stands in for.
  boost::json::object out{{"invite", r->Code}, {"id", r->ID}, {"replaces", r->Replaces}};
  // A device invite is for a person who already exists, so it returns early with the user and the
  // next step, and with no role, name, link or notice.
  if (r->Kind == "add-device") {
    out["user"] = r->User;
    out["expires_at"] = toJSON(r->ExpiresAt);
    out["next"] = kAddDeviceNext;
    return {.answer = std::move(out), .err = Ok()};
  }
  if (r->Role == Role::kOwner || r->Role == Role::kAdmin)
    notice(s, ctx, org,
           fmt::format("{} renewed the invite of a new {} ({})", actor, r->Role, r->Name));
  out["role"] = TextOrEmpty(r->Role);
  out["name"] = r->Name;
  out["handle"] = r->Handle;
  out["expires_at"] = toJSON(r->ExpiresAt);
  // An invite may carry no shown details. The link is then built from a default JoinShown, not
  // from the role and name put in the answer above.
  protocol::JoinShown shown = r->Shown.value_or(protocol::JoinShown{});
  if (shown.approve) out["approve_device"] = true;
  std::string link = core::InviteLink(c, org, r->Code, r->SSO ? &*r->SSO : nullptr, shown.role,
                                      shown.name, shown.approve);
  if (!link.empty()) out["link"] = link;
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer joinList(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  // Counted back from the core's clock, not the system's, so the window agrees with the core's
  // idea of now. A given "since" replaces it entirely.
  Time since = core::Clock(s.core()) - kJoinsSince;
  if (std::string text = Str(a, "since"); !text.empty()) {
    Result<Time> t = ParseRFC3339(text);
    if (!t) return refused("since: want an RFC 3339 time (2026-11-10T09:00:00Z)");
    since = *t;
  }
  // Passed on as given; a value beyond int stays beyond the core's range.
  int64_t limit = Has(a, "limit") ? Int(a, "limit") : kJoinsDefault;
  // Clamp before narrowing: 5000000000 becomes 2147483647 here, while a bare cast to a 32-bit int
  // would wrap it to 705032704, a plausible but wrong limit.
  limit = std::clamp<int64_t>(limit, INT_MIN, INT_MAX);
  Result<std::vector<core::JoinRow>> rows =
      core::ListJoins(s.core(), ctx, org, since, static_cast<int>(limit));
  if (!rows) return {.err = Fail(rows.error())};
  return encodedAnswer(*rows);
}

RunAnswer userList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::vector<core::Person>> people = core::ListPeople(s.core(), ctx, org);
  if (!people) return {.err = Fail(people.error())};
  // This list drops partner people, while peopleList keeps them and has them named.
  std::erase_if(*people, [&](const core::Person& p) { return partnerPerson(p, org); });
  return encodedAnswer(*people);
}

RunAnswer peopleList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  // A failed view skips the naming and goes straight to answer(), which reports the error.
  Result<core::People> view = core::ListPeopleView(s.core(), ctx, org);
  // Without a grants engine (NoGrants) the partners go unnamed.
  if (view)
    namePartners(*view, [&](const std::vector<std::string>& ids) {
      return s.grants().PartnerNames(ctx, org, ids);
    });
  return answer(view);
}

// Someone else's devices and passkeys are an Admin's (the core checks that
// the person is below them).
bool selfOrAdmin(const Principal& p, std::string_view user) {
  // The id is compared as text, so only the exact form that Text() gives counts as oneself. An
  // Operator gets no special treatment here; callers deal with that case first.
  return (p.User && user == p.User->Text()) || HoldsRole(p.Roles, Role::kAdmin);
}

RunAnswer addDevice(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string user = Str(a, "user");
  // Runs on the raw text before it is parsed, so a non-Admin who sends a malformed id gets this
  // refusal and not a parse error.
  if (!p.Operator && !selfOrAdmin(p, user))
    return refused("only an Admin adds a device for someone else, and only for someone below them");
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  Result<core::InviteCode> code =
      core::createAddDeviceInvite(s.core(), ctx, org, *who, Actor(p), std::nullopt);
  if (!code) return {.err = Fail(code.error())};
  return {.answer = boost::json::object{{"invite", code->Code},
                                        {"user", user},
                                        {"expires_at", toJSON(code->ExpiresAt)},
                                        {"next", kAddDeviceNext}},
          .err = Ok()};
}

// The two refusals of the passkey verbs, in their order.
std::optional<RunAnswer> passkeyRefusal(const Principal& p, std::string_view user) {
  // Comes first, so an Operator is turned away whatever roles or user id came with the call. This
  // is the reverse of addDevice, where an Operator skips the role check.
  if (p.Operator) return refused(kNoPasskeys);
  if (!selfOrAdmin(p, user))
    return refused("only an Admin manages someone else's passkeys, and only someone below them");
  return std::nullopt;
}

RunAnswer passkeyList(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string user = Str(a, "user");
  if (auto no = passkeyRefusal(p, user)) return *no;
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  return answer(core::ListPersonPasskeys(s.core(), ctx, org, *who, Actor(p)));
}

RunAnswer passkeyRemove(const Context& ctx, Server& s, Principal p, const Args& a,
                        const OrgID& org) {
  std::string user = Str(a, "user");
  if (auto no = passkeyRefusal(p, user)) return *no;
  std::optional<Bytes> cred = b64urlArg(Str(a, "credential"));
  // Text that doesn't decode and text that decodes to nothing get the same refusal, so the core is
  // never asked to remove an empty credential id.
  if (!cred || cred->empty())
    return refused("--credential isn't a base64url credential id (korvel user passkey list)");
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  return answer(core::RemovePersonPasskey(s.core(), ctx, org, *who, p.Session, *cred, Actor(p)));
}

RunAnswer userRemove(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // An Operator removes the person from the one org named in the call. For anyone else the list
  // comes from adminOrgs, and the org argument isn't used.
  std::vector<OrgID> orgs = p.Operator ? std::vector<OrgID>{org} : adminOrgs(s, ctx, p);
  // A person id not of its form names a person no row holds.
  std::optional<PersonID> user = PersonID::Parse(Str(a, "user"));
  if (!user) return {.err = Fail(core::RemovePersonNotFound(Str(a, "user")))};
  core::RemoveOutcome out = core::RemovePerson(s.core(), ctx, orgs, *user, Actor(p));
  // The outcome carries status and result side by side; the result is read only once the status is
  // good.
  if (!out.status) return {.err = out.status};
  return {.answer = toJSON(out.result), .err = Ok()};
}

// Invites and joins, the org's people, a person's devices and passkeys, and
// a person removed.
void userFills(Fills& f) {
  // The argument names declared in this table are the same strings the handlers pass to Str, Bool,
  // Int and Has. Rename one only together with the other.
  f["user invite"] = orgForm(
      {str("role", true, "owner | admin | tech | requester | viewer"),
       str("name", false, "the person's display name, locked once set (else their SSO name)"),
       str("handle", false, "their unique, locked identifier (else their SSO email)"),
       str("sso_issuer", false,
           "the SSO provider the join link names, when the org trusts several (default: the "
           "org's only one; an Owner's link names none)"),
       flag("approve_device",
            "this invite approves the computer the person joins from (both its keys, one join; "
            "needs invite_v2 on). Default: on with SSO (with --upn) and for a Tech, Requester or "
            "Viewer; off for an Admin without SSO; never for an Owner"),
       str("upn", false,
           "the person's work sign-in name (name@domain): their SSO sign-in must match it to "
           "join (needed to approve the computer in an org with SSO)")},
      invite);
  f["user invite list"] =
      orgForm({flag("all", "also the used, expired and revoked invites")},
              [](const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
                return answer(core::ListInvites(s.core(), ctx, org, Bool(a, "all")));
              });
  f["user join list"] = orgForm({str("since", false, "RFC 3339, inclusive (default: 7 days ago)"),
                                 MakeArg("limit", "int", false, "default 50, max 500")},
                                joinList);
  // Shared by revoke and renew, so both describe the id in the same words.
  const Arg inviteId = str("id", true, "the invite's id, as user invite list shows it");
  f["user invite revoke"] = orgForm(
      {inviteId}, [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        return ok(core::RevokeInvite(s.core(), ctx, org, Str(a, "id"), Actor(p)));
      });
  f["user invite renew"] = orgForm(
      {inviteId, str("sso_issuer", false,
                     "a join invite: the SSO provider the new link names, when the org trusts "
                     "several (as user invite)")},
      inviteRenew);
  f["user list"] = orgForm({}, userList);
  f["people list"] = orgForm({}, peopleList);
  f["user add-device"] =
      orgForm({str("user", true, "the person's id (yourself, or anyone as an Admin)")}, addDevice);
  // Shared by the two passkey verbs. Its text differs from add-device's, but all three go through
  // selfOrAdmin.
  const Arg below =
      str("user", true, "the person's id (yourself, or anyone below you as an Admin)");
  f["user passkey list"] = orgForm({below}, passkeyList);
  f["user passkey remove"] =
      orgForm({below, str("credential", true,
                          "the passkey's credential id, base64url, as user passkey list shows it")},
              passkeyRemove);
  f["user remove"] = orgForm({str("user", true, "the person's id")}, userRemove);
}

}  // namespace korvel::adminapi::verbs_access
