// Home statement renewals: the renewal source, the limits at their edges
// (driven through the handler with the server clock set), the refusals and
// the answer, and one renewal through the real server by a machine.
#include "deviceapi/homestatement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "deviceapi/ops.h"
#include "deviceapi/test_fixture.h"
#include "protocol/answers.h"
#include "protocol/records.h"

namespace korvel::deviceapi {
namespace homestatement_test {

using namespace std::chrono_literals;

// A person's id of its form, named by its last characters.
std::string Person(std::string_view tail) {
  return "usr_" + std::string(26 - tail.size(), '0') + std::string(tail);
}

TEST(DeviceHomeSource, Forms) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(renewSource(c.addr), c.want) << c.addr;
}

class DeviceHomeStatementTest : public testing::DeviceAPIFixture {
 protected:
  void SetUp() override {
    DeviceAPIFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    at = Clock();
    core.Now = [this] { return at; };
    // The statement follows the person asked about.
    core::ports::testing::FakeHome(core).HomeStatement =
        [this](const Context&, const OrgID& o, const PersonID& user,
               const KeyID& kid) -> Result<core::HomeStatementAnswer> {
      ++asked;
      if (user.Text() == Person("RF"))
        return Fail(Error::Wrap(core::kErrStatementRefused, "this key is pending at home"));
      if (user.Text() == Person("NK"))
        return Fail(Error::Wrap(core::kErrNotFound, "no such person"));
      if (user.Text() == Person("BR")) return Fail(Error::New("signer: connection refused"));
      return core::HomeStatementAnswer{
          .envelope = ToBytes(fmt::format("stmt|{}|{}|{}", o, user, kid)), .statement = nullptr};
    };
  }

  // A renewal of the key for user from the client address, straight to the handler.
  // The verified request's keys: of a key id's form, as verification leaves them.
  static constexpr std::string_view kKey1 = "kkeyoneaaaaaaaaaaaaaaaaaaaa";
  static constexpr std::string_view kKey2 = "kkeytwoaaaaaaaaaaaaaaaaaaaa";

  OpAnswer Renew(std::string_view user, std::string_view from = "192.0.2.7",
                 std::string_view kid = kKey1) {
    protocol::HomeStatementReq body;
    body.op = "home-statement";
    body.org = as_org.value_or(std::string(org));
    body.user = NamedPerson(user);
    protocol::Verified v{.Body = ToBytes(json::Marshal(body))};
    v.Env.kid = std::string(kid);
    v.Common = body;
    net::Request r{.remote_addr = "127.0.0.1:40000"};
    r.headers.Set("X-Forwarded-For", from);
    return homeStatement(server(), ctx, v, r);
  }
  static std::string Code(const OpAnswer& out) {
    if (out.err) return "ok";
    const protocol::ProtoError* pe = As<protocol::ProtoError>(out.err.error());
    return pe ? pe->Code + ": " + pe->Detail +
                    (pe->Resp.retry_after_s ? fmt::format(" ({})", pe->Resp.retry_after_s) : "")
              : "error " + out.err.error().text();
  }

  Time at;
  int asked = 0;
  std::optional<std::string> as_org;  // the org a renewal names, when not the fixture's
};

// The answer: the statement's envelope and the org's trust document, both
// strict unpadded base64url.
TEST_F(DeviceHomeStatementTest, Answers) {
  OpAnswer out = Renew(Person("A"));
  ASSERT_TRUE(out.err) << Code(out);
  EXPECT_EQ(out.answer.home_statement,
            B64UrlEncode(fmt::format("stmt|{}|{}|{}", org, Person("A"), kKey1)));
  EXPECT_EQ(out.answer.home_trust, B64UrlEncode(TrustEnvelope(org)));
  EXPECT_TRUE(out.answer.status.empty());
}

// Per key and person 90 an hour, per key 360; each limit lets through
// again once the oldest hit is an hour old.
TEST_F(DeviceHomeStatementTest, KeyAndPersonLimits) {
  for (int i = 0; i < 90; ++i) ASSERT_EQ(Code(Renew(Person("A"))), "ok") << i;
  EXPECT_EQ(Code(Renew(Person("A"))), "rate_limited: renews for this key and person (300)");
  EXPECT_EQ(Code(Renew(Person("B"))), "ok");  // the key has 91 of 360
  EXPECT_EQ(Code(Renew(Person("A"), "192.0.2.7", kKey2)), "ok");
  for (std::string user : {Person("B"), Person("C"), Person("D")})
    for (int i = user == Person("B") ? 1 : 0; i < 90; ++i)
      ASSERT_EQ(Code(Renew(user)), "ok") << user;
  EXPECT_EQ(asked, 361);
  EXPECT_EQ(Code(Renew(Person("E"))), "rate_limited: renews for this key (300)");
  EXPECT_EQ(asked, 361);  // a refusal asks nothing and isn't counted
  at += 1h;
  EXPECT_EQ(Code(Renew(Person("A"))), "ok");
}

// Refused renewals count per source: IPv4-mapped as IPv4, IPv6 per /64;
// ten within 10 minutes block the source until the oldest is 10 minutes old.
TEST_F(DeviceHomeStatementTest, RefusedRenewalsPerSource) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Code(Renew(Person("RF"), "192.0.2.7")),
              "statement_refused: no home statement for this key and person here");
  Time first = at;
  at += 1min;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Code(Renew(Person("NK"), "::ffff:192.0.2.7")),
              "statement_refused: no home statement for this key and person here");
  EXPECT_EQ(Code(Renew(Person("A"), "192.0.2.7")),
            "rate_limited: refused renews from this address (600)");
  EXPECT_EQ(Code(Renew(Person("A"), "192.0.2.8")), "ok");
  at = first + 10min;  // the first five are 10 minutes old
  EXPECT_EQ(Code(Renew(Person("A"), "192.0.2.7")), "ok");

  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Code(Renew(Person("RF"), fmt::format("2001:db8:1:2::{:x}", i + 1))),
              "statement_refused: no home statement for this key and person here");
  EXPECT_EQ(Code(Renew(Person("A"), "2001:db8:1:2:ffff::9")),
            "rate_limited: refused renews from this address (600)");
  EXPECT_EQ(Code(Renew(Person("A"), "2001:db8:1:3::1")), "ok");
}

// Refusals before any count, and errors that aren't a refused statement:
// the empty-slot seam and other failures go to the frame uncounted.
TEST_F(DeviceHomeStatementTest, RefusalsAndErrors) {
  EXPECT_EQ(Code(Renew("")), "policy_denied: body: a renew names the person");
  {
    windows& renews = server().renews();
    MutexLock lock(renews.mu);
    EXPECT_TRUE(renews.hits.empty());
  }
  EXPECT_EQ(asked, 0);

  for (int i = 0; i < 12; ++i) {
    OpAnswer broken = Renew(Person("BR"));
    ASSERT_FALSE(broken.err);
    EXPECT_EQ(broken.err.error().text(), "signer: connection refused");
  }
  core::ports::testing::FakeHome(core).HomeStatement = nullptr;
  OpAnswer seam = Renew(Person("A"));
  ASSERT_FALSE(seam.err);
  EXPECT_EQ(seam.err.error().text(), "core: HomeStatement isn't built in this build");
  EXPECT_TRUE(Is(seam.err.error(), core::kErrRefused));
  EXPECT_EQ(server().renewRefused().count("192.0.2.7", at, kRenewRefusedWindow), 0u);
  EXPECT_EQ(server().renews().count(std::string(kKey1), at, kRenewWindow),
            13u);  // failed renewals count
}

// A person text not of a person id's form is no person at their home org:
// refused as such before the home is asked.
TEST_F(DeviceHomeStatementTest, APersonTextNotOfItsForm) {
  for (std::string user : {std::string("usr_a"), "usr_" + std::string(26, 'a'), Person("A") + "0"})
    EXPECT_EQ(Code(Renew(user)),
              "statement_refused: no home statement for this key and person here")
        << user;
  EXPECT_EQ(asked, 0);
}

// Nor is an org text not of an org id's form any person's home here.
TEST_F(DeviceHomeStatementTest, AnOrgTextNotOfItsForm) {
  for (std::string named :
       {"org-" + std::string(org), std::string("org_not an id"), std::string()}) {
    as_org = named;
    EXPECT_EQ(Code(Renew(Person("A"))),
              "statement_refused: no home statement for this key and person here")
        << named;
  }
  EXPECT_EQ(asked, 0);
}

// Through the server: a machine's sealed request, the sealed answer; the
// empty slot answers policy_denied with its text.
TEST_F(DeviceHomeStatementTest, ThroughTheServer) {
  core.Now = korvel::Clock();
  testing::Machine m = NewMachine();
  SeedKey(m);
  protocol::HomeStatementReq body;
  static_cast<protocol::ReqCommon&>(body) = m.Common("home-statement");
  body.user = NamedPerson(Person("A"));
  auto got = m.Do(ctx, "home-statement", body);
  ASSERT_TRUE(got.status) << testing::Err(got.status);
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->home_statement,
            B64UrlEncode(fmt::format("stmt|{}|{}|{}", org, Person("A"), m.Kid())));
  EXPECT_EQ(got.result->home_trust, B64UrlEncode(TrustEnvelope(org)));

  core::ports::testing::FakeHome(core).HomeStatement = nullptr;
  static_cast<protocol::ReqCommon&>(body) = m.Common("home-statement");
  got = m.Do(ctx, "home-statement", body);
  ASSERT_TRUE(got.result) << testing::Err(got.status);
  EXPECT_EQ(got.result->error, "policy_denied");
  EXPECT_EQ(got.result->reason, "core: HomeStatement isn't built in this build");
}

}  // namespace homestatement_test
}  // namespace korvel::deviceapi
