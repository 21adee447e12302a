/*
 * Decides whether a person whose passkey was already verified may get a tech certificate in the
 * requested org, and gathers what the audit row records about it. personChecks works in stages
 * that feed each other: the person's records, the home org's word, the SSO identity, the device
 * and last the role. deviceDecision only returns its refusals, and personChecks passes them to
 * `refused`, after the reading transactions have ended.
 */
#include "signer/mint/person_checks.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "auth/oidc.h"
#include "base/role.h"
#include "base/tech_device_state.h"
#include "signer/custody/errors.h"
#include "signer/mint/refuse.h"
#include "signer/mint/sso_issuers.h"
#include "signer/mint/visitor.h"
#include "signer/tech/home_tech_device.h"
#include "signer/tech/verifiers.h"
#include "store/db/access.h"
#include "store/db/registry.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

void addRole(std::vector<Role>& roles, Role role) {
  if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
}

}  // namespace

Result<std::string> deviceDecision(const Service& s, const Context& ctx, const DeviceFacts& d,
                                   const HomeWord& word) {
  const std::string status = d.status ? Text(*d.status) : "not registered";
  // A local revocation is tested first, so neither an approving home word nor an approval in the
  // database can override it.
  if (d.status == TechDeviceStatus::kRevoked)
    return Fail(techRefuse("the tech device is revoked in this org"));
  const bool approved = d.status == TechDeviceStatus::kApproved;
  // Has to come before the local approval below: with outside_local set and an answer of revoked,
  // that test would return an empty string and pass the device.
  if (approved && word.answer && liftedOnlyAtHome(word.answer->Body.status))
    return Fail(techRefuse(
        "the tech device is approved in this org and {} in the person's home org, which only the "
        "home can lift",
        word.answer->Body.status));
  // An approval here is enough when no home word is expected, or when it was given for an outside
  // person's device. Visiting accounts skip this, so with outside_local set and no answer they end
  // at the missing-answer refusal.
  if (approved && !d.account && (!d.expected || d.outside_local)) return std::string();
  if (!d.expected) {
    std::string at_home = KORVEL_TRY(homeTechDevice(s, ctx, d.org, d.kid, d.person, d.home));
    if (at_home.empty())
      return Fail(techRefuse(
          "the tech device is {} in this org and not approved in the person's home org", status));
    return at_home;
  }
  if (!word.answer)
    return Fail(techRefuse(
        "the tech device is {} in this org and the person's home org gave no signed answer for "
        "this mint",
        status));
  if (!word.approves)
    return Fail(techRefuse("the tech device is {} in this org and {} in the person's home org",
                           status, word.answer->Body.status));
  return d.home.value_or("");
}

Result<PersonChecks> personChecks(Service& s, const Context& ctx, const IssueTechCertReq& req,
                                  const protocol::PublicKey& key, const protocol::TechMintReq& body,
                                  std::string_view user, Time now, const MintRefusals& refused) {
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  const std::string& org = org_id.Text();
  const std::string person(user);
  const std::string kid = key.Kid();

  std::vector<db::SignerUserIdentitiesRow> identities;
  std::optional<std::string> home_sub;
  std::optional<std::string> home;
  bool removed = false;
  Status who = s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    identities = KORVEL_TRY(db::SignerUserIdentities(ctx, tx, person));
    Result<std::optional<std::string>> sub = userHomeSub(ctx, tx, person);
    // Remembers that the person was removed, so that refusal gets its row after the transaction;
    // any other failure here is returned bare.
    removed = !sub && Is(sub.error(), kErrTechMintRefused);
    home_sub = KORVEL_TRY(std::move(sub));
    home = KORVEL_TRY(db::SignerUserHome(ctx, tx, person));
    return Ok();
  });
  if (!who && removed) return Fail(refused(who.error()));
  if (!who) return Fail(who.error());
  std::vector<Role> roles;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    roles = KORVEL_TRY(db::SignerUserDirectRoles(ctx, tx, {.org_id = org_id, .user_id = person}));
    return Ok();
  }));

  // No home, an empty one or this org itself all count as local. With org_a requested, a home of
  // org_b makes the person visiting.
  const bool visiting = home && !home->empty() && *home != org;
  const bool account = visiting && home_sub.has_value();
  const bool carried = req.home_source == "carried";
  // A visiting account expects a word even when home_source is empty. For a local person a
  // home_source of carried or signed changes nothing.
  const bool expected = visiting && (carried || req.home_source == "signed" || account);

  HomeWord word;
  if (expected) {
    HomeMaterial m{.person = person,
                   .kind = "tech",
                   .key = key,
                   .question = req.home_request,
                   .answer = req.home_approval,
                   .statement = req.home_statement,
                   .trust = req.home_trust,
                   .now = now};
    Result<HomeWord> w = homeWord(s, ctx, carried, org_id, *home, m);
    // Whatever keeps the home's word from being read is audited.
    if (!w) return Fail(refused(w.error()));
    word = std::move(*w);
  }

  PersonChecks out;
  if (!identities.empty()) {
    if (body.auth.sso_token.empty() || !home || home->empty())
      return Fail(refused(techRefuse(
          "this person signs in with SSO: the mint carries a fresh access token from their "
          "organization (decision 202)")));
    techVerifiers(s);
    const std::string& token = body.auth.sso_token;
    // IdentityOnly serves the question of who signs in; roles need the second Verify below, which
    // runs without it.
    const auth::VerifyOpts identity{.AccessToken = true, .IdentityOnly = true};
    Result<auth::OIDCClaims> claims = Fail("");
    // The account test comes first, so an account is verified through the visitor issuer even when
    // the home's answer carries a policy.
    if (account) {
      claims = verifyVisitorIssuer(s, ctx, org_id, *home, token);
      out.home_issuer = "visitor";
    } else if (expected && word.answer) {
      claims = verifyHomeIssuer(s, ctx, word.answer->Body.policy, token);
      out.home_issuer = "answer";
    } else if (expected) {
      claims = s.OIDC->Verify(ctx, org, token, identity);
      out.home_issuer = "unchecked";
    } else {
      claims = s.OIDC->Verify(ctx, *home, token, identity);
    }
    if (!claims) return Fail(refused(techRefuse("SSO: {}", claims.error().text())));
    // Issuer and subject must match in the same identity row; the same subject under another
    // issuer is not this person.
    bool own = std::any_of(identities.begin(), identities.end(), [&](const auto& i) {
      return i.issuer == claims->Issuer && i.subject == claims->Subject;
    });
    if (!own)
      return Fail(refused(techRefuse("SSO: the token is for another identity than the person's")));
    // Roles come only from this org's rules written for the person's home
    // (or for anyone); a failed match grants nothing and refuses nothing.
    Result<auth::OIDCClaims> here = s.OIDC->Verify(ctx, org, token, {.AccessToken = true});
    // The token must name the same identity again before its rules count. With home org_b, a rule
    // for org_b or one with no home org adds its role, and one for org_c is passed over.
    if (here && here->Issuer == claims->Issuer && here->Subject == claims->Subject)
      for (const auth::Rule& r : here->Rules)
        if (r.role && (r.home_org.empty() || r.home_org == *home)) addRole(roles, *r.role);
  }

  std::optional<TechDeviceStatus> status;
  bool outside_local = false;
  std::optional<Error> finding;
  // A finding is handed out as data while the transaction returns Ok, which keeps it apart from
  // store errors: those return without a row.
  Status device = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::OrgAndKid k{.org_id = org_id, .kid = kid};
    if (KORVEL_TRY(db::SignerTechDeviceBlocked(ctx, tx, k)))
      finding = techRefuse("the computer is blocked for tech connect in this org");
    else if (KORVEL_TRY(db::SignerTechKeyRetired(ctx, tx, k)))
      finding = techRefuse("the computer's key was released in this org (decision 508(3))");
    if (finding) return Ok();
    // The lookup includes the person. No row leaves status empty, which deviceDecision reports as
    // not registered.
    Result<db::TechDevice> dev =
        db::SignerGetTechDevice(ctx, tx, {.org_id = org_id, .kid = kid, .user_id = person});
    if (!dev && Is(dev.error(), store::kErrNoRows)) return Ok();
    if (!dev) return Fail(dev.error());
    status = dev->status;
    outside_local = dev->outside_local && !dev->outside_local->empty();
    return Ok();
  });
  if (!device) return Fail(device.error());
  if (finding) return Fail(refused(*finding));

  Result<std::string> decided = deviceDecision(s, ctx,
                                               {.org = org_id,
                                                .kid = kid,
                                                .person = person,
                                                .home = home,
                                                .status = status,
                                                .outside_local = outside_local,
                                                .account = account,
                                                .expected = expected},
                                               word);
  // The decision's refusals are audited, homeTechDevice's failures not.
  if (!decided && Is(decided.error(), kErrTechMintRefused)) return Fail(refused(decided.error()));
  out.home_org = KORVEL_TRY(std::move(decided));

  // Asked last, so a person with neither role nor usable device is refused for the device.
  bool may = HoldsRole(roles, Role::kTech);
  if (!may) return Fail(refused(techRefuse("the user has no tech role in this org")));

  // An account that sent no home_source is recorded as signed. A visiting person with no expected
  // word gets db even if this org's own approval let the device pass and home_org stays empty.
  if (expected)
    out.home_source = carried ? "carried" : "signed";
  else if (visiting)
    out.home_source = "db";
  return out;
}

}  // namespace korvel::signer
