/*
 * Exercises the steps of a join by invite one at a time, without running a whole sign-up. The
 * usual path through a test is to take a Joiner, which holds a console key and a machine key, let
 * Req build a request for it, spoil one thing in that request and call the step with the Verified
 * that As makes. The challenge and machine key tests check results and refusals this way. The
 * other two seed orgs and trust rules for writesElsewhere, or hand joinAlert a ready answer and
 * read the notices the fixture collected. Since the tables change one thing at a time, a new check
 * in a step can shift which refusal a case meets first.
 */
#include "core/access/join.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth/oidc.h"
#include "core/errors.h"
#include "core/people/test_signup_fixture.h"
#include "protocol/verify.h"

namespace korvel::core {
namespace {

using testing::Joiner;

class JoinTest : public testing::SignupFixture {
 protected:
  // Stands in for request verification: only the console key is set, and the other fields keep
  // their defaults. A step that starts to read more of Verified needs it filled in here.
  protocol::Verified As(const Joiner& j) {
    protocol::Verified v;
    v.Key = j.dev.key->Public();
    return v;
  }
};

// The v2 challenge binds every one of its fields: changing any one of them
// changes the 32 bytes the passkey signs.
TEST_F(JoinTest, TheV2ChallengeChangesWithEachOfItsFields) {
  // The second joiner only lends its console key to the case that swaps keys.
  Joiner j = NewJoiner(), other = NewJoiner();
  // Holds the inputs by value, so that a case can change its own copy without touching the base or
  // the next case.
  struct Input {
    std::string controller;
    protocol::Verified req;
    std::optional<auth::OIDCClaims> claims;
    SignupReq body;
  };
  auto base = [&] {
    Input in{.controller = core.ControllerID, .req = As(j)};
    in.body = Req(j, "ABCD-EFGH-JKMN", 2, true);
    in.body.shown = protocol::JoinShown{.role = "tech", .name = "Ada", .approve = true};
    in.claims = auth::OIDCClaims{.Issuer = "https://login.example.com/t1/v2.0",
                                 .Subject = "s1",
                                 .PreferredUsername = "ada@example.com",
                                 .TenantID = "t1"};
    return in;
  };
  auto challenge = [&](const Input& in) {
    // A default Core with just the controller id is enough for a v2 challenge; nothing else of the
    // fixture's core takes part, so the controller can vary per case.
    Core c;
    c.ControllerID = in.controller;
    // Claims reach the function as null when the optional is empty, which is how the "no SSO" case
    // differs from claims with changed fields.
    auto got = joinChallenge(c, in.req, in.claims ? &*in.claims : nullptr, in.body);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : Bytes{};
  };
  Input b0 = base();
  Bytes want = challenge(b0);
  // Also ends the test if the base call failed, because the lambda then returns empty bytes and
  // the comparisons below would mean nothing.
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EQ(challenge(b0), want) << "the same inputs give the same challenge";
  // The client side works the challenge out from the issuer, tenant and user name it is given.
  // Both sides must arrive at the same bytes, or the passkey's signature would cover a challenge
  // the server doesn't expect.
  EXPECT_EQ(want, ClientChallenge(j, b0.body, b0.claims->Issuer, b0.claims->TenantID,
                                  b0.claims->PreferredUsername))
      << "what the client signs";

  struct Case {
    std::string field;
    std::function<void(Input&)> change;
  };
  // The "machine key" case alters only the kid and leaves pub and sig as they were, yet a
  // challenge must still come back: proving that key is joinMachineKey's work, not
  // joinChallenge's.
  std::vector<Case> cases{
      {"nonce", [](Input& in) { in.body.nonce = B64UrlEncode(RandomBytes(16)); }},
      {"invite code", [](Input& in) { in.body.invite = "ABCD-EFGH-JKMP"; }},
      {"org", [](Input& in) { in.body.org = "org_other"; }},
      {"controller", [](Input& in) { in.controller = "ctl_other"; }},
      {"shown role", [](Input& in) { in.body.shown->role = "admin"; }},
      {"shown name", [](Input& in) { in.body.shown->name = "Adb"; }},
      {"shown approve", [](Input& in) { in.body.shown->approve = false; }},
      {"console key", [&](Input& in) { in.req = As(other); }},
      {"machine key", [](Input& in) { in.body.tech->kid = "k_other"; }},
      {"no machine key", [](Input& in) { in.body.tech.reset(); }},
      {"SSO issuer", [](Input& in) { in.claims->Issuer = "https://idp.example.org"; }},
      {"SSO tenant", [](Input& in) { in.claims->TenantID = "t2"; }},
      {"SSO user name", [](Input& in) { in.claims->PreferredUsername = "bob@example.com"; }},
      {"no SSO", [](Input& in) { in.claims.reset(); }},
  };
  // Starts with the base challenge, so 14 cases must leave 15 distinct entries. This catches more
  // than a field left out: two different changes that end in the same bytes fail at the insert.
  std::set<Bytes> seen{want};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.field);
    Input in = base();
    tc.change(in);
    Bytes got = challenge(in);
    EXPECT_NE(got, want);
    EXPECT_TRUE(seen.insert(got).second) << "no two changes collide";
  }
}

// The challenge's refusals by version and shape; a classic sign-up signs
// the nonce, or the replacement a self-serve sign-up set.
TEST_F(JoinTest, TheChallengeByVersion) {
  Joiner j = NewJoiner();
  Bytes replacement = RandomBytes(32);
  struct Case {
    std::string name;
    std::function<void(SignupReq&)> edit;
    std::string want;  // empty: a challenge
    std::optional<Bytes> challenge;
  };
  // Each v2 refusal case fills in what the earlier checks want, so that it reaches its own. "v2
  // new org" and "v2 malformed code" set shown, for instance, because without it the refusal could
  // be the one about the join card. The short nonce holds 8 random bytes and is refused even for a
  // classic sign-up.
  std::vector<Case> cases{
      {"v1 with shown",
       [](SignupReq& r) {
         r.v = 1;
         r.shown = protocol::JoinShown{};
       },
       "refused by policy: shown and tech belong to a v2 sign-up (v: 2)"},
      {"v0 with tech", [](SignupReq& r) { r.tech = protocol::JoinTech{}; },
       "refused by policy: shown and tech belong to a v2 sign-up (v: 2)"},
      {"v3", [](SignupReq& r) { r.v = 3; },
       "refused by policy: this control doesn't know sign-up version 3: update Korvel"},
      {"v2 new org",
       [](SignupReq& r) {
         r.v = 2;
         r.shown = protocol::JoinShown{};
         r.new_org = protocol::NewOrgReq{};
       },
       "refused by policy: a v2 sign-up joins an invite's org"},
      {"v2 without shown", [](SignupReq& r) { r.v = 2; },
       "refused by policy: a v2 sign-up names what the join card showed (shown)"},
      {"v2 malformed code",
       [](SignupReq& r) {
         r.v = 2;
         r.shown = protocol::JoinShown{};
         r.invite = "ABC!";
       },
       "refused by policy: invite: protocol: malformed join code"},
      {"v0 short nonce", [](SignupReq& r) { r.nonce = B64UrlEncode(RandomBytes(8)); },
       "auth refused: passkey_challenge"},
      {"v0 nonce", [](SignupReq&) {}, ""},
      {"v1 self-serve replacement",
       [&](SignupReq& r) {
         r.v = 1;
         r.Challenge = replacement;
       },
       "", replacement},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignupReq r = Req(j, "ABCD-EFGH-JKMN");
    tc.edit(r);
    auto got = joinChallenge(core, As(j), nullptr, r);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The argument of value_or is worked out even when the case has a replacement, so a passing
      // case needs a well-formed nonce either way.
      EXPECT_EQ(*got, tc.challenge.value_or(*auth::RequestChallenge(r.nonce)));
      continue;
    }
    ASSERT_FALSE(got);
    // Only the start is compared, which leaves room for a refusal to carry further detail after
    // the listed text.
    EXPECT_TRUE(got.error().text().starts_with(tc.want)) << got.error().text();
  }
}

// The machine key must be well formed, not the console key, and have
// signed the join-proof statement of this org, console key and nonce.
TEST_F(JoinTest, TheMachineKeyProof) {
  Joiner j = NewJoiner();
  struct Case {
    std::string name;
    std::function<void(Joiner&, SignupReq&)> edit;
    std::string want;  // empty: the machine key
  };
  // The order of the checks shows in these cases. "kid of another key" leaves pub alone, so the
  // kid must be the one that pub yields. "The console key itself" replaces kid, alg and pub
  // together to stay well formed, and keeps a signature made by the machine key; it still has to
  // be refused as the console key, so that comparison comes before the signature check.
  std::vector<Case> cases{
      {"proven", [](Joiner&, SignupReq&) {}, ""},
      {"pub not base64url", [](Joiner&, SignupReq& r) { r.tech->pub = "***"; },
       "the join's machine key is malformed"},
      {"kid of another key", [](Joiner&, SignupReq& r) { r.tech->kid = Device("ed25519").kid; },
       "the join's machine key is malformed"},
      {"the console key itself",
       [](Joiner& jj, SignupReq& r) {
         protocol::PublicKey k = jj.dev.key->Public();
         r.tech->kid = k.Kid();
         r.tech->alg = k.Alg;
         r.tech->pub = B64UrlEncode(k.Raw);
       },
       "the join's machine key is its console key"},
      {"signed another nonce",
       [](Joiner&, SignupReq& r) { r.nonce = B64UrlEncode(RandomBytes(16)); },
       "the Korvel service's join proof doesn't check out"},
      {"signed another org", [](Joiner&, SignupReq& r) { r.org = "org_other"; },
       "the Korvel service's join proof doesn't check out"},
      {"sig not base64url", [](Joiner&, SignupReq& r) { r.tech->sig = "!"; },
       "the Korvel service's join proof doesn't check out"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The request is signed first and edited after, so the proof still covers the old org and
    // nonce. That is what makes the "signed another" cases fail.
    SignupReq r = Req(j, "ABCD-EFGH-JKMN", 2, true);
    tc.edit(j, r);
    auto got = joinMachineKey(As(j), r);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // Joiner has two keys; the result must be the machine's, not the console key that came in
      // through As.
      EXPECT_EQ(got->Kid(), j.machine.kid);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "refused by policy: " + tc.want);
  }
}

// Writing elsewhere: another org trusting the issuer accepts the same token
// with a rule for this org's people (or for everyone) of requester rank or
// above.
TEST_F(JoinTest, WritesElsewhereByTheOtherOrgsRules) {
  std::string third = SeedOrg();
  struct Case {
    std::string name;
    std::string role;
    std::string home;  // the rule's home org
    bool claims = true;
    bool want = false;
  };
  // Requester is the lowest rank that counts: viewer gives false, requester true. A rule's home
  // narrows it to one org's people, so even an admin rule is ignored when its home is a third org.
  // "no claims" uses an admin rule that would otherwise count, so the missing claims alone make it
  // false.
  std::vector<Case> cases{
      {.name = "no claims", .role = "admin", .claims = false},
      {.name = "viewer rule", .role = "viewer"},
      {.name = "requester rule", .role = "requester", .want = true},
      {.name = "tech rule for this org's people", .role = "tech", .home = org, .want = true},
      {.name = "admin rule for another org's people", .role = "admin", .home = third},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Orgs and rules from earlier turns stay in the store, so each turn takes a new org and a new
    // group. The token names only that group; with a shared one, the requester rule of the third
    // case would turn the last case true.
    std::string other = SeedOrg();
    std::string group = fmt::format("g{}", Serial());
    Rule(other, "r-" + group, group, tc.role, false, tc.home);
    std::string nonce = B64UrlEncode(RandomBytes(16));
    std::string token = IDToken("pat", nonce, fmt::format(R"(["{}"])", group));
    // Issuer and subject are enough here: the groups are read from the token itself, which is why
    // token and nonce are passed along with the claims.
    auth::OIDCClaims claims{.Issuer = idp.base(), .Subject = "pat"};
    auto got = writesElsewhere(core, ctx, org, tc.claims ? &claims : nullptr, token, nonce);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
  // The joining org's own rules never count.
  std::string group = fmt::format("g{}", Serial());
  // The group is new, so no rule from the loop matches it, and admin is above requester rank.
  // False can then only come from leaving the joining org out.
  Rule(org, "r-own", group, "admin", false);
  std::string nonce = B64UrlEncode(RandomBytes(16));
  auth::OIDCClaims claims{.Issuer = idp.base(), .Subject = "pat"};
  auto own = writesElsewhere(core, ctx, org, &claims,
                             IDToken("pat", nonce, fmt::format(R"(["{}"])", group)), nonce);
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
}

// The Admins' alert names the device shown (tech before admin), its state
// and TPM proof, then each device the invite approved.
TEST_F(JoinTest, TheJoinAlertTexts) {
  struct Case {
    std::string name;
    SignupResp answer;
    std::string label;
    bool tpm = false;
    std::vector<std::string> want;  // kind|text
  };
  SignupResp base{.name = "Ada", .role = "tech"};
  auto with = [&](std::string admin, std::string admin_state, std::string tech,
                  std::string tech_state) {
    SignupResp a = base;
    a.admin_device = admin;
    a.admin_device_state = admin_state;
    a.tech_device = tech;
    a.tech_device_state = tech_state;
    return a;
  };
  // The join notice shortens the key to its first 8 characters, k_admin123456 to k_admin1, while
  // the approval notices give it whole. An empty label reads "a computer" and the TPM part appears
  // only with a tech device. When both devices are approved, the join notice comes first, then the
  // admin device's, then the tech device's.
  std::vector<Case> cases{
      {"no device",
       with("", "", "", ""),
       "Box",
       false,
       {"join|Ada joined as tech \u00b7 no device key (their role doesn't write)"}},
      {"admin device waiting, no label",
       with("k_admin123456", "pending", "", ""),
       "",
       false,
       {"join|Ada joined as tech on a computer \u00b7 key k_admin1 \u00b7 waiting for an Admin's "
        "approval \u00b7 Revoke"}},
      {"admin device approved",
       with("k_admin123456", "approved", "", ""),
       "Box",
       false,
       {"join|Ada joined as tech on Box \u00b7 key k_admin1 \u00b7 approved by the invite \u00b7 "
        "Revoke",
        "device-approved|user:u1 approved device k_admin123456 of Ada at invite (the join on "
        "Box)"}},
      {"tech device waiting",
       with("k_admin123456", "pending", "k_tech9876543", "pending"),
       "Box",
       false,
       {"join|Ada joined as tech on Box \u00b7 key k_tech98 \u00b7 waiting for an Admin's approval "
        "\u00b7 TPM proven: no \u00b7 Revoke"}},
      {"both approved",
       with("k_admin123456", "approved", "k_tech9876543", "approved"),
       "Box",
       true,
       {"join|Ada joined as tech on Box \u00b7 key k_tech98 \u00b7 approved by the invite \u00b7 "
        "TPM proven: yes \u00b7 Revoke",
        "device-approved|user:u1 approved device k_admin123456 of Ada at invite (the join on Box)",
        "tech-device-approved|user:u1 approved tech device k_tech9876543 of Ada at invite (the "
        "join on Box)"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fixture's list keeps growing across calls, so without this a case would also see the
    // notices of those before it.
    notices.clear();
    joinAlert(core, ctx, org, tc.answer, tc.label, tc.tpm, "user:u1");
    std::vector<std::string> got;
    for (const auto& n : notices) {
      EXPECT_EQ(n.org, org);
      got.push_back(n.kind + "|" + n.msg);
    }
    // Comparing whole vectors pins order and count too, so an approval notice sent for a device
    // that is still pending fails the case.
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace korvel::core
