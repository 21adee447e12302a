// Tech connect through the device API: the refusal mapping, and a tech's
// computer registering, minting (over the self-serve limits first, then
// with the Admin's approval) and checking in under its mint, against the
// real signer with a software authenticator's passkey.
#include "deviceapi/tech.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/approval.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/access/tech_decide.h"
#include "core/access/tech_standing.h"
#include "core/access/techproof.h"
#include "core/identity/people.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "deviceapi/test_fixture.h"
#include "protocol/answers.h"
#include "protocol/records.h"
#include "store/store.h"

namespace korvel::deviceapi {
namespace tech_test {

using namespace std::chrono_literals;

// The typed refusals come before kErrRefused, which they also wrap; a
// protocol refusal passes as it is; an error without a code is unchanged.
TEST(DeviceTechErr, Mapping) {
  const Error proto = protocol::Errf("replay", "counter already used");
  const Error plain = NewError("store: connection reset");
  const std::vector<protocol::SSOProvider> sso = {
      {.issuer = "https://idp.home.example", .client_id = "c1", .api_scope = "api://c1/.default"}};
  struct Case {
    std::string name;
    Error in;
    std::string code, reason;  // empty code: the very error back
  } cases[] = {
      {"proto", proto, "replay", "counter already used"},
      {"sso", core::SSORequired({.Reason = "sign in at your home org again", .HomeSSO = sso}),
       "sso_required", "sign in at your home org again"},
      {"not home approved", Error::Prefix("tech", core::NotHomeApproved("home says no")),
       "not_home_approved", "tech: home says no"},
      {"too old", Error::Wrap(core::kErrStatementTooOld, "renew it"), "statement_too_old",
       "statement_too_old: renew it"},
      {"statement refused", Error::Wrap(core::kErrStatementRefused, "not carried"),
       "statement_refused", "statement_refused: not carried"},
      {"refused", core::Refusef("the user has no tech role in this org"), "policy_denied",
       "refused by policy: the user has no tech role in this org"},
      {"plain", plain, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error out = techErr(c.in);
    if (c.code.empty() || c.code == "replay") {
      EXPECT_TRUE(out.SameAs(c.in));
      continue;
    }
    const protocol::ProtoError* pe = As<protocol::ProtoError>(out);
    ASSERT_TRUE(pe) << out.text();
    EXPECT_EQ(pe->Code, c.code);
    EXPECT_EQ(pe->Detail, c.reason);
    EXPECT_EQ(pe->Resp.home_sso,
              c.code == "sso_required" ? sso : std::vector<protocol::SSOProvider>{});
  }
}

class DeviceTechTest : public testing::DeviceAPIFixture {
 protected:
  void SetUp() override {
    DeviceAPIFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The signer and the passkey store check assertions for the test
    // authenticators' relying party; the signer checks a mint's audience
    // against the controller id the requests name.
    live_signer.h->Stop();
    live_signer.h->config.rp.id = std::string(auth::testing::kTestRpId);
    live_signer.h->config.controller_id = core.ControllerID;
    Status started = live_signer.h->Start();
    ASSERT_TRUE(started) << testing::Err(started);
    core.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                      .origins = {std::string(auth::testing::kTestOrigin)}};
    core.Access.Passkeys.reset();
    core::InitAccess(core);
    user = Person(org, "tech", &authn);
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                    "'tech_mints_per_24h', '0')",
                    org));
    pc = NewMachine();
  }

  // A person of o with the role and a passkey of a (none when null); at
  // home in o, or a visitor from home (known there as sub when given).
  std::string Person(const std::string& o, std::string_view role,
                     auth::testing::SoftAuthenticator* a, std::string_view home = "",
                     std::string_view sub_at_home = "") {
    std::string id = NewID("usr");
    std::string sub = sub_at_home.empty() ? "NULL" : fmt::format("'{}'", sub_at_home);
    Sql(
        fmt::format("INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES "
                    "('{0}', 'Tech {0}', '{1}', {3}, '{0}@example.com'); INSERT INTO "
                    "role_bindings (org_id, user_id, role, source) VALUES ('{4}', '{0}', '{2}', "
                    "'direct')",
                    id, home.empty() ? o : std::string(home), role, sub, o));
    if (!a) return id;
    auth::Credential cred{.ID = a->credential_id(),
                          .PublicKey = a->CoseKey(),
                          .AAGUID = a->aaguid(),
                          .AttFmt = "none"};
    Unscoped([&](store::Tx& tx) {
      Status st = core::insertPasskey(ctx, tx, ParsedPerson(id), cred, "test key");
      ASSERT_TRUE(st) << testing::Err(st);
    });
    return id;
  }
  protocol::UserAuth Passkey(std::string_view nonce) {
    Result<Bytes> ch = auth::RequestChallenge(nonce);
    return {.kind = "passkey",
            .assertion = {signing->Assert(
                ch ? *ch : Bytes{}, {.origin = std::string(auth::testing::kTestOrigin)}, {})}};
  }
  protocol::TechRegisterReq RegisterBody() {
    protocol::TechRegisterReq b;
    static_cast<protocol::ReqCommon&>(b) = pc.Common("tech-register");
    b.auth = Passkey(b.nonce);
    b.name = "laptop";
    return b;
  }
  protocol::TechMintReq MintBody(std::string_view approval = "") {
    protocol::TechMintReq b;
    static_cast<protocol::ReqCommon&>(b) = pc.Common("tech-mint");
    b.host_pub = B64UrlEncode(RandomBytes(32));
    b.lifetime_s = 3600;
    b.reason = "printer on floor 2";
    b.auth = Passkey(b.nonce);
    b.caps = {"names.v1"};
    b.approval = std::string(approval);
    return b;
  }
  // The tech device's approval by the operator; an over-limit mint's by
  // an Admin of the org, whose approved admin device signs `tech approve`.
  void Approve(const std::string& approval, bool by_admin = false) {
    std::string actor = "operator:local";
    std::string decision;
    if (by_admin) {
      std::string admin = Person(org, "admin", nullptr);
      testing::Machine device = NewMachine();
      SeedKey(device, "software");
      Sql(
          fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES "
                      "('{}', '{}', '{}', 'approved', 'desk')",
                      org, device.Kid(), admin));
      actor = "user:" + admin;
      decision = Sealed(
          device,
          fmt::format(
              R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"{}"}}}})",
              org, approval),
          false);
    }
    core::TechApproved done =
        core::TechApprove(core, ctx, ParsedOrg(org), approval, actor, ToBytes(decision));
    ASSERT_TRUE(done.err) << testing::Err(done.err);
  }
  // A registered, approved tech device with a live mint; the mint id.
  std::string LiveMint() {
    auto reg = pc.Do(ctx, "tech-register", RegisterBody());
    EXPECT_TRUE(reg.status) << testing::Err(reg.status);
    if (!reg.result) return "";
    Approve(reg.result->approval);
    SeedKey(pc, "software");
    auto pending = pc.Do(ctx, "tech-mint", MintBody());
    if (!pending.result) return "";
    Approve(pending.result->approval, true);
    auto minted = pc.Do(ctx, "tech-mint", MintBody(pending.result->approval));
    EXPECT_TRUE(minted.status) << testing::Err(minted.status);
    return minted.result ? minted.result->dev : "";
  }
  protocol::CheckinReq CheckinBody(const std::string& mint, int64_t held_epoch) {
    protocol::CheckinReq b;
    static_cast<protocol::ReqCommon&>(b) = pc.Common("checkin");
    b.tech_mint = mint;
    b.caps = {"names.v1"};
    b.have.trust = held_epoch;
    return b;
  }
  std::string Count(std::string_view table) {
    return Value(fmt::format("SELECT count(*) FROM {} WHERE org_id = '{}'", table, org));
  }

  auth::testing::SoftAuthenticator authn;
  auth::testing::SoftAuthenticator* signing = &authn;  // whose passkey the requests carry
  std::string user;
  testing::Machine pc;
};

// Registration: carried data over its bound is refused before the core is
// asked (nothing recorded), the refusal carrying the org's trust document;
// an undecodable body is "body"; a registration answers the core's status,
// its approval and the trust document.
TEST_F(DeviceTechTest, Register) {
  protocol::TechRegisterReq big = RegisterBody();
  big.home_statement = std::string(8193, 'a');
  big.home_trust = "dHJ1c3Q";
  auto refused = pc.Do(ctx, "tech-register", big);
  ASSERT_TRUE(refused.result) << testing::Err(refused.status);
  EXPECT_EQ(refused.result->error, "policy_denied");
  EXPECT_EQ(refused.result->reason, "home_statement: over 8192 bytes");
  ASSERT_EQ(refused.result->docs.size(), 1u);
  EXPECT_EQ(refused.result->docs[0].text, AsText(TrustEnvelope(org)));
  EXPECT_EQ(Count("tech_devices"), "0");
  EXPECT_EQ(Count("approvals"), "0");

  for (std::string_view body : {R"({"auth":5})", R"({"caps":"x"})"}) {
    OpAnswer bad = techRegister(server(), ctx, {.Body = ToBytes(body)}, {});
    ASSERT_FALSE(bad.err);
    EXPECT_EQ(bad.err.error().text(), "policy_denied: body") << body;
    OpAnswer bad_mint = techMint(server(), ctx, {.Body = ToBytes(body)}, {});
    ASSERT_FALSE(bad_mint.err);
    EXPECT_EQ(bad_mint.err.error().text(), "policy_denied: body") << body;
  }

  auto reg = pc.Do(ctx, "tech-register", RegisterBody());
  ASSERT_TRUE(reg.status) << testing::Err(reg.status);
  EXPECT_EQ(reg.result->status, "pending");
  EXPECT_TRUE(reg.result->approval.starts_with("apr_")) << reg.result->approval;
  ASSERT_EQ(reg.result->docs.size(), 1u);
  EXPECT_EQ(reg.result->docs[0].text, AsText(TrustEnvelope(org)));

  // A person without the tech role: the core's refusal, as policy_denied.
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}'", user));
  auto no_role = pc.Do(ctx, "tech-register", RegisterBody());
  ASSERT_TRUE(no_role.result) << testing::Err(no_role.status);
  EXPECT_EQ(no_role.result->error, "policy_denied");
  EXPECT_TRUE(no_role.result->reason.starts_with("refused by policy: ")) << no_role.result->reason;
}

// Over the self-serve limits the mint waits for an Admin; named after the
// approval it is minted, with its documents and the tech check-in interval.
TEST_F(DeviceTechTest, MintPendingThenApproved) {
  auto reg = pc.Do(ctx, "tech-register", RegisterBody());
  ASSERT_TRUE(reg.result) << testing::Err(reg.status);
  Approve(reg.result->approval);
  SeedKey(pc, "software");

  auto pending = pc.Do(ctx, "tech-mint", MintBody());
  ASSERT_TRUE(pending.result) << testing::Err(pending.status);
  EXPECT_EQ(pending.result->error, "pending_approval");
  EXPECT_EQ(pending.result->reason,
            "over the self-serve limits: an Admin approves it (korvel tech approve)");
  const std::string approval = pending.result->approval;
  ASSERT_TRUE(approval.starts_with("apr_")) << approval;
  EXPECT_NE(approval, reg.result->approval);
  EXPECT_TRUE(pending.result->status.empty());

  Approve(approval, true);
  auto minted = pc.Do(ctx, "tech-mint", MintBody(approval));
  ASSERT_TRUE(minted.status) << testing::Err(minted.status);
  EXPECT_EQ(minted.result->status, "active");
  EXPECT_TRUE(minted.result->dev.starts_with("tmt_")) << minted.result->dev;
  EXPECT_FALSE(minted.result->docs.empty());
  ASSERT_TRUE(minted.result->next);
  EXPECT_EQ(*minted.result->next, (protocol::Next{900, 90, true}));
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || approval_id FROM tech_mints WHERE id = '{}'",
                              minted.result->dev)),
            "live " + approval);
}

// Check-ins under a live mint: the trust document first only for an older
// held epoch; a repeated counter is a replay with hwm and no status; an
// expired mint is revoked with the core's refusal; a leaving org
// suspends, a deleted one forgets.
TEST_F(DeviceTechTest, Checkin) {
  const std::string mint = LiveMint();
  ASSERT_FALSE(mint.empty());
  Sql(fmt::format("UPDATE trust_docs SET epoch = 1 WHERE org_id = '{}' AND state = 'current'",
                  org));
  const std::string trust(AsText(TrustEnvelope(org)));
  for (int64_t held : {1, 0}) {
    SCOPED_TRACE(held);
    auto got = pc.Do(ctx, "checkin", CheckinBody(mint, held));
    ASSERT_TRUE(got.status) << testing::Err(got.status);
    EXPECT_EQ(got.result->status, "active");
    EXPECT_EQ(got.result->dev, mint);
    ASSERT_TRUE(got.result->next);
    EXPECT_EQ(*got.result->next, (protocol::Next{900, 90, true}));
    ASSERT_FALSE(got.result->docs.empty());
    EXPECT_EQ(got.result->docs[0].text == trust, held == 0);
    for (size_t i = 1; i < got.result->docs.size(); ++i) EXPECT_NE(got.result->docs[i].text, trust);
  }

  // The same counter again, straight to the operation: the row's replay.
  protocol::CheckinReq again = CheckinBody(mint, 1);
  protocol::Verified v{.Body = ToBytes(json::Marshal(again)), .Common = again};
  v.Env.kid = pc.Kid();
  ASSERT_TRUE(techCheckin(server(), ctx, v, ParsedKey(pc.Kid()), again).err);
  v.Common.nonce = B64UrlEncode(RandomBytes(16));
  OpAnswer replay = techCheckin(server(), ctx, v, ParsedKey(pc.Kid()), again);
  ASSERT_FALSE(replay.err);
  const protocol::ProtoError* pe = As<protocol::ProtoError>(replay.err.error());
  ASSERT_TRUE(pe) << replay.err.error().text();
  EXPECT_EQ(pe->Code, "replay");
  EXPECT_TRUE(pe->Resp.hwm);
  EXPECT_TRUE(replay.answer.status.empty());

  Sql(fmt::format("UPDATE tech_mints SET not_after = now() - interval '1 minute' WHERE id = '{}'",
                  mint));
  auto expired = pc.Do(ctx, "checkin", CheckinBody(mint, 1));
  ASSERT_TRUE(expired.result) << testing::Err(expired.status);
  EXPECT_EQ(expired.result->error, "policy_denied");
  EXPECT_EQ(expired.result->reason,
            fmt::format("refused by policy: tech mint {} is expired", mint));
  EXPECT_EQ(expired.result->status, "revoked");

  struct Case {
    std::string org_status, status, dev;
  } cases[] = {{"leaving", "suspended", mint}, {"deleted", "forgotten", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org_status);
    Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", c.org_status, org));
    protocol::CheckinReq b = CheckinBody(mint, 0);
    protocol::Verified cv{.Body = ToBytes(json::Marshal(b)), .Common = b};
    cv.Env.kid = pc.Kid();
    OpAnswer out = techCheckin(server(), ctx, cv, ParsedKey(pc.Kid()), b);
    ASSERT_TRUE(out.err) << out.err.error().text();
    EXPECT_EQ(out.answer.status, c.status);
    EXPECT_EQ(out.answer.dev, c.dev);
    EXPECT_TRUE(out.answer.docs.empty());
    EXPECT_FALSE(out.answer.next);
  }
}

// A visitor's registration under the carried home-approval source, through
// the route's carried-statement wrapper: the core's refusal, caused by the
// statement the home check refused, reaches the device as the statement's
// refusal with the clip; without a statement the core's own refusal stands.
TEST_F(DeviceTechTest, CarriedStatementRefusals) {
  auth::testing::SoftAuthenticator visitor_key;
  Person(org, "tech", &visitor_key, "org_faraway", "sub-at-home");
  signing = &visitor_key;
  core::ports::testing::FakeHome(core).HomeSource = [](const Context&) {
    return std::string("carried");
  };
  Error verdict = core::Refusef("the home statement doesn't verify");
  core::ports::testing::FakeHome(core).HomeCarried =
      [&](const Context&, const core::HomeAsk&, std::span<const uint8_t>,
          std::span<const uint8_t>) -> Result<core::CarriedAnswer> { return Fail(verdict); };
  struct Case {
    std::string name;
    Error verdict;
    bool carried;
    std::string code, reason;
    int64_t clip_ms;
  } cases[] = {
      {"refused", core::Refusef("the home statement doesn't verify"), true, "statement_refused",
       "refused by policy: the home statement doesn't verify", 600000},
      {"too old", Error::Wrap(core::kErrStatementTooOld, "issued 3 days ago"), true,
       "statement_too_old", "statement_too_old: issued 3 days ago", 600000},
      {"none carried", core::Refusef("unused"), false, "policy_denied", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verdict = c.verdict;
    protocol::TechRegisterReq b = RegisterBody();
    if (c.carried) {
      b.home_statement = "c3RhdGVtZW50";
      b.home_trust = "dHJ1c3Q";
    }
    auto got = pc.Do(ctx, "tech-register", b);
    ASSERT_TRUE(got.result) << testing::Err(got.status);
    EXPECT_EQ(got.result->error, c.code);
    if (c.carried)
      EXPECT_EQ(got.result->reason, c.reason);
    else
      EXPECT_TRUE(
          got.result->reason.starts_with("refused by policy: Register this computer for "
                                         "tech connect in org_faraway"))
          << got.result->reason;
    EXPECT_EQ(got.result->home_clip_ms, c.clip_ms);
  }
  EXPECT_EQ(Count("tech_devices"), "0");
}

// A visitor from another org of this instance checking in under a mint
// without a statement: refused as a statement problem, with no status,
// while the instance refuses old clients; served otherwise.
TEST_F(DeviceTechTest, OldClientRule) {
  std::string home = NewSignedOrg();
  std::string visitor = Person(org, "tech", nullptr, home);
  SeedKey(pc, "software");
  std::string mint = NewID("tmt");
  Sql(fmt::format(
      "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{0}', '{1}', '{2}', "
      "'approved'); INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, "
      "reason, id, state) VALUES ('{0}', '{2}', '{1}', '{3}', now(), now() + interval '1 hour', "
      "'support', '{4}', 'live')",
      org, pc.Kid(), visitor, HexEncode(RandomBytes(32)), mint));
  for (std::string policy : {"refuse", "serve"}) {
    SCOPED_TRACE(policy);
    Sql(fmt::format("UPDATE instance SET home_old_clients = '{}'", policy));
    protocol::CheckinReq b = CheckinBody(mint, 0);
    protocol::Verified v{.Body = ToBytes(json::Marshal(b)), .Common = b};
    v.Env.kid = pc.Kid();
    OpAnswer out = techCheckin(server(), ctx, v, ParsedKey(pc.Kid()), b);
    ASSERT_FALSE(out.err);
    EXPECT_TRUE(out.answer.status.empty());
    const protocol::ProtoError* pe = As<protocol::ProtoError>(out.err.error());
    if (policy == "refuse") {
      ASSERT_TRUE(pe) << out.err.error().text();
      EXPECT_EQ(pe->Code, "statement_refused");
      EXPECT_TRUE(pe->Detail.starts_with("update Korvel on this computer: ")) << pe->Detail;
    } else {
      // Past the rule: this seeded mint has no certificate to render.
      EXPECT_FALSE(pe) << out.err.error().text();
      EXPECT_TRUE(Is(out.err.error(), store::kErrNoRows)) << out.err.error().text();
    }
  }
}

}  // namespace tech_test
}  // namespace korvel::deviceapi
