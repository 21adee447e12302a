/*
 * Checks the settings functions on plain maps of stored JSON texts, without a fixture, then the
 * proof functions against seeded orgs and signed requests from the home fixture. The tables pair
 * each input with its outcome, and most rows are there for the edges: unset, unreadable, out of
 * range, exactly on the limit.
 */
#include "core/identity/homeask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/home_ask_kind.h"
#include "base/test_ids.h"
#include "core/identity/test_home_fixture.h"
#include "core/ports/home_federation.h"

namespace korvel::core {
namespace homeask_test {

using namespace std::chrono_literals;

TEST(HomeAskSettings, HomeApprovalTTL) {
  struct Case {
    const char* stored;  // nullptr: unset
    Duration want;
  } cases[] = {{nullptr, 10min},    {R"("2m")", 2min}, {R"("60m")", 60min},
               {R"("soon")", 2min}, {"7", 2min},       {R"("90m")", 2min}};
  // Stored values are JSON texts, so the quotes belong to them and a bare 7 is a number. "90m"
  // gives 2 minutes instead of being cut to 60, and only the unset row gives 10.
  for (const Case& c : cases) {
    SettingsMap m;
    if (c.stored) m["home_approval_ttl"] = c.stored;
    EXPECT_EQ(HomeApprovalTTL(m), c.want) << (c.stored ? c.stored : "unset");
  }
}

TEST(HomeAskSettings, LocalApprovalSwitch) {
  // The fixed moment lets the rows put the end one second after it (on) and exactly on it (off).
  Time t = *ParseRFC3339("2026-12-15T12:00:00Z");
  struct Case {
    const char* lifetime;  // nullptr: unset
    const char* until;     // outside_local_until; nullptr: unset
    std::optional<Duration> life;
    bool on;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, false},
      {R"("off")", nullptr, std::nullopt, false},
      {R"("168h")", nullptr, 168h, true},
      {R"("4h")", nullptr, 4h, true},
      {R"("5h")", nullptr, std::nullopt, false},
      {R"("4h")", R"("2026-12-15T12:00:01Z")", 4h, true},
      {R"("4h")", R"("2026-12-15T12:00:00Z")", 4h, false},  // at the moment: off
      {R"("4h")", R"("tomorrow")", 4h, false},
      {R"("4h")", "17", 4h, false},
  };
  for (const Case& c : cases) {
    SettingsMap m;
    if (c.lifetime) m["outside_local_approval"] = c.lifetime;
    if (c.until) m["outside_local_until"] = c.until;
    SCOPED_TRACE(fmt::format("{} {}", c.lifetime ? c.lifetime : "-", c.until ? c.until : "-"));
    // The two results are checked apart because a lifetime can stand while the switch is off, as
    // in the rows with a past or unreadable end.
    EXPECT_EQ(OutsideLocalLifetime(m), c.life);
    EXPECT_EQ(localSwitchOn(m, t), c.on);
  }
}

class HomeAskTest : public testing::HomeFixture {};

// The org a signed request addresses: by id, by handle, none (the
// fallback); an unknown handle matches no org; an unreadable request none.
TEST_F(HomeAskTest, RequestOrgAndProofFor) {
  // home plays two parts: the fallback for a request that names no org, and the other org whose
  // request must not go out with an ask of org.
  OrgID org = SeedOrg(), home = SeedOrg();
  struct Case {
    std::string name;
    Bytes proof;
    std::optional<std::string> want;
    bool sent;  // proofFor an ask of org sends it
  } cases[] = {
      {"by id", ProofFor(org), org.Text(), true},
      {"by handle", ProofFor(HandleOf(org)), org.Text(), true},
      {"another org", ProofFor(home), home.Text(), false},
      {"no org", Proof(R"({"op":"x"})"), home.Text(), false},
      {"unknown handle", ProofFor("nobody-has-this"), std::string("\0unknown handle", 15), false},
      {"org not text", Proof(R"({"org":7})"), std::nullopt, true},
      {"no envelope", ToBytes("not json"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestOrg(core, ctx, c.proof, home), c.want);
    HomeAsk ask{.Org = org, .Home = home};
    // An unreadable request is still sent, while an unknown handle holds the proof back, since its
    // marker text equals no org id.
    EXPECT_EQ(proofFor(core, WithDeviceProof(ctx, c.proof), ask).empty(), !c.sent);
  }
  // Without a proof in the context there is nothing to send, even for a matching ask.
  EXPECT_TRUE(proofFor(core, ctx, {.Org = org, .Home = home}).empty());
}

TEST_F(HomeAskTest, DeviceAsk) {
  // The org needn't exist, as deviceAsk reads only the envelope's key and not the body.
  Bytes proof = ProofFor("org_x");
  Result<protocol::Envelope> env = protocol::ParseEnvelope(proof, protocol::kRequestLimit);
  ASSERT_TRUE(env);
  const std::string user = "usr_01HX0000000000000000000001";
  std::optional<HomeAsk> a =
      deviceAsk(WithDeviceProof(ctx, proof), ParsedPerson(user), HomeAskKind::kTech);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kid, ParsedKey(env->kid));
  EXPECT_EQ(a->UserID, ParsedPerson(user));
  EXPECT_EQ(a->Kind, HomeAskKind::kTech);
  EXPECT_EQ(a->Proof, proof);
  // The ask comes back without orgs; whoever uses it sets them.
  EXPECT_TRUE(!a->Org && !a->Home);
  // No ask without a readable proof.
  struct {
    std::string name;
    Context ctx;
  } none[] = {
      {"no proof", ctx},
      {"not an envelope", WithDeviceProof(ctx, ToBytes("{}"))},
  };
  for (const auto& tc : none)
    EXPECT_FALSE(deviceAsk(tc.ctx, ParsedPerson(user), HomeAskKind::kAdmin)) << tc.name;
}

}  // namespace homeask_test
}  // namespace korvel::core
