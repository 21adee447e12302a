/*
 * Fills the rows for direct role bindings and for the IdP trust rules that grant roles. The runs
 * parse ids and check the caller's rank where the verb needs it, then leave the change to the
 * core. A change to an Admin binding also sends the Owners a notice, after the core call has
 * succeeded and outside a dry run. Removing an Owner isn't done here: it is handed to
 * requestOwnerUnbind, which files it for another Owner's approval.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "auth/oidc.h"
#include "base/role.h"
#include "core/access/roles.h"
#include "core/access/trust_rules.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "store/db/access.h"

namespace korvel::adminapi::verbs_access {

// The role goes to the core as text, so an unknown role name is refused there and not here.
RunAnswer roleBind(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string user = Str(a, "user"), role = Str(a, "role"), actor = Actor(p);
  // A person id not of its form names a person no row holds.
  std::optional<PersonID> u = PersonID::Parse(user);
  // The error is built from both the id and the role, so that a role the core would refuse is
  // still refused first: usr_bad with role operator answers about the role, not the person.
  if (!u) return ok(Fail(core::BindRoleNotFound(user, role)));
  Status st = core::BindRole(s.core(), ctx, org, *u, role, actor);
  // FindEnum gives an empty optional for an unknown name, which equals no Role, so the comparison
  // is simply false then.
  if (st && FindEnum<Role>(role) == Role::kAdmin)
    noticeUnlessDry(s, ctx, org, fmt::format("{} made {} an Admin", actor, user));
  return ok(st);
}

RunAnswer roleUnbind(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string user = Str(a, "user"), role = Str(a, "role"), actor = Actor(p);
  // Parsed once, as the role decides both the Owner branch and the later notice.
  const std::optional<Role> unbound = FindEnum<Role>(role);
  // Must stay ahead of the id parsing below: the Owner path takes the raw text and gives its own
  // answers, with the caller's rank checked before the id.
  if (unbound == Role::kOwner) return requestOwnerUnbind(ctx, s, org, user, p);
  std::optional<PersonID> u = PersonID::Parse(user);
  if (!u) return ok(Fail(core::UnbindRoleNotFound(user, role)));
  Status st = core::UnbindRole(s.core(), ctx, org, *u, role, actor);
  if (st && unbound == Role::kAdmin)
    noticeUnlessDry(s, ctx, org, fmt::format("{} removed {}'s Admin role", actor, user));
  return ok(st);
}

// Two reads joined in memory: the bindings, then the people, whose home and roles tell who is a
// partner's person. Bindings of such people are left out of the answer.
RunAnswer roleList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  auto listed = core::ListOrgRows(s.core(), ctx, org, store::db::ListRoleBindings);
  if (!listed) return {.err = Fail(listed.error())};
  std::vector<store::db::RoleBinding>& bindings = *listed;
  Result<std::vector<core::Person>> people = core::ListPeople(s.core(), ctx, org);
  if (!people) return {.err = Fail(people.error())};
  // The transparent comparator std::less<> lets contains take string-like keys without building a
  // std::string.
  std::set<std::string, std::less<>> partners;
  for (const core::Person& p : *people)
    if (partnerPerson(p, org)) partners.insert(p.id);
  // A person is dropped with all their bindings or kept with all of them, so someone with a direct
  // role as well still shows their rule-made role.
  if (!partners.empty())
    std::erase_if(bindings,
                  [&](const store::db::RoleBinding& b) { return partners.contains(b.user_id); });
  return encodedAnswer(bindings);
}

// The checks run in a fixed order that callers can see: the MFA claim's form, then the Admin role,
// then the home org. The rest is left to core::AddTrustRule.
RunAnswer trustAdd(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  auth::MfaClaims mfa;
  // Without the argument mfa stays default-built, so the rule asks for no MFA claim.
  if (auto it = a.find("mfa_claim"); it != a.end()) {
    if (Status st = json::Unmarshal(it->second.text, &mfa); !st)
      return {.err = Fail(core::Refusef("--mfa_claim: {}", st.error().text()))};
  }
  std::string role = Str(a, "role"), home = Str(a, "home_org");
  bool owner = isOwner(p);
  // Granting Admin through a group would let an Admin make more Admins by way of the IdP, so it
  // takes an Owner.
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
                         .HomeOrg = NamedOrg(home),
                         .Actor = Actor(p)};
  // On success the answer is the new rule's id, the value idp trust remove takes as --rule.
  Result<std::string> id = core::AddTrustRule(s.core(), ctx, req);
  if (!id) return {.err = Fail(id.error())};
  return {.answer = boost::json::object{{"rule", *id}}, .err = Ok()};
}

// Direct role bindings and the IdP trust rules that grant roles.
void roleFills(Fills& f) {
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
  f["idp trust list"] =
      orgForm({}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return orgRows<store::db::ListOIDCRules>(ctx, s, org);
      });
  f["idp trust remove"] = orgForm(
      {str("rule", true, "rule id")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // The caller's Owner rank goes along, since the rule's role isn't known at this point.
        return ok(core::RemoveTrustRule(s.core(), ctx, org, Str(a, "rule"), Actor(p), isOwner(p)));
      });
}

}  // namespace korvel::adminapi::verbs_access
