/*
 * Exercises joining an org by sign-up, from the challenge a passkey signs to the device rows,
 * alerts and joins list that follow. The first tests call joinChallenge, joinMachineKey and
 * writesElsewhere directly with edited requests; the later ones send whole sign-ups through Run,
 * or write audit lines by hand, and read the outcome back with SQL or ListJoins. The table tests
 * build a good input afresh for each case and edit it, with a trace that names the case. A whole
 * sign-up needs its steps in order: invite, request, shown card, Register, Run. Expiry checks
 * count from the fixture's now.
 */
#include "core/access/join.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth/oidc.h"
#include "base/test_ids.h"
#include "core/access/pair.h"
#include "core/access/same_tpm.h"
#include "core/entry/test_same_tpm_fixture.h"
#include "core/entry/test_signup_fixture.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/verify.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::InviteRow;
using testing::Joiner;

// Adds the join's own steps to SignupFixture, whose org, admin, now and notices the tests use.
// gtest builds a new fixture object for each test, so a member set in one, such as
// core.Access.SameTPM, doesn't carry over to the next.
class JoinTest : public testing::SignupFixture {
 protected:
  // Stands in for a request whose signature was already checked: Key alone is set, and the other
  // members keep their defaults.
  protocol::Verified As(const Joiner& j) {
    protocol::Verified v;
    v.Key = j.dev.key->Public();
    return v;
  }
  // A v2 join (classic when v is 0) of j through sign-up; its answer.
  SignupResp Join(Joiner& j, const InviteRow& row, int64_t v = 2) {
    std::string code = Invite(row);
    // The last argument asks for the machine key's part of the request (tech), which belongs to a
    // v2 sign-up alone; with v at 0 the request has neither tech nor shown.
    SignupReq r = Req(j, code, v, v == 2);
    // Shown goes in before Register because the v2 challenge covers its role, name and approve;
    // filling it in later would give a different challenge from the one signed.
    if (v == 2) r.shown = Shown(row);
    Register(j, r);
    auto got = Run(j, r);
    // The run's err is a status that is true on success. This check records a refusal without
    // stopping, so the answer is returned either way and a caller has to look at HasFailure before
    // relying on it.
    EXPECT_TRUE(got.err) << got.err.error().text();
    return got.answer;
  }
  // A sign-up audit line with the detail as given.
  void SignupLine(const std::string& user, const std::string& detail) {
    // A fatal assertion leaves just this helper, not the test that called it. The detail is passed
    // on as JSON text, so a test can give it odd member names or a member of the wrong type.
    ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      AuditJSON(ctx, tx, "user:" + user, "user.signup", user, detail);
      return Ok();
    }));
  }
  std::vector<JoinRow> Joins(int limit = 50) {
    // The start is seven days before now, so a line dated eight days back falls outside. A failed
    // read is recorded and comes back as an empty list, which the size checks in the callers then
    // catch.
    auto got = ListJoins(core, ctx, ParsedOrg(org), now - std::chrono::hours(24 * 7), limit);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<JoinRow>{};
  }
};

// The v2 challenge binds every one of its fields: changing any one of them
// changes the 32 bytes the passkey signs.
TEST_F(JoinTest, TheV2ChallengeChangesWithEachOfItsFields) {
  // The second joiner lends its console key to one case; everything else in the requests comes
  // from the first.
  Joiner j = NewJoiner(), other = NewJoiner();
  struct Input {
    std::string controller;
    protocol::Verified req;
    std::optional<auth::OIDCClaims> claims;
    SignupReq body;
  };
  // Builds a new request on each call, so the random parts differ between calls unless the fixture
  // repeats them; the cases below need just one difference from it to change the result. The
  // claims' Subject is set here but isn't handed to ClientChallenge further down.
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
  // The Core here has nothing but its controller id, so the challenge has to come from that id and
  // the arguments, with no database or service behind it. An error is recorded and gives empty
  // bytes, which the size check on the first result would reject.
  auto challenge = [&](const Input& in) {
    Core c;
    c.ControllerID = in.controller;
    auto got = joinChallenge(c, in.req, in.claims ? &*in.claims : nullptr, in.body);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : Bytes{};
  };
  Input b0 = base();
  Bytes want = challenge(b0);
  ASSERT_EQ(want.size(), 32u);
  // Repeating the call on one and the same input rules out a random or time-based part in the
  // challenge.
  EXPECT_EQ(challenge(b0), want) << "the same inputs give the same challenge";
  // Compares the control's bytes with those the client side works out from the same body and
  // claims. Were the two to differ, a passkey would sign one challenge while the control checked
  // another.
  EXPECT_EQ(want, ClientChallenge(j, b0.body, b0.claims->Issuer, b0.claims->TenantID,
                                  b0.claims->PreferredUsername))
      << "what the client signs";

  struct Case {
    std::string field;
    std::function<void(Input&)> change;
  };
  // Each entry edits one member, some by the smallest step: the invite code goes from JKMN to JKMP
  // at its last letter, and the name from Ada to Adb. Two entries drop a whole part, the machine
  // key or the SSO claims, since leaving a part out must also give a different challenge.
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
  // Starts with the unchanged challenge, so each insert checks a case against that one and against
  // the cases before it. Comparing with want alone would miss two edits that give the same bytes,
  // such as a dropped machine key and a dropped SSO part.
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
  // The refusals fall in three groups: members that don't fit the version, a v2 request that lacks
  // or misstates something, and a nonce of the wrong size. The 8-byte nonce is refused with an
  // auth error, whereas the others are policy refusals.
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
    // Nonce and request are made anew per case, so an edit can't leak into the next one.
    SignupReq r = Req(j, "ABCD-EFGH-JKMN");
    tc.edit(r);
    auto got = joinChallenge(core, As(j), nullptr, r);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The expected bytes are the case's replacement if it has one, otherwise those decoded from
      // the nonce. The argument of value_or is evaluated in both cases, so a request with a
      // replacement still needs a nonce that RequestChallenge accepts, or the dereference has no
      // value to read.
      EXPECT_EQ(*got, tc.challenge.value_or(*auth::RequestChallenge(r.nonce)));
      continue;
    }
    ASSERT_FALSE(got);
    // Compares just the start of the text, so a refusal may add more detail after the part given
    // in the table.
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
  // Every edit is made after the request was built and its proof signed. Changing the nonce or the
  // org therefore leaves a signature over the old statement, which is what the two "signed
  // another" cases need. The kid case swaps in the id of a different key while pub stays, so id
  // and key bytes no longer agree.
  std::vector<Case> cases{
      {"proven", [](Joiner&, SignupReq&) {}, ""},
      {"pub not base64url", [](Joiner&, SignupReq& r) { r.tech->pub = "***"; },
       "the join's machine key is malformed"},
      {"kid of another key",
       [](Joiner&, SignupReq& r) { r.tech->kid = testing::AccessPart::Device("ed25519").kid; },
       "the join's machine key is malformed"},
      {"the console key itself",
       [](Joiner& jj, SignupReq& r) {
         // Kid, alg and pub are replaced together, so the key is well formed and gets past the
         // first check. The old signature wasn't made by this key, yet the refusal names the
         // console key: that comparison comes before the signature check.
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
    SignupReq r = Req(j, "ABCD-EFGH-JKMN", 2, true);
    tc.edit(j, r);
    auto got = joinMachineKey(As(j), r);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // On success the result is the parsed machine key, and its kid is the one the joiner's
      // machine holds.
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
  // A third org, neither the one joined nor the one with the rule, to be the home org that matches
  // nobody here.
  OrgID third = SeedOrg();
  struct Case {
    std::string name;
    std::string role;
    std::string home;  // the rule's home org
    bool claims = true;
    bool want = false;
  };
  // Rank and home org are tested apart. The "no claims" case has an admin rule that would match,
  // so its false comes from the missing claims alone. A viewer rule ranks below requester and
  // doesn't count, while a requester rule with no home org does.
  std::vector<Case> cases{
      {.name = "no claims", .role = "admin", .claims = false},
      {.name = "viewer rule", .role = "viewer"},
      {.name = "requester rule", .role = "requester", .want = true},
      {.name = "tech rule for this org's people", .role = "tech", .home = org, .want = true},
      {.name = "admin rule for another org's people", .role = "admin", .home = third.Text()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrgID other = SeedOrg();
    // Each case gets its own org and its own group. Rules of earlier cases stay in the database,
    // but they name other groups, so a token that carries just this group can't match them.
    std::string group = fmt::format("g{}", Serial());
    sso.Rule(other, "r-" + group, group, tc.role, false, ParsedHome(tc.home));
    std::string nonce = B64UrlEncode(RandomBytes(16));
    // The token and the call share one nonce, and the token's groups claim is a JSON list that
    // holds the single group, for example ["g7"].
    std::string token = sso.IDToken("pat", nonce, fmt::format(R"(["{}"])", group));
    auth::OIDCClaims claims{.Issuer = sso.idp.base(), .Subject = "pat"};
    auto got =
        writesElsewhere(core, ctx, ParsedOrg(org), tc.claims ? &claims : nullptr, token, nonce);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
  // The joining org's own rules never count.
  std::string group = fmt::format("g{}", Serial());
  // The strongest rule from the table, but placed in the org being joined, with a token that
  // carries its group. The answer must still be false, as writing in this org is not writing
  // elsewhere.
  sso.Rule(ParsedOrg(org), "r-own", group, "admin", false);
  std::string nonce = B64UrlEncode(RandomBytes(16));
  auth::OIDCClaims claims{.Issuer = sso.idp.base(), .Subject = "pat"};
  auto own = writesElsewhere(core, ctx, ParsedOrg(org), &claims,
                             sso.IDToken("pat", nonce, fmt::format(R"(["{}"])", group)), nonce);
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
  // Fills in the device ids and states from plain strings, with states looked up by name, so that
  // a row of the table reads as admin device, its state, tech device, its state.
  auto with = [&](std::string admin, std::string admin_state, std::string tech,
                  std::string tech_state) {
    SignupResp a = base;
    a.admin_device = admin;
    a.admin_device_state = FindEnum<AdminDeviceStatus>(admin_state);
    a.tech_device = tech;
    a.tech_device_state = FindEnum<TechDeviceStatus>(tech_state);
    return a;
  };
  // The first notice shortens the key to eight characters, k_tech9876543 to k_tech98, while the
  // approval notices give it in full. The TPM part appears just where there is a tech device, and
  // Revoke where there is any device. With both devices approved, three notices come in this
  // order: the join, the admin device, the tech device.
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
    // The fixture gathers notices across calls, so they are cleared to compare this case's alone,
    // in order and in number.
    notices.clear();
    joinAlert(core, ctx, ParsedOrg(org), tc.answer, tc.label, tc.tpm, "user:u1");
    std::vector<std::string> got;
    for (const auto& n : notices) {
      EXPECT_EQ(n.org, org);
      got.push_back(n.kind + "|" + n.msg);
    }
    EXPECT_EQ(got, tc.want);
  }
}

// The join's device rows by what the person may do and what their machine
// key is: a Viewer who writes nowhere files only the tech request (no link
// without an admin device); a released machine key refuses the sign-up and
// leaves the invite open; a writer's two requests are linked, the admin
// request lasting 24 h and the tech approval 14 days.
TEST_F(JoinTest, TheJoinsDeviceRowsByRoleAndMachineKey) {
  struct Case {
    std::string name;
    std::string role;
    bool retired = false;
    std::string want;  // the refusal; empty: the rows below
    std::string admin_expiry, link;
  };
  std::vector<Case> cases{
      {.name = "viewer writing nowhere", .role = "viewer", .admin_expiry = "-", .link = "-"},
      {.name = "tech", .role = "tech", .admin_expiry = "24h", .link = "same-machine"},
      {.name = "released machine key",
       .role = "tech",
       .retired = true,
       .want = "refused by policy: this org released this computer's key: the machine joins "
               "again with a fresh key"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InviteRow row{.role = tc.role};
    std::string code = Invite(row);
    Joiner j = NewJoiner();
    if (tc.retired) {
      // Puts the machine key on record as one this org has released, before the sign-up runs. The
      // doubled backslash leaves \x in the SQL text, which PostgreSQL reads as the start of bytes
      // in hex.
      protocol::PublicKey m = j.machine.key->Public();
      Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', '{}', '\\x{}')",
                      j.machine.kid, m.Alg, HexEncode(m.Raw)));
      Sql(fmt::format(
          "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES ('{}', '{}', "
          "'dev_1', 'user:{}')",
          org, j.machine.kid, admin));
    }
    SignupReq r = Req(j, code, 2, true);
    r.shown = Shown(row);
    Register(j, r);
    auto got = Run(j, r);
    if (!tc.want.empty()) {
      ASSERT_FALSE(got.err);
      EXPECT_EQ(got.err.error().text(), tc.want);
      // The refusal must cost nothing: the same invite can still be used, and no tech device row
      // is left behind for the refused key.
      EXPECT_TRUE(InviteOpen(code));
      EXPECT_EQ(Count(fmt::format("FROM tech_devices WHERE kid = '{}'", j.machine.kid)), 0);
      continue;
    }
    ASSERT_TRUE(got.err) << got.err.error().text();
    EXPECT_EQ(got.answer.tech_device_state, TechDeviceStatus::kPending);
    // Gives "24h" if the expiry is exactly now plus 24 hours, and otherwise the stored time
    // itself, so that a mismatch shows what was found. The outer coalesce turns a missing row, or
    // one with no expiry, into "-", which is what the viewer case expects.
    EXPECT_EQ(Value(fmt::format("SELECT coalesce((SELECT CASE WHEN expires_at = '{}' THEN '24h' "
                                "ELSE expires_at::text END FROM admin_devices WHERE kid = '{}'), "
                                "'-')",
                                TS(now + std::chrono::hours(24)), j.dev.kid)),
              tc.admin_expiry);
    // The same "-" stands for no link: the viewer has no admin device to tie the tech device to.
    EXPECT_EQ(Value(fmt::format("SELECT coalesce((SELECT link FROM computer_links WHERE tech_kid "
                                "= '{}'), '-')",
                                j.machine.kid)),
              tc.link);
    // The request is looked up by key, person and exact expiry at once, so a count of 1 rules out
    // both a missing approval and a duplicate. It holds for the viewer too.
    EXPECT_EQ(
        Count(fmt::format("FROM approvals WHERE kind = 'tech-device' AND subject->>'kid' = "
                          "'{}' AND subject->>'user' = '{}' AND expires_at = '{}'",
                          j.machine.kid, got.answer.user, TS(now + std::chrono::hours(24 * 14)))),
        1);
  }
}

// The joins list shows each invite join with its devices as they stand
// now: approved at the invite, denied as a pair, blocked for tech connect,
// or a classic join's admin device alone.
TEST_F(JoinTest, TheJoinsListShowsEachJoinAsItStandsNow) {
  // Fixes the answer of the same-TPM check to OK, which is why the three v2 joins below show
  // tpm=yes. The classic join carries no proof and shows null.
  core.Access.SameTPM = std::make_shared<same_tpm_testing::FixedSameTPM>(SameTPMResult{.OK = true});
  Joiner approved = NewJoiner(), denied = NewJoiner(), blocked = NewJoiner(), classic = NewJoiner();
  SignupResp a = Join(approved, {.role = "tech", .approve = true});
  SignupResp d = Join(denied, {.role = "tech"});
  SignupResp b = Join(blocked, {.role = "admin"});
  SignupResp c = Join(classic, {.role = "admin"}, 0);
  // Join records a refusal without stopping, so the test ends here rather than go on with ids from
  // a failed sign-up.
  ASSERT_FALSE(HasFailure());

  // The denial starts from the tech device's approval and also names the admin device's key, so
  // both halves of the pair end as denied in the list.
  std::string approval = Value(
      fmt::format("SELECT id FROM approvals WHERE kind = 'tech-device' AND subject->>'kid' = '{}'",
                  denied.machine.kid));
  auto pair = DenyPair(core, ctx, ParsedOrg(org), approval, ids::Named<KeyID>(denied.dev.kid),
                       "user:" + admin);
  ASSERT_TRUE(pair.err) << pair.err.error().text();
  // The block is for the tech device alone. That join's admin device stays pending, which shows
  // that the two states are read separately.
  Sql(fmt::format(
      "INSERT INTO tech_device_blocks (org_id, kid, blocked_by, reason) VALUES ('{}', '{}', "
      "'user:{}', 'tech revoke')",
      org, blocked.machine.kid, admin));

  std::vector<JoinRow> rows = Joins();
  ASSERT_EQ(rows.size(), 4u);
  // Puts the compared members of a row on one line, with the optional TPM proof as yes, no or
  // null, so that a failed comparison prints readable text.
  auto line = [](const JoinRow& r) {
    return fmt::format("{} {} approved={} tpm={} admin={}:{} tech={}:{} on '{}'", r.user, r.role,
                       r.approved, r.tpm_proven ? (*r.tpm_proven ? "yes" : "no") : "null",
                       r.admin_device, r.admin_device_state, r.tech_device, r.tech_device_state,
                       r.computer);
  };
  std::vector<std::string> got;
  for (const JoinRow& r : rows) got.push_back(line(r));
  auto want = [](const SignupResp& s, std::string_view rest) {
    return fmt::format("{} {} {}", s.user, s.role, rest);
  };
  // Newest first: the joins ran as approved, denied, blocked, classic, and the list has them the
  // other way round. That's why rows.back() below is the approved join and rows.front() the
  // classic one.
  EXPECT_EQ(got, (std::vector<std::string>{
                     want(c, fmt::format("approved=false tpm=null admin={}:pending tech=: on "
                                         "'work laptop'",
                                         classic.dev.kid)),
                     want(b, fmt::format("approved=false tpm=yes admin={}:pending tech={}:blocked "
                                         "on 'Build Box'",
                                         blocked.dev.kid, blocked.machine.kid)),
                     want(d, fmt::format("approved=false tpm=yes admin={}:denied tech={}:denied "
                                         "on 'Build Box'",
                                         denied.dev.kid, denied.machine.kid)),
                     want(a, fmt::format("approved=true tpm=yes admin={}:approved tech={}:approved "
                                         "on 'Build Box'",
                                         approved.dev.kid, approved.machine.kid)),
                 }));
  const JoinRow& first = rows.back();
  EXPECT_EQ(first.name, "Ada Lovelace");
  EXPECT_EQ(first.ident, a.ident);
  EXPECT_EQ(first.invited_by, "user:" + admin);
  // With two devices on the row, kid is the tech device's; for the classic join, checked below, it
  // is the admin device's.
  EXPECT_EQ(first.kid, approved.machine.kid);
  EXPECT_EQ(first.kid8, approved.machine.kid.substr(0, 8));
  EXPECT_TRUE(first.join.starts_with("join_")) << first.join;
  EXPECT_FALSE(first.removed);
  // A classic join's row leaves the empty members out and its TPM proof null.
  std::string text = json::Marshal(rows.front());
  EXPECT_NE(text.find(R"("kid":")" + classic.dev.kid + R"(")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tpm_proven":null)"), std::string::npos) << text;
  // Searching without quotes also covers longer names such as tech_device_state. The search for
  // "join" keeps its quotes, so it matches the member name and not a value that merely begins with
  // join.
  EXPECT_EQ(text.find("tech_device"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("join")"), std::string::npos) << text;
}

// The limit counts sign-up lines before the filter keeps invite joins of
// roles other than Owner; member names match in any case, a member of the
// wrong type drops its line, and lines before the start are not read.
TEST_F(JoinTest, TheJoinsListLimitCountsLinesBeforeTheFilter) {
  // A real person who was later removed, to be told apart from usr_caps, for whom there is no user
  // row at all.
  std::string gone = SeedUser(ParsedHome(org)).Text();
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", gone));
  SignupLine("usr_old", R"({"role":"tech","via":"invite"})");
  // Moves the line to eight days ago, one day before the start that Joins passes, so not even the
  // limit of 500 brings it back.
  Sql(fmt::format("UPDATE audit SET ts = '{}' WHERE org_id = '{}' AND subject = 'usr_old'",
                  TS(now - std::chrono::hours(24 * 8)), org));
  SignupLine(gone, R"({"role":"viewer","via":"invite","kid":"k_viewer1"})");
  SignupLine("usr_caps",
             R"({"ROLE":"admin","Via":"invite","Tech_Kid":"k_tech123","TPM_Proven":false})");
  SignupLine("usr_owner", R"({"role":"owner","via":"invite"})");
  SignupLine("usr_self", R"({"role":"admin","via":"self-serve"})");
  SignupLine("usr_badtype", R"({"role":"admin","via":7})");
  SignupLine("usr_norole", R"({"via":"invite"})");
  SignupLine("usr_new", R"({"role":"requester","via":"invite","kid":"k_req12345"})");

  struct Case {
    int limit;
    std::vector<std::string> want;  // user ids, newest first
  };
  // Newest first, the lines are usr_new, usr_norole, usr_badtype, usr_self, usr_owner, usr_caps
  // and the removed person. A limit of 2 reads usr_new and usr_norole and keeps one; a limit of 6
  // reads as far as usr_caps and keeps two. Filtering before counting would give two rows already
  // at a limit of 2.
  std::vector<Case> cases{
      {1, {"usr_new"}},
      {2, {"usr_new"}},
      {6, {"usr_new", "usr_caps"}},
      {500, {"usr_new", "usr_caps", gone}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.limit);
    std::vector<std::string> users;
    for (const JoinRow& r : Joins(tc.limit)) users.push_back(r.user);
    EXPECT_EQ(users, tc.want);
  }
  std::vector<JoinRow> rows = Joins(500);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].role, "admin");
  EXPECT_EQ(rows[1].tech_device, "k_tech123");
  EXPECT_EQ(rows[1].kid, "k_tech123");
  // The proof here is false, not null: a member that is present with false must stay distinct from
  // one left out.
  EXPECT_EQ(rows[1].tpm_proven, false);
  EXPECT_EQ(rows[1].name, "") << "no such person";
  // Removal doesn't take a person's joins off the list: the row stays, is marked removed and still
  // has its name.
  EXPECT_TRUE(rows[2].removed);
  EXPECT_FALSE(rows[2].name.empty());
  EXPECT_EQ(rows[2].kid8, "k_viewer");

  // The values just outside each end are refused, not moved to the nearest allowed limit.
  for (int limit : {0, 501}) {
    auto refused = ListJoins(core, ctx, ParsedOrg(org), now, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "refused by policy: limit is 1 to 500");
  }
}

}  // namespace
}  // namespace korvel::core
