/*
 * Answers the admin verbs for tech devices, computer links and home statements by turning request
 * arguments into typed values and handing them to core. techVerbs builds the rows, binding each
 * handler to its noun, verb, role, arguments and write or dry-run flags. A handler is given the
 * principal, the raw arguments and the org, and any rule it has on who may ask or on an argument's
 * form is applied before its core call. The outcome goes back as a RunAnswer, where refuse builds
 * the failures with a null answer. The handlers keep no state between runs and reach core through
 * s.core().
 */
#include "adminapi/verbs_tech.h"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <set>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/computerlink.h"
#include "core/access/tech_decide.h"
#include "core/access/tech_list.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "protocol/home_approval.h"
#include "protocol/home_statement.h"
#include "protocol/join.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::ComputerLinkResult);
KORVEL_JSON_LOCAL(korvel::core::HomeVoucherResult);
KORVEL_JSON_LOCAL(korvel::core::TechList);
KORVEL_JSON_LOCAL(korvel::protocol::HomeIdentity);
KORVEL_JSON_LOCAL(korvel::protocol::JoinTech);

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Str;

namespace verbs_tech {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct homeStatementAnswer {
  std::string statement;   // unpadded base64url
  std::string home_trust;  // unpadded base64url
  // Both times are copied from the statement's own body, so a client can read them without
  // decoding the envelope.
  int64_t iat = 0;
  int64_t not_after = 0;
};
BOOST_DESCRIBE_STRUCT(homeStatementAnswer, (), (statement, home_trust, iat, not_after))

struct approvedAnswer {
  // The caller's approval argument echoed unchanged; kind is what core found the approval to be
  // for.
  std::string approval;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(approvedAnswer, (), (approval, kind))

RunAnswer refuse(Error e) { return {.answer = nullptr, .err = Fail(std::move(e))}; }

// A person signed in at home, not the operator.
bool person(const Principal& p) { return !p.Operator && p.User.has_value(); }

// Shared by revoke, unblock and release, so the three rows describe the kid alike.
Arg kidArg() { return MakeArg("kid", "string", true, "the computer's key"); }

// Passes the request's signed envelope along with the approval id, because the signer re-verifies
// that request itself. A missing envelope isn't checked for here.
RunAnswer techApprove(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string approval = Str(a, "approval");
  core::TechApproved r = core::TechApprove(s.core(), ctx, org, approval, Actor(p), p.Envelope);
  // err is a result, not a bare error: it tests true on success, so the negated form is the
  // failure branch.
  if (!r.err) return refuse(r.err.error());
  return {.answer = toJSON(approvedAnswer{.approval = approval, .kind = r.kind})};
}

RunAnswer computerLink(const Context& ctx, Server& s, Principal p, const Args& a,
                       const OrgID& org) {
  // This check also guarantees that p.User holds a value, which the dereference in the
  // LinkComputer call relies on. An operator is turned away even when a User is set.
  if (!person(p))
    return refuse(core::Refusef("a computer is linked by its person, signed in at home"));
  // Tested before the proof is read, so a browser gets this reason whether or not it sent a tech
  // argument.
  if (p.Browser.KeyKind == "browser")
    return refuse(
        core::Refusef("a browser has no agent to link: link from the CLI on the computer"));
  protocol::JoinTech tech;
  auto it = a.find("tech");
  // A missing argument and one that doesn't decode get the same refusal. The end() test must come
  // first, since it->second can't be read without an entry.
  if (it == a.end() || !json::Unmarshal(it->second.text, &tech))
    return refuse(core::Refusef("tech isn't the agent's same-machine proof"));
  // The nonce comes from the principal, not from the arguments: the agent's proof is made over
  // this request's nonce, so a proof made for another request doesn't match.
  return answer(core::LinkComputer(s.core(), ctx, org, *p.User, p.Device,
                                   {.nonce = p.Nonce, .tech = std::move(tech)}));
}

// Needs two core results, the statement and the org's home trust, and answers only when it has
// both; a failure of either is passed on as it came.
RunAnswer homeStatement(const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
  if (!person(p)) return refuse(core::Refusef("a home statement is a person's, signed in at home"));
  Result<core::HomeStatementAnswer> st = core::HomeStatement(s.core(), ctx, org, *p.User, p.Device);
  if (!st) return refuse(st.error());
  // A successful result can still lack the parsed body, and iat and not_after are read through it
  // below. This is a plain error, not a policy refusal, as the caller did nothing wrong.
  if (!st->statement) return refuse(Error::New("core: the home statement came without its body"));
  Result<Bytes> trust = core::HomeTrust(s.core(), ctx, org);
  if (!trust) return refuse(trust.error());
  return {.answer = toJSON(homeStatementAnswer{.statement = B64UrlEncode(st->envelope),
                                               .home_trust = B64UrlEncode(*trust),
                                               .iat = st->statement->iat,
                                               .not_after = st->statement->not_after})};
}

// Checks run from cheap to costly: the person, the proof's encoding, the idp's shape, the session
// key, and last the core call. The first that fails decides the answer.
RunAnswer homeVoucher(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  if (!person(p)) return refuse(core::Refusef("a voucher is a person's, signed in at home"));
  std::optional<Bytes> proof = B64UrlDecode(Str(a, "home_proof"));
  if (!proof) return refuse(core::Refusef("home_proof isn't base64url"));
  protocol::HomeIdentity idp;
  auto it = a.find("idp");
  // A missing idp becomes a failed parse here, so absent, unparsable, non-object and wrongly typed
  // values all meet in one refusal. For example, [] parses but stops at is_object().
  Result<boost::json::value> parsed =
      it == a.end() ? Result<boost::json::value>(Fail("no idp")) : json::Parse(it->second.text);
  // The message goes in as an argument of "{}" because its own braces would otherwise be read as a
  // format placeholder.
  if (!parsed || !parsed->is_object() || !json::FromValue(*parsed, &idp))
    return refuse(core::Refusef("{}", "idp isn't {iss, sub}"));
  // Handed on as unparsed JSON text, or as an empty string when absent; its content isn't judged
  // here.
  std::string assertion = a.contains("assertion") ? a.at("assertion").text : std::string();
  // A person's session has its key and its org, the org this run resolved.
  Result<SessionKey> key = SessionKeyOf(p);
  if (!key) return refuse(key.error());
  Result<core::HomeVoucherResult> v = core::HomeVisitVoucher(
      s.core(), ctx, key->Org, *p.User, key->Kid, *proof, assertion, idp.iss, idp.sub);
  if (!v) return refuse(v.error());
  return {.answer = toJSON(*v)};
}

RunAnswer techList_(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<core::Answered<core::TechList>> l = core::ListTech(s.core(), ctx, org);
  if (!l) return refuse(l.error());
  // Failure has two levels: if l itself fails there is no answer at all, while l->err travels
  // beside the listing it came with, so a caller can receive both.
  return {.answer = toJSON(l->answer), .err = std::move(l->err)};
}

// A tech verb's org, kid and user (empty: none), each typed where of its
// form: a kid or person not of the form names a device no row holds, and
// each verb answers it as it answers any device it doesn't find.
struct techIDs {
  OrgID org;
  // The text as sent, kept because the not-found answers quote it back even when it has no typed
  // form.
  std::string kid, user;
  std::optional<KeyID> k;
  // Empty both when no user was given and when the one given is malformed. Only user.empty() tells
  // the two apart, so handlers where the user is optional test both.
  std::optional<PersonID> u;
};
techIDs techIDsOf(const Args& a, const OrgID& org) {
  std::string kid = Str(a, "kid"), user = Str(a, "user");
  return techIDs{
      .org = org, .kid = kid, .user = user, .k = KeyID::Parse(kid), .u = PersonID::Parse(user)};
}

RunAnswer techRevoke(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  const techIDs t = techIDsOf(a, org);
  // Must stop here: an empty t.u means "no user" to core, so passing on a malformed id such as
  // usr_bad would block the computer for everyone instead of revoking one person's device.
  if (!t.user.empty() && !t.u) return refuse(core::TechRevokeNotFound(t.kid, t.user));
  // The kid is passed by its text without testing t.k, so for a malformed one the not-found answer
  // comes from core.
  return ok(core::TechRevoke(s.core(), ctx, t.org, ids::Named<KeyID>(t.kid), t.u, Actor(p)));
}

RunAnswer techUnblock(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  const techIDs t = techIDsOf(a, org);
  // The kid has to parse because *t.k is dereferenced below. A malformed user is refused for the
  // same reason as in techRevoke: otherwise the call would be about the computer's block, not the
  // person's.
  if (!t.k || (!t.user.empty() && !t.u)) return refuse(core::TechUnblockNotFound(t.kid, t.user));
  return ok(core::TechUnblock(s.core(), ctx, t.org, *t.k, t.u, Actor(p)));
}

RunAnswer techRelease(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  const techIDs t = techIDsOf(a, org);
  // The user is required here, and an empty string doesn't parse, so one test covers both a
  // missing and a malformed person.
  if (!t.k || !t.u) return refuse(core::TechReleaseNotFound(t.kid, t.user));
  return ok(core::TechRelease(s.core(), ctx, t.org, *t.k, *t.u, Actor(p)));
}

}  // namespace verbs_tech

std::vector<Verb> techVerbs() {
  using namespace verbs_tech;
  std::vector<Verb> out;
  // Sets write and dry_run on the row whatever OrgVerb left there; dry_run stays false unless a
  // third argument is given.
  auto add = [&](Verb v, bool write, bool dry_run = false) {
    v.write = write;
    v.dry_run = dry_run;
    out.push_back(std::move(v));
  };
  add(OrgVerb("tech", "approve", VerbRole::kAdmin,
              "approve a pending tech device, or an over-limit mint (the signer re-verifies this "
              "signed request)",
              {MakeArg("approval", "string", true, "the approval id")}, techApprove),
      true);
  // The viewer role is the lowest bar in this set; computerLink itself narrows callers to a
  // signed-in person whose key isn't a browser's.
  add(OrgVerb("computer", "link", VerbRole::kViewer,
              "link this computer's agent key to your admin key at home (each key keeps its own "
              "standing): for a computer that joined without its agent; `tech` is the agent's "
              "same-machine proof over this request (`korvel tech join-proof`); the agent key must "
              "already be registered for you here",
              {MakeArg("tech", "json", true,
                       "the agent's same-machine proof (the v2 join's tech part) over this "
                       "request's nonce")},
              computerLink),
      true);
  add(OrgVerb("home", "statement", VerbRole::kViewer,
              "your home org's signed statement about this key, for work in other orgs: at your "
              "home org only; refused unless the key is approved there",
              {}, homeStatement),
      false);
  // Built as a named value, since the exemption below has to be set before add moves the row into
  // the list.
  Verb voucher = OrgVerb(
      "home", "voucher", VerbRole::kViewer,
      "your home org's voucher for a first visit to an org on another instance: `home_proof` "
      "(signed by this key, naming the org you visit and the new passkey), your home passkey's "
      "`assertion` over it, and the `idp` you signed in with there",
      {MakeArg("home_proof", "string", true, "the home proof's envelope, base64url"),
       MakeArg("assertion", "json", true,
               "the home passkey's WebAuthn assertion over the home proof"),
       MakeArg("idp", "json", true,
               "the SSO identity you signed in with at the org you visit: {iss, sub}")},
      homeVoucher);
  // No ExemptIf is set beside this reason, so the exemption holds for whatever arguments are sent.
  voucher.step_up_exempt =
      "the home passkey's assertion over the home proof is itself an action-bound passkey proof, "
      "which the signer re-verifies";
  add(std::move(voucher), true);
  add(OrgVerb("tech", "list", VerbRole::kAdmin, "the org's tech devices and recent mints", {},
              techList_),
      false);
  // The trailing flags mark the row as a write that also offers a dry run, as for release below;
  // unblock offers none.
  add(OrgVerb("tech", "revoke", VerbRole::kAdmin,
              "revoke one person's tech device on a computer (--user), or block the computer for "
              "everyone (no --user: a lost or compromised machine); its live certs are blocklisted",
              {kidArg(),
               MakeArg("user", "string", false,
                       "the person (user id); leave it out to block the computer for everyone")},
              techRevoke),
      true, true);
  add(OrgVerb("tech", "unblock", VerbRole::kAdmin,
              "lift this org's block of a computer (no --user), or of an outside person's tech "
              "device (--user), so their home org's approval counts here again",
              {kidArg(),
               MakeArg("user", "string", false,
                       "the outside person (user id); leave it out to lift the computer's block")},
              techUnblock),
      true);
  add(OrgVerb("tech", "release", VerbRole::kAdmin,
              "remove one person's revoked tech device row, so the computer may serve them again "
              "after a new register and approval (a computer's block, and an outside person's "
              "local block, are tech unblock's)",
              {kidArg(), MakeArg("user", "string", true, "the person (user id)")}, techRelease),
      true, true);
  return out;
}

}  // namespace korvel::adminapi
