/*
 * Holds the constants of the access verbs (sessions, people, roles, admin devices, approvals,
 * Owners) and joins them with their arguments and run functions. The fill functions, one per group
 * of nouns, put arguments and runs into one collection by key, and accessVerbs walks kRows and
 * takes each row's fill out of it, so a row and its fill must agree on "noun verb". The small
 * helpers before that shape arguments, refusals, notices and session-only runs. The functions
 * after it do the work of single steps: listing the orgs a session administers, filing an Owner's
 * removal, naming partner orgs and inviting a new org's first Owner.
 */
#include "adminapi/verbs_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "adminapi/adminapi.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "core/access/owner_unbind.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/org/orgs.h"
#include "core/people/session_length.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

namespace verbs_access {

// One row of the table: its constants; the arguments and run come after.
struct Row {
  // Views of the literals in kRows; accessVerbs copies them into the strings of each Verb.
  std::string_view noun, verb;
  // The least role that may run the verb; it ends up in Verb::role, from which OperatorOnly and
  // Needs answer.
  VerbRole role;
  // The rows give these four by position: write, dry run, batch, bootstrap. "user invite revoke"
  // has true, true, true, false: a write that can be tried dry and may batch. Two swapped flags
  // still compile, so check a new row against this order.
  bool write = false, dry = false, batch = false, bootstrap = false;
  // Becomes step_up_exempt. On a write, an empty text means a step-up each time, and a reason, as
  // "session lock" has, means none at all, because accessVerbs sets no ExemptIf. On a read it has
  // no effect, as NeedsStepUp answers false before looking at it.
  std::string_view exempt;
  std::string_view help;
};

// The table, in its order.
constexpr Row kRows[] = {
    {"me", "show", VerbRole::kViewer, false, false, false, false, "",
     "who this session is: the orgs it covers (display name, registry state, roles, admin device), "
     "the other orgs you reach (others: session add opens one), your admin devices, when it ends"},
    {"session", "add", VerbRole::kViewer, false, false, false, false, "",
     "open one more org in this session (one you gained since you signed in: me show's others) "
     "with your passkey; the session keeps its end time"},
    {"session", "end", VerbRole::kViewer, true, false, false, false,
     "ends only the caller's own session: it takes access away, never grants it",
     "end this session: the next command asks for your passkey again (a lock when you step away)"},
    {"session", "lock", VerbRole::kViewer, true, false, false, false,
     "ends only the caller's own write window: it takes access away, never grants it",
     "end this session's write window: reads go on, and the next change asks for your passkey"},
    {"user", "invite", VerbRole::kAdmin, true, false, false, false, "",
     "a one-time invitation to a role (shown once); the person's home org is this org; an invited "
     "Owner is bound by an existing Owner's passkey"},
    {"user", "invite list", VerbRole::kAdmin, false, false, false, false, "",
     "the org's open invites, join and add-device: id (12 characters of the code's hash), name, "
     "handle or person, role, minted by, when, expiry; never the code or link (--all: used, "
     "expired and revoked ones too)"},
    {"user", "join list", VerbRole::kAdmin, false, false, false, false, "",
     "the org's invite joins below Owner (an Owner is bound by the signer, and the alert skips it "
     "too), newest first, as the Admins' join alert told them: who, role, when, invited by, the "
     "computer and its key, whether the invite approved it, whether it proved its TPM, and its "
     "devices' states now: approved, pending, revoked, dormant, denied, blocked (revoke with tech "
     "revoke --user and admin-device revoke)"},
    {"user", "invite revoke", VerbRole::kAdmin, true, true, true, false, "",
     "end an open invite now: its code and link stop working (an Owner invite only an Owner's; an "
     "add-device invite whoever could make it)"},
    {"user", "invite renew", VerbRole::kAdmin, true, false, false, false, "",
     "a new link for an open invite (shown once), in one step: the old code and link stop "
     "working; the same role, name and handle (or person), a fresh expiry; who may and who hears, "
     "as user invite or user add-device"},
    {"user", "list", VerbRole::kAdmin, false, false, false, false, "",
     "the org's people: name, identifier, home org and roles (a partner's people are left out: "
     "see people list's rules)"},
    {"people", "list", VerbRole::kViewer, false, false, false, false, "",
     "the People page: names and roles, and one line per IdP trust rule (a partner's people only "
     "as a count)"},
    {"user", "add-device", VerbRole::kViewer, true, false, false, false, "",
     "a one-time invite that adds a passkey and device to an existing person, in their home org; "
     "the device then waits for an approval"},
    {"user", "passkey list", VerbRole::kViewer, false, false, false, false, "",
     "a person's sign-in passkeys, in their home org: credential id, the device name it was "
     "registered from, when, and the orgs where it is their Owner passkey (yourself, or someone "
     "below you)"},
    {"user", "passkey remove", VerbRole::kViewer, true, false, false, false, "",
     "retire one sign-in passkey of a person, in their home org (yourself, or someone below you; "
     "an Owner's only by themselves): never an Owner passkey (that is owner rotate) and never "
     "their last; their sessions end (but yours, on your own); devices stay"},
    {"user", "remove", VerbRole::kAdmin, true, false, false, false, "",
     "remove a person from every org you administer in this session: roles, admin and tech "
     "devices; their credentials too when no role is left"},
    {"role", "bind", VerbRole::kAdmin, true, true, false, false, "",
     "grant a user a direct role (admin, tech, requester or viewer; an Owner comes by invite); "
     "making an Admin tells the org's Owners"},
    {"role", "unbind", VerbRole::kAdmin, true, true, false, false, "",
     "remove a direct role (an Admin removes Admins, never an Owner); removing an Admin tells the "
     "org's Owners"},
    {"role", "list", VerbRole::kViewer, false, false, false, false, "",
     "role bindings (direct and from IdP rules; a partner's people are left out: people list "
     "counts them per rule)"},
    {"idp", "trust add", VerbRole::kAdmin, true, true, false, false, "",
     "trust an OIDC issuer and group as a role (\"issuer X, group Y, as Tech\")"},
    {"idp", "trust list", VerbRole::kAdmin, false, false, false, false, "",
     "the org's OIDC trust rules"},
    {"idp", "trust remove", VerbRole::kAdmin, true, true, false, false, "",
     "remove a trust rule and the roles it granted (a rule that grants Admin: an Owner)"},
    {"admin-device", "approve", VerbRole::kAdmin, true, true, false, false, "",
     "approve a device key for privileged writes (it registers itself when its user signs in)"},
    {"admin-device", "revoke", VerbRole::kAdmin, true, true, false, false, "",
     "revoke an admin device"},
    {"admin-device", "recover", VerbRole::kOwner, true, false, false, true, "",
     "an Owner who lost every approved device approves the one they're signed in on with their "
     "emergency key: two of its three parts make --signature (the CLI asks for them), with a "
     "step-up from your Owner passkey. The key is then spent"},
    {"admin-device", "outside", VerbRole::kAdmin, false, false, false, false, "",
     "devices of people from other orgs that have acted here, with their home org; block one "
     "with admin-device revoke"},
    {"admin-device", "list", VerbRole::kAdmin, false, false, false, false, "",
     "the org's admin devices"},
    {"approval", "list", VerbRole::kAdmin, false, false, false, false, "",
     "pending approvals (anchor use, tech devices, over-limit mints); pending admin devices are "
     "in admin-device list"},
    {"approval", "approve", VerbRole::kOwner, true, false, false, false,
     "the Owner's assertion over the approval is itself an action-bound passkey proof, which the "
     "signer re-verifies",
     "an Owner's passkey approval of anchor use: the assertion over the approval's challenge (the "
     "signer re-verifies it)"},
    {"approval", "deny", VerbRole::kAdmin, true, false, false, false, "",
     "deny a pending approval (anchor use needs an Owner; tech devices and over-limit mints an "
     "Admin): it can never be approved after. A denied tech device's request closes and the key "
     "may register again; a deny ends no live session: `tech revoke` cuts one (in a client org, "
     "`tech unblock` lifts its block of an outside person's device; in the person's home org a "
     "revoke stays)"},
    {"approval", "pairs", VerbRole::kAdmin, false, false, false, false, "",
     "tech computers waiting for both approvals: one person's pending tech-device request and "
     "admin-device request filed by the same join, or (for others) with the same reported name "
     "(a hint, never the trust); approve-pair or deny-pair takes both; an admin device waiting on "
     "its own is in admin-device list"},
    {"approval", "approve-pair", VerbRole::kAdmin, true, false, false, false, "",
     "approve a tech's computer in one step-up: its tech-device request (--approval) and the same "
     "person's admin-device request (--kid); each row is audited, linked by a group id. Either "
     "row can still be approved on its own"},
    {"approval", "deny-pair", VerbRole::kAdmin, true, false, false, false, "",
     "deny a tech's computer: its tech-device request (--approval; the key may register again) "
     "and the same person's admin-device request (--kid; closed, not blocked: their next sign-in "
     "asks again)"},
    {"owner", "unbind", VerbRole::kOwner, true, false, false, false, "",
     "remove an Owner: --user asks for another Owner's passkey approval; --approval finishes it "
     "(the signer unbinds their Owner passkey; that passkey is deleted, every session of theirs "
     "and their admin devices here are revoked, their open anchor-use approvals denied, then "
     "their Owner role goes; it pages). Never the last Owner"},
    {"owner", "rotate", VerbRole::kOwner, true, false, false, false, "",
     "replace your own Owner passkey: register the new one first (user add-device, then approve "
     "that device), then --credential asks for your current passkey's approval; --approval with "
     "--new-assertion finishes it (the signer swaps the key; your other sessions and admin "
     "devices are revoked and the old passkey deleted; tech devices aren't: tech revoke)"},
    {"owner", "bind", VerbRole::kOwner, true, false, false, true,
     "bootstrap: finishes a binding its approval already fixed",
     "finish binding a later Owner's passkey once an existing Owner approved it (an org's first "
     "Owner is bound at sign-up)"},
    {"owner", "emergency-key new", VerbRole::kOwner, true, false, false, false, "",
     "register a new emergency key you made on this machine: its public key and set id (the CLI "
     "makes the key, shows its three parts and sends only these). Your active key, if any, is "
     "retired"},
    {"owner", "emergency-key retire", VerbRole::kOwner, true, false, false, false, "",
     "cancel your active emergency key: its parts approve nothing from now on"},
    {"owner", "emergency-key show", VerbRole::kOwner, false, false, false, false, "",
     "your emergency keys: the active one (if any), and the used and cancelled ones"},
};

Arg str(std::string name, bool required, std::string help) {
  return MakeArg(std::move(name), "string", required, std::move(help));
}
// A flag is never required, so a run has to cope with its absence.
Arg flag(std::string name, std::string help) {
  return MakeArg(std::move(name), "bool", false, std::move(help));
}
Arg jsonArg(std::string name, bool required, std::string help) {
  return MakeArg(std::move(name), "json", required, std::move(help));
}
// The optional counterpart of orgArg, for verbs that may be called without naming an org. It is
// built once and handed out by reference, so a caller that puts it in an argument list makes a
// copy.
const Arg& ownOrg() {
  static const Arg a = str("org", false, "org handle or id (default: the profile's)");
  return a;
}

// The text goes in as an argument of "{}" and not as the format itself, so braces inside it are
// printed and not read as fields. The answer value stays null.
RunAnswer refused(std::string_view text) { return {.err = Fail(core::Refusef("{}", text))}; }

// Sends under the one kind "admin-change" and reports nothing back, so a run cannot tell from here
// what became of the notice.
void notice(Server& s, const Context& ctx, const OrgID& org, const std::string& text) {
  s.core().Integrations->Notify(ctx, org, "admin-change", text);
}
void noticeUnlessDry(Server& s, const Context& ctx, const OrgID& org, const std::string& text) {
  // The dry-run mark travels in the context. Without this test a dry run would announce a change
  // that was only tried out.
  if (!store::IsDryRun(ctx)) notice(s, ctx, org, text);
}

// Wraps a run that makes sense only for a session. The operator is refused before f is called, so
// f need not handle that caller, but the ids in the principal are still optionals that f has to
// test or convert. f gets a reference to this call's own copy of the principal and must not keep
// it past its return.
RunFn sessionRun(
    std::function<RunAnswer(const Context&, Server&, const Principal&, const Args&)> f) {
  return [f = std::move(f)](const Context& ctx, Server& s, Principal p, const Args& a) {
    if (p.Operator) return refused(kNoSession);
    return f(ctx, s, p, a);
  };
}

bool partnerPerson(const core::Person& p, const OrgID& org) {
  // A person without a home org, or at home in this one, is no partner's. The test for no roles is
  // needed too: all_of over an empty list is true, so someone without a role would otherwise count
  // as a partner's person.
  if (p.home_org.empty() || p.home_org == org.Text() || p.roles.empty()) return false;
  // Every role has to come from an IdP rule. Someone with one role from "oidc-rule:" and one bound
  // directly is not counted as a partner's person.
  return std::all_of(p.roles.begin(), p.roles.end(),
                     [](const core::PersonRole& r) { return r.source.starts_with("oidc-rule:"); });
}

// For verbs that must name their org: the required org argument goes first, the verb's own
// arguments follow in the order given, and withOrg wraps the run.
Filled orgForm(std::vector<Arg> more, OrgRunFn run) {
  std::vector<Arg> args{orgArg};
  for (Arg& m : more) args.push_back(std::move(m));
  return {std::move(args), withOrg(std::move(run))};
}

// The access verbs' rows by noun, joined.
Fills fills() {
  // Each call adds the entries of its nouns to the same collection. A key that no row in kRows has
  // is never picked up by accessVerbs, so a misspelled one here goes unused.
  Fills f;
  sessionFills(f);
  userFills(f);
  roleFills(f);
  adminDeviceFills(f);
  approvalFills(f);
  ownerFills(f);
  return f;
}

}  // namespace verbs_access

std::vector<Verb> accessVerbs() {
  using namespace verbs_access;
  // A fresh, non-const collection for each call, because the loop below moves its contents out.
  Fills f = fills();
  std::vector<Verb> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    // The members left out here, OperatorWhy, ExemptIf and BatchIf, stay empty. An exemption of an
    // access verb therefore holds whatever the arguments are, and no argument can keep a batchable
    // one from batching.
    Verb v{.noun = std::string(r.noun),
           .verb = std::string(r.verb),
           .help = std::string(r.help),
           .write = r.write,
           .dry_run = r.dry,
           .role = r.role,
           .bootstrap = r.bootstrap,
           .step_up_exempt = std::string(r.exempt),
           .batch = r.batch};
    // Needs a fill under exactly this key, the verb's own blanks included, such as "user invite
    // list". at does not make up an entry for a row that lacks one.
    Filled& filled = f.at(v.Key());
    // Moving leaves the fill used up. Two rows with the same key would not both get it: the second
    // would find only what the move left behind.
    v.args = std::move(filled.args);
    v.Run = std::move(filled.run);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<OrgID> adminOrgs(Server& s, const Context& ctx, const Principal& p) {
  std::vector<OrgID> out;
  // The session's own org goes first and without a role test here, so the caller must already have
  // established that the person is an Admin in it.
  if (p.Org) out.push_back(*p.Org);
  for (const std::string& text : core::SessionOrgs(s.core(), ctx, p.Session)) {
    // A stored text not of the org form resolves no session.
    std::optional<OrgID> org = OrgID::Parse(text);
    // The own org is already in the list, and skipping it keeps it from appearing twice. When the
    // principal has no org, the comparison is simply false and each parsed org is looked at.
    if (!org || org == p.Org) continue;
    // The session is resolved anew for each org, since p.Roles holds only the bindings in the
    // session's own org. With own org A, Admin in B and Viewer in C, the result is A and B.
    Result<core::SessionPrincipal> sp =
        core::ResolveSession(s.core(), ctx, p.Session, p.Device, org);
    // An org for which the session does not resolve is left out without an error, so a short list
    // can also mean that a lookup failed.
    if (sp && HoldsRole(sp->Roles, Role::kAdmin)) out.push_back(std::move(*org));
  }
  return out;
}

RunAnswer requestOwnerUnbind(const Context& ctx, Server& s, const OrgID& org, std::string_view user,
                             const Principal& p) {
  std::string actor = Actor(p);
  // A person id not of its form names no Owner.
  std::optional<PersonID> u = PersonID::Parse(user);
  // A malformed id is answered as an Owner not found, with the text as the caller typed it, and
  // nothing is filed.
  if (!u) return {.err = Fail(core::OwnerUnbindNotFound(ctx, user, org))};
  // Only files the request. The Owner keeps the role until another Owner approves and the verb is
  // called again with the approval id.
  Result<core::PendingBind> filed = core::RequestOwnerUnbind(s.core(), ctx, org, *u, actor);
  if (!filed) return {.err = Fail(filed.error())};
  // A reference into filed, which has to stay in place until the answer below is built.
  const std::string& id = filed->approval_id;
  // Comes after the filing because the notice carries the approval id, and a filing that failed
  // must not be announced.
  verbs_access::noticeUnlessDry(
      s, ctx, org,
      fmt::format("{} asked to remove Owner {}: another Owner's approval {} is needed", actor, user,
                  id));
  // Success is answered as a value and an error together: the pending record, and an error
  // matching kErrPendingApproval whose text names the next command. A caller that drops the value
  // on any error would lose the approval id as data.
  return {.answer = toJSON(*filed),
          .err = Fail(Error::Wrap(
              core::kErrPendingApproval,
              fmt::format("another Owner approves (approval {}), then: korvel owner unbind --org "
                          "{} --approval {}",
                          id, org, id)))};
}

// Works in two passes so that one lookup serves the whole view: first the ids of all partners are
// gathered, then the names are written back. Rules with partners a, b and a give the ids a, b, a;
// the repeat is passed on, and both entries for a get the same name.
void namePartners(core::People& view, const PartnerNames& lookup) {
  std::vector<std::string> ids;
  for (const core::RuleLine& r : view.rules)
    for (const core::RulePartner& p : r.partners) ids.push_back(p.org);
  // Without partners the lookup is not called at all.
  if (ids.empty()) return;
  std::map<std::string, registry::TrustNameView> names = lookup(ids);
  for (core::RuleLine& r : view.rules)
    for (core::RulePartner& p : r.partners) {
      auto it = names.find(p.org);
      // An org the lookup does not know gets no peer, and a value already there is cleared.
      p.peer = it == names.end() ? std::nullopt : std::optional(it->second);
    }
}

Result<std::string> orgCreateWithInvite(const Context& ctx, core::Core& c, const core::OrgInfo& org,
                                        std::string_view owner_name, std::string_view owner_handle,
                                        std::string_view actor) {
  // Trimming comes before the tests for empty, so a name or handle of blanks alone takes the
  // default too.
  std::string name = core::trimSpace(owner_name), handle = core::trimSpace(owner_handle);
  if (name.empty()) name = "Owner";
  // An org with the handle "acme" gets "acme-owner".
  if (handle.empty()) handle = org.handle + "-owner";
  // The org was just made by the store.
  core::InviteReq req{.Org = KORVEL_TRY(ids::Known<OrgID>("org id", org.id)),
                      .Role = Role::kOwner,
                      .Name = name,
                      .Handle = handle,
                      .Actor = std::string(actor)};
  // A failure returns from here, so the answer below is only built once there is a code to put
  // into it.
  core::NewInvite made = KORVEL_TRY(core::createInvite(c, ctx, std::nullopt, req));
  boost::json::value out = toJSON(org);
  // A reference into out: the fields set through o land in the value marshalled at the end, so out
  // must not be replaced in between.
  boost::json::object& o = out.as_object();
  // The code is given in this field only. The text under "next" shows a literal <code> in its
  // place for the reader to fill in.
  o["owner_invite"] = made.Code;
  o["owner_invite_expires_at"] = toJSON(made.ExpiresAt);
  o["owner_name"] = name;
  o["owner_handle"] = handle;
  // The two commands a first Owner runs, as the local run prints them: a
  // sign-up takes the profile that profile init made, not an org.
  const bool plain = std::all_of(name.begin(), name.end(), [](char ch) {
    // The cast is needed because isalnum is undefined for a negative char, which a byte of a
    // non-ASCII letter can be.
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
  });
  // A plain name such as "ops-1" goes into the command as it is; one with a blank or another sign
  // is quoted for a POSIX shell.
  std::string quoted = name;
  if (!plain) {
    quoted = "'";
    // Inside single quotes a quote cannot be escaped, so each one closes the string, adds an
    // escaped quote and opens it again: It's me becomes 'It'\''s me'.
    for (char ch : name) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
  }
  o["next"] = fmt::format(
      "the Owner makes a profile, then signs up with a passkey: korvel profile init --api <the "
      "admin API URL> --aud {} --org {}, then korvel signup --invite <code> --name {}",
      c.ControllerID, org.id, quoted);
  return json::Marshal(out);
}

}  // namespace korvel::adminapi
