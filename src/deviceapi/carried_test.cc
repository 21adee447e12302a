// The carried-statement wrapper and the answer adjustment, over a suite
// database: the verdict is the core's own record, made by asking the core
// about a person's home through a test HomeCarried hook (the clip is the
// org's home_approval_ttl).
#include "deviceapi/carried.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/identity/carried.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"

namespace korvel::deviceapi {
namespace carried_test {

using namespace std::chrono_literals;

// A statement the test hook passes ("c3RhdGVtZW50" is "statement").
constexpr std::string_view kStatement = "c3RhdGVtZW50";
constexpr std::string_view kTrust = "dHJ1c3Q";
constexpr std::string_view kUser = "usr_00000000000000000000000001";

// The key id standing for a marker ("ok", "refused", "too-old") the fake
// home answers by: its letters, filled out to a key's form.
KeyID MarkedKid(std::string_view marker) {
  std::string k = "k";
  for (char ch : marker)
    if (ch >= 'a' && ch <= 'z') k += ch;
  k.resize(27, 'a');
  return ParsedKey(k);
}

class DeviceCarriedTest : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    // The hook's verdict follows the asked key id.
    core::ports::testing::FakeHome(core).HomeCarried =
        [](const Context&, const core::HomeAsk& a, std::span<const uint8_t>,
           std::span<const uint8_t>) -> Result<core::CarriedAnswer> {
      if (a.Kid == MarkedKid("too-old"))
        return Fail(Error::Wrap(core::kErrStatementTooOld, "the statement expired at 09:00"));
      if (a.Kid == MarkedKid("refused"))
        return Fail(core::Refusef("the home statement doesn't verify"));
      return core::CarriedAnswer{.Status = HomeStatus::kApproved};
    };
  }
  void TTL(std::string_view ttl) {
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'home_approval_ttl', "
        "'\"{}\"')",
        org, ttl));
  }
  // A request context carrying the statement, judged once for kid.
  Context Judged(std::string_view kid, std::string_view trust = kTrust) {
    Context rc = core::WithHomeStatement(ctx, kStatement, trust);
    (void)core::carriedStatus(core, rc,
                              {.Org = ParsedOrg(org),
                               .Home = ParsedOrg("org_home"),
                               .Kid = MarkedKid(kid),
                               .UserID = ParsedPerson(kUser),
                               .Kind = HomeAskKind::kTech});
    return rc;
  }

  std::string org;
};

const protocol::ProtoError& Refusal(const OpAnswer& out) {
  static const protocol::ProtoError none{};
  if (out.err) return none;
  const protocol::ProtoError* pe = As<protocol::ProtoError>(out.err.error());
  return pe ? *pe : none;
}

// A successful answer: home_clip_ms is the larger of the answer's and the
// clip; next is brought within a third of the clip.
TEST_F(DeviceCarriedTest, SuccessClipsNext) {
  struct Case {
    std::string ttl;
    protocol::Next next;
    int64_t own_clip_ms;
    protocol::Next want;
    int64_t want_clip_ms;
  } cases[] = {
      {"10m", {900, 90, true}, 0, {150, 50, true}, 600000},
      {"60m", {900, 90, true}, 0, {900, 90, true}, 3600000},
      {"10m", {100, 10, false}, 0, {100, 10, false}, 600000},  // 200 isn't less than 110
      {"10m", {900, 90, true}, 900000, {150, 50, true}, 900000},
      {"2m", {900, 90, true}, 0, {30, 10, true}, 120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}/{}", c.ttl, c.next.checkin_s, c.next.jitter_s));
    Sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org));
    TTL(c.ttl);
    Context rc = Judged("ok");
    OpAnswer out = carriedAnswer(
        rc, {.answer = {.status = "active", .next = c.next, .home_clip_ms = c.own_clip_ms},
             .err = Ok()});
    ASSERT_TRUE(out.err);
    ASSERT_TRUE(out.answer.next);
    EXPECT_EQ(*out.answer.next, c.want);
    EXPECT_EQ(out.answer.home_clip_ms, c.want_clip_ms);
    EXPECT_EQ(out.answer.status, "active");
  }
  Sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org));
  TTL("60m");
  // An answer without next only gets the clip.
  OpAnswer bare = carriedAnswer(Judged("ok"), {.answer = {.status = "active"}, .err = Ok()});
  EXPECT_FALSE(bare.answer.next);
  EXPECT_EQ(bare.answer.home_clip_ms, 3600000);
  // A refused statement under a successful operation changes only the clip and next.
  OpAnswer passed = carriedAnswer(
      Judged("refused"),
      {.answer = {.status = "active", .next = protocol::Next{900, 90, true}}, .err = Ok()});
  ASSERT_TRUE(passed.err);
  EXPECT_EQ(passed.answer.status, "active");
  EXPECT_EQ(*passed.answer.next, (protocol::Next{900, 90, true}));
  EXPECT_EQ(passed.answer.home_clip_ms, 3600000);
}

// A failed operation: only a refusal the statement explains is replaced,
// by the statement's own refusal and the clip; other protocol refusals
// keep their code and take the larger clip; other errors pass unchanged.
TEST_F(DeviceCarriedTest, FailureAfterARefusedStatement) {
  TTL("10m");
  const Error plain = NewError("database trouble");
  struct Case {
    std::string name, kid;
    Error err;
    std::string code, reason;  // empty code: the error itself, unchanged
    int64_t clip_ms;
  } cases[] = {
      {"refused op", "refused", core::Refusef("the user has no tech role in this org"),
       "statement_refused", "refused by policy: the home statement doesn't verify", 600000},
      {"policy_denied", "refused", protocol::Errf("policy_denied", "no"), "statement_refused",
       "refused by policy: the home statement doesn't verify", 600000},
      {"not_home_approved", "refused", protocol::Errf("not_home_approved", "no"),
       "statement_refused", "refused by policy: the home statement doesn't verify", 600000},
      {"too old", "too-old", core::Refusef("the user has no tech role in this org"),
       "statement_too_old", "statement_too_old: the statement expired at 09:00", 600000},
      {"rate_limited keeps", "refused", protocol::Errf("rate_limited", "database unavailable"),
       "rate_limited", "database unavailable", 600000},
      {"passing statement", "ok", protocol::Errf("policy_denied", "no"), "policy_denied", "no",
       600000},
      {"plain error", "refused", plain, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpAnswer out = carriedAnswer(
        Judged(c.kid), {.answer = {.status = "revoked", .dev = "dev_1"}, .err = Fail(c.err)});
    ASSERT_FALSE(out.err);
    if (c.code.empty()) {
      EXPECT_TRUE(out.err.error().SameAs(c.err));
      EXPECT_EQ(out.answer.status, "revoked");
      continue;
    }
    const protocol::ProtoError& pe = Refusal(out);
    EXPECT_EQ(pe.Code, c.code);
    EXPECT_EQ(pe.Detail, c.reason);
    EXPECT_EQ(pe.Resp.home_clip_ms, c.clip_ms);
    bool replaced = c.code.starts_with("statement_");
    EXPECT_EQ(out.answer.status, replaced ? "" : "revoked");
    EXPECT_EQ(out.answer.dev, replaced ? "" : "dev_1");
  }
  // A refusal's own larger clip is kept.
  protocol::ProtoError own{{"rate_limited", "busy"}, {}};
  own.Resp.home_clip_ms = 900000;
  OpAnswer kept = carriedAnswer(Judged("ok"), {.answer = {}, .err = Fail(own.AsError())});
  EXPECT_EQ(Refusal(kept).Resp.home_clip_ms, 900000);
  // A trust document missing from the request is the statement's refusal too.
  OpAnswer no_trust =
      carriedAnswer(Judged("ok", ""),
                    {.answer = {}, .err = Fail(core::Refusef("the tech device isn't approved"))});
  EXPECT_EQ(Refusal(no_trust).Code, "statement_refused");
  EXPECT_EQ(Refusal(no_trust).Detail, "a home statement comes with its home_trust");
}

// The wrapper: no statement in the body (or one that doesn't decode) runs
// the operation as it is, in the very context; a carried one reaches the
// operation's context and the adjustment.
TEST_F(DeviceCarriedTest, WrapperCarriesOnlyAStatement) {
  TTL("10m");
  Server s({.Core = core});
  bool carried_seen = false;
  const Context* seen_ctx = nullptr;
  opFunc op = [&](Server&, const Context& c, const protocol::Verified&,
                  const net::Request&) -> OpAnswer {
    seen_ctx = &c;
    carried_seen = !core::carriedForSigner(core, c, ParsedOrg("org_home")).statement.empty();
    (void)core::carriedStatus(core, c,
                              {.Org = ParsedOrg(org),
                               .Home = ParsedOrg("org_home"),
                               .Kid = MarkedKid("ok"),
                               .UserID = ParsedPerson(kUser),
                               .Kind = HomeAskKind::kTech});
    return {.answer = {.status = "active", .next = protocol::Next{900, 90, true}}, .err = Ok()};
  };
  opFunc wrapped = withCarried(op);
  net::Request r;
  struct Case {
    std::string body;
    bool carried;
  } cases[] = {
      {R"({"op":"checkin","dev":"dev_1"})", false},
      {R"({"op":"checkin","home_statement":"","home_trust":"dHJ1c3Q"})", false},
      {R"({"op":"checkin","home_statement":5})", false},
      {fmt::format(R"({{"op":"checkin","home_statement":"{}","home_trust":"{}"}})", kStatement,
                   kTrust),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    protocol::Verified v{.Body = ToBytes(c.body)};
    OpAnswer out = wrapped(s, ctx, v, r);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(carried_seen, c.carried);
    EXPECT_EQ(seen_ctx == &ctx, !c.carried);
    protocol::Next want = c.carried ? protocol::Next{150, 50, true} : protocol::Next{900, 90, true};
    EXPECT_EQ(*out.answer.next, want);
    EXPECT_EQ(out.answer.home_clip_ms, c.carried ? 600000 : 0);
  }
}

}  // namespace carried_test
}  // namespace korvel::deviceapi
