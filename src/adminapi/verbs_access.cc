#include "adminapi/verbs_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "adminapi/adminapi.h"
#include "adminapi/grant_service.h"
#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_owner.h"
#include "auth/oidc.h"
#include "base/admin_device_state.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/access/admindevice.h"
#include "core/access/join.h"
#include "core/access/owner_approval.h"
#include "core/access/owner_unbind.h"
#include "core/access/pair.h"
#include "core/access/roles.h"
#include "core/access/trust_rules.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/entry/me.h"
#include "core/entry/session_add.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/people/passkeys.h"
#include "core/people/session_end.h"
#include "core/people/session_length.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "core/service/org_rows.h"
#include "core/stepup/write_window.h"
#include "store/db/access.h"

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Bool;
using adminclient::Has;
using adminclient::Int;
using adminclient::Str;

namespace verbs_access {

constexpr std::string_view kNoSession = "the instance operator has no session";
constexpr std::string_view kNoPasskeys = "the instance operator manages no one's passkeys";
constexpr std::string_view kAddDeviceNext =
    "on the new device: korvel signup --invite <code> (a passkey); then an Admin approves the "
    "device";
constexpr int kJoinsDefault = 50;
constexpr std::chrono::hours kJoinsSince{7 * 24};

// One row of the table: its constants; the arguments and run come after.
struct Row {
  std::string_view noun, verb, role;
  bool write = false, dry = false, batch = false, bootstrap = false;
  std::string_view exempt;
  std::string_view help;
};

// The table, in its order.
constexpr Row kRows[] = {
    {"me", "show", "viewer", false, false, false, false, "",
     "who this session is: the orgs it covers (display name, registry state, roles, admin device), "
     "the other orgs you reach (others: session add opens one), your admin devices, when it ends"},
    {"session", "add", "viewer", false, false, false, false, "",
     "open one more org in this session (one you gained since you signed in: me show's others) "
     "with your passkey; the session keeps its end time"},
    {"session", "end", "viewer", true, false, false, false,
     "ends only the caller's own session: it takes access away, never grants it",
     "end this session: the next command asks for your passkey again (a lock when you step away)"},
    {"session", "lock", "viewer", true, false, false, false,
     "ends only the caller's own write window: it takes access away, never grants it",
     "end this session's write window: reads go on, and the next change asks for your passkey"},
    {"user", "invite", "admin", true, false, false, false, "",
     "a one-time invitation to a role (shown once); the person's home org is this org; an invited "
     "Owner is bound by an existing Owner's passkey"},
    {"user", "invite list", "admin", false, false, false, false, "",
     "the org's open invites, join and add-device: id (12 characters of the code's hash), name, "
     "handle or person, role, minted by, when, expiry; never the code or link (--all: used, "
     "expired and revoked ones too)"},
    {"user", "join list", "admin", false, false, false, false, "",
     "the org's invite joins below Owner (an Owner is bound by the signer, and the alert skips it "
     "too), newest first, as the Admins' join alert told them: who, role, when, invited by, the "
     "computer and its key, whether the invite approved it, whether it proved its TPM, and its "
     "devices' states now: approved, pending, revoked, dormant, denied, blocked (revoke with tech "
     "revoke --user and admin-device revoke)"},
    {"user", "invite revoke", "admin", true, true, true, false, "",
     "end an open invite now: its code and link stop working (an Owner invite only an Owner's; an "
     "add-device invite whoever could make it)"},
    {"user", "invite renew", "admin", true, false, false, false, "",
     "a new link for an open invite (shown once), in one step: the old code and link stop "
     "working; the same role, name and handle (or person), a fresh expiry; who may and who hears, "
     "as user invite or user add-device"},
    {"user", "list", "admin", false, false, false, false, "",
     "the org's people: name, identifier, home org and roles (a partner's people are left out: "
     "see people list's rules)"},
    {"people", "list", "viewer", false, false, false, false, "",
     "the People page: names and roles, and one line per IdP trust rule (a partner's people only "
     "as a count)"},
    {"user", "add-device", "viewer", true, false, false, false, "",
     "a one-time invite that adds a passkey and device to an existing person, in their home org; "
     "the device then waits for an approval"},
    {"user", "passkey list", "viewer", false, false, false, false, "",
     "a person's sign-in passkeys, in their home org: credential id, the device name it was "
     "registered from, when, and the orgs where it is their Owner passkey (yourself, or someone "
     "below you)"},
    {"user", "passkey remove", "viewer", true, false, false, false, "",
     "retire one sign-in passkey of a person, in their home org (yourself, or someone below you; "
     "an Owner's only by themselves): never an Owner passkey (that is owner rotate) and never "
     "their last; their sessions end (but yours, on your own); devices stay"},
    {"user", "remove", "admin", true, false, false, false, "",
     "remove a person from every org you administer in this session: roles, admin and tech "
     "devices; their credentials too when no role is left"},
    {"role", "bind", "admin", true, true, false, false, "",
     "grant a user a direct role (admin, tech, requester or viewer; an Owner comes by invite); "
     "making an Admin tells the org's Owners"},
    {"role", "unbind", "admin", true, true, false, false, "",
     "remove a direct role (an Admin removes Admins, never an Owner); removing an Admin tells the "
     "org's Owners"},
    {"role", "list", "viewer", false, false, false, false, "",
     "role bindings (direct and from IdP rules; a partner's people are left out: people list "
     "counts them per rule)"},
    {"idp", "trust add", "admin", true, true, false, false, "",
     "trust an OIDC issuer and group as a role (\"issuer X, group Y, as Tech\")"},
    {"idp", "trust list", "admin", false, false, false, false, "", "the org's OIDC trust rules"},
    {"idp", "trust remove", "admin", true, true, false, false, "",
     "remove a trust rule and the roles it granted (a rule that grants Admin: an Owner)"},
    {"admin-device", "approve", "admin", true, true, false, false, "",
     "approve a device key for privileged writes (it registers itself when its user signs in)"},
    {"admin-device", "revoke", "admin", true, true, false, false, "", "revoke an admin device"},
    {"admin-device", "recover", "owner", true, false, false, true, "",
     "an Owner who lost every approved device approves the one they're signed in on with their "
     "emergency key: two of its three parts make --signature (the CLI asks for them), with a "
     "step-up from your Owner passkey. The key is then spent"},
    {"admin-device", "outside", "admin", false, false, false, false, "",
     "devices of people from other orgs that have acted here, with their home org; block one "
     "with admin-device revoke"},
    {"admin-device", "list", "admin", false, false, false, false, "", "the org's admin devices"},
    {"approval", "list", "admin", false, false, false, false, "",
     "pending approvals (anchor use, tech devices, over-limit mints); pending admin devices are "
     "in admin-device list"},
    {"approval", "approve", "owner", true, false, false, false,
     "the Owner's assertion over the approval is itself an action-bound passkey proof, which the "
     "signer re-verifies",
     "an Owner's passkey approval of anchor use: the assertion over the approval's challenge (the "
     "signer re-verifies it)"},
    {"approval", "deny", "admin", true, false, false, false, "",
     "deny a pending approval (anchor use needs an Owner; tech devices and over-limit mints an "
     "Admin): it can never be approved after. A denied tech device's request closes and the key "
     "may register again; a deny ends no live session: `tech revoke` cuts one (in a client org, "
     "`tech unblock` lifts its block of an outside person's device; in the person's home org a "
     "revoke stays)"},
    {"approval", "pairs", "admin", false, false, false, false, "",
     "tech computers waiting for both approvals: one person's pending tech-device request and "
     "admin-device request filed by the same join, or (for others) with the same reported name "
     "(a hint, never the trust); approve-pair or deny-pair takes both; an admin device waiting on "
     "its own is in admin-device list"},
    {"approval", "approve-pair", "admin", true, false, false, false, "",
     "approve a tech's computer in one step-up: its tech-device request (--approval) and the same "
     "person's admin-device request (--kid); each row is audited, linked by a group id. Either "
     "row can still be approved on its own"},
    {"approval", "deny-pair", "admin", true, false, false, false, "",
     "deny a tech's computer: its tech-device request (--approval; the key may register again) "
     "and the same person's admin-device request (--kid; closed, not blocked: their next sign-in "
     "asks again)"},
    {"owner", "unbind", "owner", true, false, false, false, "",
     "remove an Owner: --user asks for another Owner's passkey approval; --approval finishes it "
     "(the signer unbinds their Owner passkey; that passkey is deleted, every session of theirs "
     "and their admin devices here are revoked, their open anchor-use approvals denied, then "
     "their Owner role goes; it pages). Never the last Owner"},
    {"owner", "rotate", "owner", true, false, false, false, "",
     "replace your own Owner passkey: register the new one first (user add-device, then approve "
     "that device), then --credential asks for your current passkey's approval; --approval with "
     "--new-assertion finishes it (the signer swaps the key; your other sessions and admin "
     "devices are revoked and the old passkey deleted; tech devices aren't: tech revoke)"},
    {"owner", "bind", "owner", true, false, false, true,
     "bootstrap: finishes a binding its approval already fixed",
     "finish binding a later Owner's passkey once an existing Owner approved it (an org's first "
     "Owner is bound at sign-up)"},
    {"owner", "emergency-key new", "owner", true, false, false, false, "",
     "register a new emergency key you made on this machine: its public key and set id (the CLI "
     "makes the key, shows its three parts and sends only these). Your active key, if any, is "
     "retired"},
    {"owner", "emergency-key retire", "owner", true, false, false, false, "",
     "cancel your active emergency key: its parts approve nothing from now on"},
    {"owner", "emergency-key show", "owner", false, false, false, false, "",
     "your emergency keys: the active one (if any), and the used and cancelled ones"},
};

Arg str(std::string name, bool required, std::string help) {
  return MakeArg(std::move(name), "string", required, std::move(help));
}
Arg flag(std::string name, std::string help) {
  return MakeArg(std::move(name), "bool", false, std::move(help));
}
Arg jsonArg(std::string name, bool required, std::string help) {
  return MakeArg(std::move(name), "json", required, std::move(help));
}
const Arg& ownOrg() {
  static const Arg a = str("org", false, "org handle or id (default: the profile's)");
  return a;
}

RunAnswer refused(std::string_view text) { return {.err = Fail(core::Refusef("{}", text))}; }

// A notice to the org's Owners after a committed change; callers leave a
// dry run out where the verb says so.
void notice(Server& s, const Context& ctx, std::string_view org, const std::string& text) {
  // The org the verb resolved: of its form.
  if (Result<OrgID> o = storeOrg(org)) s.core().Integrations->Notify(ctx, *o, "admin-change", text);
}
void noticeUnlessDry(Server& s, const Context& ctx, std::string_view org, const std::string& text) {
  if (!store::IsDryRun(ctx)) notice(s, ctx, org, text);
}

// The session form: the operator has none.
RunFn sessionRun(
    std::function<RunAnswer(const Context&, Server&, const Principal&, const Args&)> f) {
  return [f = std::move(f)](const Context& ctx, Server& s, Principal p, const Args& a) {
    if (p.Operator) return refused(kNoSession);
    return f(ctx, s, p, a);
  };
}

// A read of the org's rows by one query in one org transaction.
template <auto& Query>
RunAnswer orgRows(const Context& ctx, Server& s, const std::string& org) {
  Result<OrgID> o = storeOrg(org);
  if (!o) return {.err = Fail(o.error())};
  auto rows = core::ListOrgRows(s.core(), ctx, *o, Query);
  if (!rows) return {.err = Fail(rows.error())};
  return encodedAnswer(*rows);
}

// A person held here only by another org's IdP rules.
bool partnerPerson(const core::Person& p, std::string_view org) {
  if (p.home_org.empty() || p.home_org == org || p.roles.empty()) return false;
  return std::all_of(p.roles.begin(), p.roles.end(),
                     [](const core::PersonRole& r) { return r.source.starts_with("oidc-rule:"); });
}

RunAnswer invite(const Context& ctx, Server& s, Principal p, const Args& a,
                 const std::string& org) {
  core::Core& c = s.core();
  std::string role = Str(a, "role");
  const std::optional<Role> invited = FindEnum<Role>(role);
  if (!p.Operator && invited == Role::kOwner && !HoldsRole(p.Roles, Role::kOwner))
    return refused("only an Owner invites an Owner (decision 206)");
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<std::optional<protocol::SSOProvider>> sso =
      core::InviteSSO(c, ctx, *o, role, Str(a, "sso_issuer"));
  if (!sso) return {.err = Fail(sso.error())};
  core::InviteReq req{.Org = *o,
                      .Role = role,
                      .Name = Str(a, "name"),
                      .Handle = Str(a, "handle"),
                      .Actor = Actor(p),
                      .UPN = Str(a, "upn"),
                      .SSO = *sso};
  if (Has(a, "approve_device")) req.ApproveDevice = Bool(a, "approve_device");
  Result<core::NewInvite> made = core::createInvite(c, ctx, std::nullopt, req);
  if (!made) return {.err = Fail(made.error())};
  if (invited == Role::kOwner || invited == Role::kAdmin)
    notice(s, ctx, org, fmt::format("{} invited a new {} ({})", req.Actor, role, req.Name));
  boost::json::object out{{"invite", made->Code},
                          {"role", role},
                          {"name", req.Name},
                          {"handle", req.Handle},
                          {"expires_at", toJSON(made->ExpiresAt)}};
  if (made->Shown.approve) out["approve_device"] = true;
  std::string link = core::InviteLink(c, *o, made->Code, *sso ? &**sso : nullptr, made->Shown.role,
                                      made->Shown.name, made->Shown.approve);
  if (!link.empty()) out["link"] = link;
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer inviteRenew(const Context& ctx, Server& s, Principal p, const Args& a,
                      const std::string& org) {
  core::Core& c = s.core();
  std::string actor = Actor(p);
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<core::Renewed> r =
      core::RenewInvite(c, ctx, *o, Str(a, "id"), Str(a, "sso_issuer"), actor);
  if (!r) return {.err = Fail(r.error())};
  boost::json::object out{{"invite", r->Code}, {"id", r->ID}, {"replaces", r->Replaces}};
  if (r->Kind == "add-device") {
    out["user"] = r->User;
    out["expires_at"] = toJSON(r->ExpiresAt);
    out["next"] = kAddDeviceNext;
    return {.answer = std::move(out), .err = Ok()};
  }
  if (r->Role == "owner" || r->Role == "admin")
    notice(s, ctx, org,
           fmt::format("{} renewed the invite of a new {} ({})", actor, r->Role, r->Name));
  out["role"] = r->Role;
  out["name"] = r->Name;
  out["handle"] = r->Handle;
  out["expires_at"] = toJSON(r->ExpiresAt);
  protocol::JoinShown shown = r->Shown.value_or(protocol::JoinShown{});
  if (shown.approve) out["approve_device"] = true;
  std::string link = core::InviteLink(c, *o, r->Code, r->SSO ? &*r->SSO : nullptr, shown.role,
                                      shown.name, shown.approve);
  if (!link.empty()) out["link"] = link;
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer joinList(const Context& ctx, Server& s, Principal, const Args& a,
                   const std::string& org) {
  Time since = core::Clock(s.core()) - kJoinsSince;
  if (std::string text = Str(a, "since"); !text.empty()) {
    Result<Time> t = ParseRFC3339(text);
    if (!t) return refused("since: want an RFC 3339 time (2026-11-10T09:00:00Z)");
    since = *t;
  }
  // Passed on as given; a value beyond int stays beyond the core's range.
  int64_t limit = Has(a, "limit") ? Int(a, "limit") : kJoinsDefault;
  limit = std::clamp<int64_t>(limit, INT_MIN, INT_MAX);
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<std::vector<core::JoinRow>> rows =
      core::ListJoins(s.core(), ctx, *o, since, static_cast<int>(limit));
  if (!rows) return {.err = Fail(rows.error())};
  return encodedAnswer(*rows);
}

RunAnswer userList(const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<std::vector<core::Person>> people = core::ListPeople(s.core(), ctx, *o);
  if (!people) return {.err = Fail(people.error())};
  std::erase_if(*people, [&](const core::Person& p) { return partnerPerson(p, org); });
  return encodedAnswer(*people);
}

RunAnswer peopleList(const Context& ctx, Server& s, Principal, const Args&,
                     const std::string& org) {
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<core::People> view = core::ListPeopleView(s.core(), ctx, *o);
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
  return (p.User && user == p.User->Text()) || HoldsRole(p.Roles, Role::kAdmin);
}

RunAnswer addDevice(const Context& ctx, Server& s, Principal p, const Args& a,
                    const std::string& org) {
  std::string user = Str(a, "user");
  if (!p.Operator && !selfOrAdmin(p, user))
    return refused("only an Admin adds a device for someone else, and only for someone below them");
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  Result<core::InviteCode> code =
      core::createAddDeviceInvite(s.core(), ctx, *o, *who, Actor(p), std::nullopt);
  if (!code) return {.err = Fail(code.error())};
  return {.answer = boost::json::object{{"invite", code->Code},
                                        {"user", user},
                                        {"expires_at", toJSON(code->ExpiresAt)},
                                        {"next", kAddDeviceNext}},
          .err = Ok()};
}

// The two refusals of the passkey verbs, in their order.
std::optional<RunAnswer> passkeyRefusal(const Principal& p, std::string_view user) {
  if (p.Operator) return refused(kNoPasskeys);
  if (!selfOrAdmin(p, user))
    return refused("only an Admin manages someone else's passkeys, and only someone below them");
  return std::nullopt;
}

RunAnswer passkeyList(const Context& ctx, Server& s, Principal p, const Args& a,
                      const std::string& org) {
  std::string user = Str(a, "user");
  if (auto no = passkeyRefusal(p, user)) return *no;
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  return answer(core::ListPersonPasskeys(s.core(), ctx, *o, *who, Actor(p)));
}

RunAnswer passkeyRemove(const Context& ctx, Server& s, Principal p, const Args& a,
                        const std::string& org) {
  std::string user = Str(a, "user");
  if (auto no = passkeyRefusal(p, user)) return *no;
  std::optional<Bytes> cred = b64urlArg(Str(a, "credential"));
  if (!cred || cred->empty())
    return refused("--credential isn't a base64url credential id (korvel user passkey list)");
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return {.err = Fail(o.error())};
  Result<PersonID> who = core::ParseNamedPerson(user);
  if (!who) return {.err = Fail(who.error())};
  return answer(core::RemovePersonPasskey(s.core(), ctx, *o, *who, p.Session, *cred, Actor(p)));
}

RunAnswer userRemove(const Context& ctx, Server& s, Principal p, const Args& a,
                     const std::string& org) {
  std::vector<std::string> orgs = p.Operator ? std::vector<std::string>{org} : adminOrgs(s, ctx, p);
  // A person id not of its form names a person no row holds.
  std::optional<PersonID> user = PersonID::Parse(Str(a, "user"));
  if (!user) return {.err = Fail(core::RemovePersonNotFound(Str(a, "user")))};
  core::RemoveOutcome out = core::RemovePerson(s.core(), ctx, orgs, *user, Actor(p));
  if (!out.status) return {.err = out.status};
  return {.answer = toJSON(out.result), .err = Ok()};
}

RunAnswer roleBind(const Context& ctx, Server& s, Principal p, const Args& a,
                   const std::string& org) {
  std::string user = Str(a, "user"), role = Str(a, "role"), actor = Actor(p);
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  // A person id not of its form names a person no row holds.
  std::optional<PersonID> u = PersonID::Parse(user);
  if (!u) return ok(Fail(core::BindRoleNotFound(user, role)));
  Status st = core::BindRole(s.core(), ctx, *o, *u, role, actor);
  if (st && FindEnum<Role>(role) == Role::kAdmin)
    noticeUnlessDry(s, ctx, org, fmt::format("{} made {} an Admin", actor, user));
  return ok(st);
}

RunAnswer roleUnbind(const Context& ctx, Server& s, Principal p, const Args& a,
                     const std::string& org) {
  std::string user = Str(a, "user"), role = Str(a, "role"), actor = Actor(p);
  const std::optional<Role> unbound = FindEnum<Role>(role);
  if (unbound == Role::kOwner) return requestOwnerUnbind(ctx, s, org, user, p);
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  std::optional<PersonID> u = PersonID::Parse(user);
  if (!u) return ok(Fail(core::UnbindRoleNotFound(user, role)));
  Status st = core::UnbindRole(s.core(), ctx, *o, *u, role, actor);
  if (st && unbound == Role::kAdmin)
    noticeUnlessDry(s, ctx, org, fmt::format("{} removed {}'s Admin role", actor, user));
  return ok(st);
}

RunAnswer roleList(const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
  Result<OrgID> o = storeOrg(org);
  if (!o) return {.err = Fail(o.error())};
  auto listed = core::ListOrgRows(s.core(), ctx, *o, store::db::ListRoleBindings);
  if (!listed) return {.err = Fail(listed.error())};
  std::vector<store::db::RoleBinding>& bindings = *listed;
  Result<std::vector<core::Person>> people = core::ListPeople(s.core(), ctx, *o);
  if (!people) return {.err = Fail(people.error())};
  std::set<std::string, std::less<>> partners;
  for (const core::Person& p : *people)
    if (partnerPerson(p, org)) partners.insert(p.id);
  if (!partners.empty())
    std::erase_if(bindings,
                  [&](const store::db::RoleBinding& b) { return partners.contains(b.user_id); });
  return encodedAnswer(bindings);
}

RunAnswer trustAdd(const Context& ctx, Server& s, Principal p, const Args& a,
                   const std::string& org) {
  auth::MfaClaims mfa;
  if (auto it = a.find("mfa_claim"); it != a.end()) {
    if (Status st = json::Unmarshal(it->second.text, &mfa); !st)
      return {.err = Fail(core::Refusef("--mfa_claim: {}", st.error().text()))};
  }
  std::string role = Str(a, "role"), home = Str(a, "home_org");
  bool owner = isOwner(p);
  if (FindEnum<Role>(role) == Role::kAdmin && !owner)
    return refused("only an Owner trusts an IdP group as Admin");
  if (!home.empty() && !owner) return refused("only an Owner names a rule's home org");
  core::TrustRuleReq req{.Org = org,
                         .Issuer = Str(a, "issuer"),
                         .ClientID = Str(a, "client_id"),
                         .Claim = Str(a, "claim"),
                         .Value = Str(a, "value"),
                         .Role = role,
                         .MFA = std::move(mfa),
                         .AutoApprove = Bool(a, "auto_approve_devices"),
                         .HomeOrg = home,
                         .Actor = Actor(p)};
  Result<std::string> id = core::AddTrustRule(s.core(), ctx, req);
  if (!id) return {.err = Fail(id.error())};
  return {.answer = boost::json::object{{"rule", *id}}, .err = Ok()};
}

RunAnswer approvalDeny(const Context& ctx, Server& s, Principal p, const Args& a,
                       const std::string& org) {
  std::string id = Str(a, "id"), actor = Actor(p);
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  core::Answered<std::string> kind = core::DenyApproval(s.core(), ctx, *o, id, actor, isOwner(p));
  if (!kind.err) return {.err = kind.err};
  noticeUnlessDry(s, ctx, org, fmt::format("{} denied the {} approval {}", actor, kind.answer, id));
  return {.answer = boost::json::object{{"id", id}, {"kind", kind.answer}, {"state", "denied"}},
          .err = Ok()};
}

RunAnswer pairAnswer(const Args& a, const core::Answered<std::string>& group,
                     std::string_view state) {
  if (!group.err) return {.err = group.err};
  return {.answer = boost::json::object{{"approval", Str(a, "approval")},
                                        {"kid", Str(a, "kid")},
                                        {"group", group.answer},
                                        {"state", state}},
          .err = Ok()};
}

RunAnswer approvePair(const Context& ctx, Server& s, Principal p, const Args& a,
                      const std::string& org) {
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  return pairAnswer(a,
                    core::ApprovePair(s.core(), ctx, *o, Str(a, "approval"),
                                      ids::Named<KeyID>(Str(a, "kid")), Actor(p), p.Envelope),
                    "approved");
}

RunAnswer denyPair(const Context& ctx, Server& s, Principal p, const Args& a,
                   const std::string& org) {
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  std::string actor = Actor(p);
  core::Answered<std::string> group = core::DenyPair(s.core(), ctx, *o, Str(a, "approval"),
                                                     ids::Named<KeyID>(Str(a, "kid")), actor);
  if (group.err)
    noticeUnlessDry(s, ctx, org,
                    fmt::format("{} denied tech computer {} (approval {}, admin device {})", actor,
                                group.answer, Str(a, "approval"), Str(a, "kid")));
  return pairAnswer(a, group, "denied");
}

RunAnswer setAdminDevice(const Context& ctx, Server& s, const Principal& p, const Args& a,
                         const std::string& org, AdminDeviceStatus status) {
  Result<OrgID> o = resolvedOrg(org);
  if (!o) return ok(Fail(o.error()));
  // A kid not of its form names a device no row holds.
  std::string kid = Str(a, "kid");
  std::optional<KeyID> k = KeyID::Parse(kid);
  if (!k) return ok(Fail(core::AdminDeviceNotFound(kid)));
  return ok(core::SetAdminDevice(s.core(), ctx, *o, *k, status, Actor(p)));
}

// The argument lists and runs of the table's rows, by key.
struct Filled {
  std::vector<Arg> args;
  RunFn run;
};
Filled orgForm(std::vector<Arg> more, OrgRunFn run) {
  std::vector<Arg> args{orgArg};
  for (Arg& m : more) args.push_back(std::move(m));
  return {std::move(args), withOrg(std::move(run))};
}

std::map<std::string, Filled, std::less<>> fills() {
  using P = const Principal&;
  std::map<std::string, Filled, std::less<>> f;
  const Arg sso = str("sso_token", false,
                      "a fresh access token for this session's SSO identity: also lists the orgs "
                      "that trust your organization's SSO and match you (the CLI and the console "
                      "send it silently when they can)");
  f["me show"] = {
      {ownOrg(), sso}, sessionRun([](const Context& ctx, Server& s, P p, const Args& a) {
        return answer(core::ShowMe(s.core(), ctx, p.Session, p.Device, Str(a, "sso_token")));
      })};
  f["session add"] = {
      {str("org", false, "the session's org (handle or id; default: the profile's)"),
       str("to", true, "the org to add: its handle or id"),
       str("sso_token", false,
           "a fresh access token for this session's SSO identity: needed for an org you reach "
           "through its trust in your organization's SSO (the CLI and the console send it "
           "silently when they can)")},
      sessionRun([](const Context& ctx, Server& s, P p, const Args& a) -> RunAnswer {
        Result<SessionKey> sk = SessionKeyOf(p);
        if (!sk) return {.err = Fail(sk.error())};
        return answer(core::AddSessionOrg(s.core(), ctx, sk->Kid, sk->Org,
                                          {.Token = std::string(p.Session),
                                           .To = Str(a, "to"),
                                           .SSOToken = Str(a, "sso_token"),
                                           .ArgsHash = std::string(p.ArgsHash)},
                                          p.StepUp ? &*p.StepUp : nullptr));
      })};
  f["session end"] = {{ownOrg()}, sessionRun([](const Context& ctx, Server& s, P p, const Args&) {
                        return ok(core::EndSession(s.core(), ctx, p.Session, Actor(p)));
                      })};
  f["session lock"] = {{ownOrg()}, sessionRun([](const Context& ctx, Server& s, P p, const Args&) {
                         return ok(core::LockSession(s.core(), ctx, p.Session, Actor(p)));
                       })};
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
              [](const Context& ctx, Server& s, Principal, const Args& a, const std::string& org) {
                Result<OrgID> o = resolvedOrg(org);
                if (!o) return RunAnswer{.err = Fail(o.error())};
                return answer(core::ListInvites(s.core(), ctx, *o, Bool(a, "all")));
              });
  f["user join list"] = orgForm({str("since", false, "RFC 3339, inclusive (default: 7 days ago)"),
                                 MakeArg("limit", "int", false, "default 50, max 500")},
                                joinList);
  const Arg inviteId = str("id", true, "the invite's id, as user invite list shows it");
  f["user invite revoke"] = orgForm({inviteId}, [](const Context& ctx, Server& s, Principal p,
                                                   const Args& a, const std::string& org) {
    Result<OrgID> o = resolvedOrg(org);
    if (!o) return RunAnswer{.err = Fail(o.error())};
    return ok(core::RevokeInvite(s.core(), ctx, *o, Str(a, "id"), Actor(p)));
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
  const Arg below =
      str("user", true, "the person's id (yourself, or anyone below you as an Admin)");
  f["user passkey list"] = orgForm({below}, passkeyList);
  f["user passkey remove"] =
      orgForm({below, str("credential", true,
                          "the passkey's credential id, base64url, as user passkey list shows it")},
              passkeyRemove);
  f["user remove"] = orgForm({str("user", true, "the person's id")}, userRemove);
  f["role bind"] = orgForm(
      {str("user", true, "user id"), str("role", true, "admin | tech | requester | viewer")},
      roleBind);
  f["role unbind"] =
      orgForm({str("user", true, "user id"),
               str("role", true, "the direct role to remove: admin | tech | requester | viewer")},
              roleUnbind);
  f["role list"] = orgForm({}, roleList);
  f["idp trust add"] = orgForm(
      {str("issuer", true, "the issuer URL (https)"),
       str("client_id", true, "the org's client id at that issuer (the token's aud)"),
       str("claim", false, "the group claim (default groups)"),
       str("value", true, "the group value"),
       str("role", true, "admin | tech | requester | viewer"),
       jsonArg("mfa_claim", false,
               "an MFA claim the token must show (default: none; the Korvel passkey is the MFA)"),
       flag("auto_approve_devices",
            "oidc-auto for tech devices and, in your home org under admin_device_approval "
            "(oidc-auto by default), admin devices"),
       str("home_org", false,
           "the partner org's registry handle (on another instance) whose people this rule lets "
           "visit (an Owner sets it)")},
      trustAdd);
  f["idp trust list"] = orgForm(
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
        return orgRows<store::db::ListOIDCRules>(ctx, s, org);
      });
  f["idp trust remove"] = orgForm(
      {str("rule", true, "rule id")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        Result<OrgID> o = resolvedOrg(org);
        if (!o) return ok(Fail(o.error()));
        return ok(core::RemoveTrustRule(s.core(), ctx, *o, Str(a, "rule"), Actor(p), isOwner(p)));
      });

  f["admin-device approve"] = orgForm(
      {str("kid", true, "the device key id")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        return setAdminDevice(ctx, s, p, a, org, AdminDeviceStatus::kApproved);
      });
  f["admin-device revoke"] = orgForm(
      {str("kid", true, "the admin device key id, as admin-device list shows it")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        return setAdminDevice(ctx, s, p, a, org, AdminDeviceStatus::kRevoked);
      });
  f["admin-device recover"] = orgForm(
      {str("signature", true,
           "the emergency key's Ed25519 signature over this device's approval message, base64url "
           "(the CLI makes it from two parts)")},
      recoverDevice);
  f["admin-device outside"] = orgForm(
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
        return orgRows<store::db::ListOutsideDevices>(ctx, s, org);
      });
  f["admin-device list"] = orgForm(
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
        Result<OrgID> o = resolvedOrg(org);
        if (!o) return RunAnswer{.err = Fail(o.error())};
        return answer(core::ListAdminDevices(s.core(), ctx, *o));
      });
  f["approval list"] = orgForm(
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
        return orgRows<store::db::ListPendingApprovals>(ctx, s, org);
      });
  f["approval approve"] = orgForm(
      {str("id", true, "approval id"),
       jsonArg("assertion", true,
               "the WebAuthn assertion (JSON or @file); on a profile, leave it out and the CLI "
               "asks your passkey over the approval it shows")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        auto it = a.find("assertion");
        std::string assertion = it == a.end() ? "" : it->second.text;
        Result<OrgID> o = resolvedOrg(org);
        if (!o) return ok(Fail(o.error()));
        return ok(core::ApproveOwner(s.core(), ctx, *o, Str(a, "id"), Actor(p), assertion));
      });
  f["approval deny"] = orgForm({str("id", true, "approval id")}, approvalDeny);
  f["approval pairs"] = orgForm(
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
        Result<OrgID> o = resolvedOrg(org);
        if (!o) return RunAnswer{.err = Fail(o.error())};
        return answer(core::Pairs(s.core(), ctx, *o));
      });
  const std::vector<Arg> pair{str("approval", true, "the tech-device request's approval id"),
                              str("kid", true, "the same person's pending admin device key id")};
  f["approval approve-pair"] = orgForm(pair, approvePair);
  f["approval deny-pair"] = orgForm(pair, denyPair);
  f["owner unbind"] = orgForm({str("user", false, "the Owner to remove (asks for the approval)"),
                               str("approval", false, "the removal's approval id (finishes it)")},
                              ownerUnbind);
  f["owner rotate"] = orgForm(
      {str("credential", false,
           "your new passkey's credential id, base64url (asks for the approval)"),
       str("approval", false, "the rotation's approval id (finishes it)"),
       jsonArg("new_assertion", false,
               "the new passkey's WebAuthn assertion over the approval's challenge (finishes it); "
               "on a profile the CLI runs the whole rotation and asks both passkeys")},
      ownerRotate);
  f["owner bind"] = orgForm({str("approval", true, "the binding's approval id")}, ownerBind);
  f["owner emergency-key new"] =
      orgForm({str("public_key", true, "the key's Ed25519 public key, base64url"),
               str("set_id", true, "the parts' set id (XXXX-XXXX)")},
              emergencyKeyNew);
  f["owner emergency-key retire"] = orgForm({}, emergencyKeyRetire);
  f["owner emergency-key show"] = orgForm({}, emergencyKeyShow);
  return f;
}

}  // namespace verbs_access

std::vector<Verb> accessVerbs() {
  using namespace verbs_access;
  std::map<std::string, Filled, std::less<>> f = fills();
  std::vector<Verb> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    Verb v{.noun = std::string(r.noun),
           .verb = std::string(r.verb),
           .help = std::string(r.help),
           .write = r.write,
           .dry_run = r.dry,
           .role = std::string(r.role),
           .bootstrap = r.bootstrap,
           .step_up_exempt = std::string(r.exempt),
           .batch = r.batch};
    Filled& filled = f.at(v.Key());
    v.args = std::move(filled.args);
    v.Run = std::move(filled.run);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> adminOrgs(Server& s, const Context& ctx, const Principal& p) {
  const std::string_view own = ids::OrEmpty(p.Org);
  std::vector<std::string> out{std::string(own)};
  for (const std::string& org : core::SessionOrgs(s.core(), ctx, p.Session)) {
    if (org == own) continue;
    Result<core::SessionPrincipal> sp =
        core::ResolveSession(s.core(), ctx, p.Session, p.Device, OrgID::Parse(org));
    if (sp && HoldsRole(sp->Roles, Role::kAdmin)) out.push_back(org);
  }
  return out;
}

RunAnswer requestOwnerUnbind(const Context& ctx, Server& s, std::string_view org,
                             std::string_view user, const Principal& p) {
  std::string actor = Actor(p);
  Result<OrgID> o = resolvedOrg(std::string(org));
  if (!o) return {.err = Fail(o.error())};
  // A person id not of its form names no Owner.
  std::optional<PersonID> u = PersonID::Parse(user);
  if (!u) return {.err = Fail(core::OwnerUnbindNotFound(ctx, user, *o))};
  Result<core::PendingBind> filed = core::RequestOwnerUnbind(s.core(), ctx, *o, *u, actor);
  if (!filed) return {.err = Fail(filed.error())};
  const std::string& id = filed->approval_id;
  verbs_access::noticeUnlessDry(
      s, ctx, org,
      fmt::format("{} asked to remove Owner {}: another Owner's approval {} is needed", actor, user,
                  id));
  return {.answer = toJSON(*filed),
          .err = Fail(Error::Wrap(
              core::kErrPendingApproval,
              fmt::format("another Owner approves (approval {}), then: korvel owner unbind --org "
                          "{} --approval {}",
                          id, org, id)))};
}

void namePartners(core::People& view, const PartnerNames& lookup) {
  std::vector<std::string> ids;
  for (const core::RuleLine& r : view.rules)
    for (const core::RulePartner& p : r.partners) ids.push_back(p.org);
  if (ids.empty()) return;
  std::map<std::string, registry::TrustNameView> names = lookup(ids);
  for (core::RuleLine& r : view.rules)
    for (core::RulePartner& p : r.partners) {
      auto it = names.find(p.org);
      p.peer = it == names.end() ? std::nullopt : std::optional(it->second);
    }
}

Result<std::string> orgCreateWithInvite(const Context& ctx, core::Core& c, const core::OrgInfo& org,
                                        std::string_view owner_name, std::string_view owner_handle,
                                        std::string_view actor) {
  std::string name = core::trimSpace(owner_name), handle = core::trimSpace(owner_handle);
  if (name.empty()) name = "Owner";
  if (handle.empty()) handle = org.handle + "-owner";
  // The org was just made by the store.
  core::InviteReq req{.Org = KORVEL_TRY(ids::Known<OrgID>("org id", org.id)),
                      .Role = "owner",
                      .Name = name,
                      .Handle = handle,
                      .Actor = std::string(actor)};
  core::NewInvite made = KORVEL_TRY(core::createInvite(c, ctx, std::nullopt, req));
  boost::json::value out = toJSON(org);
  boost::json::object& o = out.as_object();
  o["owner_invite"] = made.Code;
  o["owner_invite_expires_at"] = toJSON(made.ExpiresAt);
  o["owner_name"] = name;
  o["owner_handle"] = handle;
  o["next"] = fmt::format("the Owner signs up: korvel signup --org {} --invite <code> (passkey)",
                          org.handle);
  return json::Marshal(out);
}

Result<OrgID> resolvedOrg(const std::string& org) { return ids::Known<OrgID>("org id", org); }

}  // namespace korvel::adminapi
