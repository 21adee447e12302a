/*
 * Exercises registering a computer for tech connect and the rules by which a registered key
 * stands. The registration tests send sealed requests through the fixture's Register and compare
 * the answer with the device row, the filed approvals, the audit and the notices. The standing
 * tests skip registration: they write rows in a chosen state and call the deciding functions
 * directly. In both halves the main question is whose approval counts, this org's or that of the
 * person's home org, which depends on the person's home, on Source and on marks in the row.
 */
#include "core/access/tech_register.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/test_ids.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "core/stepup/test_techreg_fixture.h"
#include "store/store.h"

namespace korvel::core {
namespace tech_register_test {
namespace {

using std::chrono::hours;
using testing::DeviceKey;

class TechRegisterTest : public testing::TechRegFixture {
 protected:
  // Counts the key's device requests in every state, so an already decided one counts too. The key
  // is found inside the subject's JSON.
  int64_t Approvals(const std::string& org, const std::string& kid) {
    return Count(fmt::format(
        "FROM approvals WHERE org_id = '{}' AND kind = 'tech-device' AND subject->>'kid' = '{}'",
        org, kid));
  }
};

// With no approval setting written, a registration waits for a person to decide. Sending it again
// must answer the same status without a second request, audit line or notice.
TEST_F(TechRegisterTest, ManualFilesOneRequestAndAgainChangesNothing) {
  Sess s = stepup.Seed("tech");
  DeviceKey d = access.Device();
  Result<TechResult> r = Register(s, d);
  ASSERT_TRUE(r) << stepup.Text(r);
  EXPECT_EQ(r->Status, "pending");
  ASSERT_TRUE(r->Approval.starts_with("apr")) << r->Approval;
  EXPECT_EQ(Row(ParsedOrg(s.org), ParsedKey(d.kid), ParsedPerson(s.user)), "pending - false");
  // The request lives for 14 days, 24 * 14 = 336 hours from now. The time is floored to
  // microseconds because PostgreSQL keeps no finer ones; with nanoseconds left in, the equality
  // could fail.
  EXPECT_EQ(
      Value(fmt::format("SELECT subject::text || ' ' || requested_by || ' ' || state || ' ' "
                        "|| (expires_at = '{}') FROM approvals WHERE id = '{}'",
                        TS(std::chrono::floor<std::chrono::microseconds>(now + hours(24 * 14))),
                        r->Approval)),
      fmt::format(R"({{"kid": "{}", "name": "laptop", "user": "{}"}} user:{} pending true)", d.kid,
                  s.user, s.user));
  // The audit names how the person proved themselves and that approval is manual. The empty
  // auto_rule says that no SSO rule had a part in it.
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "tech.register",
                              "actor || ' ' || subject || ' ' || detail::text"),
            fmt::format(R"(user:{} {} {{"auth": "passkey", "mode": "manual", "auto_rule": ""}})",
                        s.user, d.kid));

  // Taken after the first registration, so any line that the repeat adds would show.
  int64_t lines = AuditLines(ParsedOrg(s.org));
  Result<TechResult> again = Register(s, d);
  ASSERT_TRUE(again) << stepup.Text(again);
  EXPECT_EQ(again->Status, "pending");
  // The repeat reports the status but not the id of the waiting request. An empty id therefore
  // doesn't mean that the device is approved.
  EXPECT_EQ(again->Approval, "");
  EXPECT_EQ(Approvals(s.org, d.kid), 1);
  EXPECT_EQ(AuditLines(ParsedOrg(s.org)), lines);
  EXPECT_TRUE(notices.empty());
}

// An org text not of its form is the store's refusal, as it was before the
// registration read its ids: the proof's step-up asks the store first.
TEST_F(TechRegisterTest, AnOrgNotOfItsFormIsTheStoresRefusal) {
  Sess s = stepup.Seed("tech");
  DeviceKey d = access.Device();
  for (std::string bad : {"org-x", "ORG_x", ""}) {
    // Only the org text is replaced; the user and the device stay valid. The refusal can therefore
    // come from nothing but the org.
    Sess other = s;
    other.org = bad;
    Result<TechResult> r = Register(other, d);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "store: an org id is required") << bad;
    // Checks the kind of the error besides its text, because callers tell the store's refusal
    // apart by its kind.
    EXPECT_TRUE(Is(r.error(), store::kErrNoOrg)) << bad;
  }
  // The session's real org must not have received a row in place of the bad one.
  EXPECT_EQ(Row(ParsedOrg(s.org), ParsedKey(d.kid), ParsedPerson(s.user)), "<none>");
}

// At home the viewer and requester roles are enough to register. Away from home the tech role is
// needed, and a person without a home org is treated like one from outside.
TEST_F(TechRegisterTest, WhoMayRegister) {
  struct Case {
    std::string role;
    bool at_home;
    bool no_home;
    std::string want;  // "" registers
  } cases[] = {
      {"viewer", true, false, ""},
      {"requester", true, false, ""},
      {"tech", false, false, ""},
      {"viewer", false, false, "refused by policy: the user has no tech role in this org"},
      {"viewer", false, true, "refused by policy: the user has no tech role in this org"},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg();
    // An empty text stands for no home at all. Otherwise the home is either the org itself or a
    // second org made for this case.
    std::string home = c.no_home ? "" : c.at_home ? org.Text() : SeedOrg().Text();
    Sess s = stepup.SeedWithHome(org, ParsedHome(home), c.role);
    DeviceKey d = access.Device();
    Result<TechResult> r = Register(s, d);
    std::string label = c.role + (c.at_home ? " at home" : c.no_home ? " no home" : " outside");
    EXPECT_EQ(stepup.Text(r), c.want) << label;
    // A refused person leaves no device row behind.
    EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)),
              c.want.empty() ? "pending - false" : "<none>")
        << label;
  }
}

// A device is approved at once when three things meet: the org's setting is "oidc-auto", the
// person brings a token, and a matching rule grants tech. Each of the other cases lacks the
// setting or the token, and ends pending.
TEST_F(TechRegisterTest, OnlyAnSSORuleForTechConnectApprovesAtOnce) {
  struct Case {
    std::string mode;  // the setting's JSON, "" for none
    bool token;
    std::string want_row;
  } cases[] = {
      {R"("oidc-auto")", true, "approved oidc-auto:r2 true"},
      {R"("oidc-auto")", false, "pending - false"},
      {R"("manual")", true, "pending - false"},
      {"", true, "pending - false"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Without a token the person doesn't sign in with SSO at all.
    std::string sub = fmt::format("sso{}", ++n);
    OrgID org = SeedOrg();
    Sess s = stepup.Seed("viewer", c.token ? sub : "", org);
    // The first matching rule grants a role that doesn't approve devices.
    sso.Rule(org, "r1", "staff", "requester", true);
    // Both rules match the same group. The approval has to name r2, which shows that the search
    // goes on past r1 and its requester role.
    sso.Rule(org, "r2", "staff", "tech", true);
    // The mode is already JSON, quotes included. An empty mode writes no setting at all, which
    // behaves like "manual".
    if (!c.mode.empty()) access.Setting(org, "tech_device_approval", c.mode);
    DeviceKey d = access.Device();
    // The notices pile up over the cases, and each case compares the whole list.
    notices.clear();
    Result<TechResult> r = Register(s, d, c.token ? sso.Token(sub) : "");
    ASSERT_TRUE(r) << c.mode << c.token << ": " << stepup.Text(r);
    bool automatic = c.want_row.starts_with("approved");
    EXPECT_EQ(r->Status, automatic ? "active" : "pending") << c.mode << c.token;
    // An approval id comes back only when a request was filed; an automatic approval files none.
    EXPECT_EQ(r->Approval.empty(), automatic) << c.mode << c.token;
    EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)), c.want_row) << c.mode << c.token;
    if (!automatic) {
      // A case that stays pending must show no trace of a rule: one audit line and no notice.
      EXPECT_EQ(Verbs(org), "tech.register") << c.mode << c.token;
      EXPECT_TRUE(notices.empty());
      continue;
    }
    // The registration is recorded first and the automatic approval after it, as two lines. The
    // second has the system as its actor and not the person.
    EXPECT_EQ(Verbs(org), "tech.register,tech.device.auto-approve");
    EXPECT_EQ(stepup.AuditField(org, "tech.register", "detail->>'auto_rule'"), "r2");
    EXPECT_EQ(
        stepup.AuditField(org, "tech.device.auto-approve", "actor || ' ' || detail::text"),
        fmt::format(
            R"(system:oidc-auto {{"amr": ["hwk", "user-verified"], "rule": "r2", "user": "{}", )"
            R"("notified": "admins"}})",
            s.user));
    EXPECT_EQ(notices, std::vector<std::string>{fmt::format(
                           "{} tech-auto-approve tech device {} of user {} was auto-approved by "
                           "rule r2 (oidc-auto)",
                           org, d.kid, s.user)});
  }
}

// Each refusal has to undo the whole request, so the test looks for leftovers: approvals, audit
// lines and the key's counter.
TEST_F(TechRegisterTest, ABlockedReleasedOrRevokedComputerIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"blocked", "refused by policy: this org blocked this computer for tech connect"},
      {"retired",
       "refused by policy: this org released this computer's key: the machine joins again with a "
       "fresh key"},
      {"revoked", "refused by policy: this tech device is revoked"},
  };
  for (const Case& c : cases) {
    Sess s = stepup.Seed("tech");
    DeviceKey d = access.Device();
    // The key is entered beforehand so that there is an identity_keys row with a counter to read
    // at the end.
    Known(d);
    if (c.name == "blocked") Block(ParsedOrg(s.org), ParsedKey(d.kid));
    if (c.name == "retired") Retire(ParsedOrg(s.org), ParsedKey(d.kid));
    // The only case tied to the person as well as the computer. The block and the retired key are
    // written without naming anyone.
    if (c.name == "revoked")
      TechRow(ParsedOrg(s.org), ParsedKey(d.kid), ParsedPerson(s.user), "revoked");
    // Counted after the setup, so that only lines written by the refused call could make a
    // difference.
    int64_t lines = AuditLines(ParsedOrg(s.org));
    Result<TechResult> r = Register(s, d);
    EXPECT_EQ(stepup.Text(r), c.want) << c.name;
    EXPECT_EQ(Approvals(s.org, d.kid), 0) << c.name;
    EXPECT_EQ(AuditLines(ParsedOrg(s.org)), lines) << c.name;
    // The refused request's counter step rolled back with it.
    EXPECT_EQ(Value(fmt::format("SELECT ctr_hwm FROM identity_keys WHERE kid = '{}'", d.kid)), "0")
        << c.name;
  }
}

// An outside person whose home approved the key is active here at once. No device row is made in
// this org; the audit line with the home's id is the record of it.
TEST_F(TechRegisterTest, AnOutsidePersonStandsOnTheHomeRowsApproval) {
  OrgID org = SeedOrg(), home = SeedOrg();
  Sess s = stepup.SeedWithHome(org, ParsedHome(home), "tech");
  DeviceKey d = access.Device();
  Known(d);
  // The approval is written in the home org only. This org has nothing of its own about the key.
  TechRow(home, ParsedKey(d.kid), ParsedPerson(s.user), "approved");
  Result<TechResult> r = Register(s, d);
  ASSERT_TRUE(r) << stepup.Text(r);
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)), "<none>");
  EXPECT_EQ(Verbs(org), "tech.register.home");
  EXPECT_EQ(stepup.AuditField(org, "tech.register.home", "actor || ' ' || detail::text"),
            fmt::format(R"(user:{} {{"home_org": "{}"}})", s.user, home));

  // A revoke here outweighs the home's yes.
  DeviceKey d2 = access.Device();
  Known(d2);
  TechRow(home, ParsedKey(d2.kid), ParsedPerson(s.user), "approved");
  // The same key now has two rows for one person, approved at home and revoked here. The local
  // revoke is looked at before the home's approval can count.
  TechRow(org, ParsedKey(d2.kid), ParsedPerson(s.user), "revoked");
  EXPECT_EQ(stepup.Text(Register(s, d2)), "refused by policy: this tech device is revoked");
}

// Covers people for whom this org's own approval can't count. They are told to register at home
// first, and the text differs by whether the home is on this controller.
TEST_F(TechRegisterTest, AHomeOnlyPersonIsSentHomeFirst) {
  OrgID org = SeedOrg(), home = SeedOrg();
  // The messages name orgs by handle and not by id, so the handles are read from the table.
  std::string home_handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", home));
  std::string org_handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org));
  Sess s = stepup.SeedWithHome(org, ParsedHome(home), "tech");
  Source("signed");  // the home's own word decides; no hook answers it here
  DeviceKey d = access.Device();
  EXPECT_EQ(stepup.Text(Register(s, d)),
            fmt::format("refused by policy: Register this computer for tech connect in {0} once: "
                        "its SSO or an Admin of {0} approves it there, and then it counts here and "
                        "in every org you work in",
                        home_handle));
  // A pending own row doesn't count either.
  DeviceKey d2 = access.Device();
  Known(d2);
  // Written directly, since a registration under this source would be refused and leave no row.
  TechRow(org, ParsedKey(d2.kid), ParsedPerson(s.user), "pending");
  EXPECT_TRUE(
      stepup.Text(Register(s, d2)).starts_with("refused by policy: Register this computer"));

  // Back to the rows as the source, to show that the visitor is refused for a different reason:
  // their home is on another controller, so there are no rows of it here to read.
  Source("db");
  // Filled in by SeedVisitor with the name by which the message calls the distant home.
  std::string far;
  Sess visitor = SeedVisitor(org, "tech", far);
  DeviceKey d3 = access.Device();
  EXPECT_EQ(stepup.Text(Register(visitor, d3)),
            fmt::format("refused by policy: Register this computer for tech connect in {0} once "
                        "(its SSO or an Admin of {0} approves it there), then visit {1} from it "
                        "once for tech connect: {0}'s yes counts here from that visit",
                        far, org_handle));
  // The second key is left out on purpose: its pending row was put there by the test and is still
  // present. The other two refusals must not have made any.
  EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)) +
                Row(org, ParsedKey(d3.kid), ParsedPerson(visitor.user)),
            "<none><none>");
}

// Registering again doesn't alter a row that is already there. The answer follows from the row and
// the home's approval, and nothing is filed or audited.
TEST_F(TechRegisterTest, AnExistingRowIsAnsweredAsItStands) {
  struct Case {
    std::string status, outside_local;
    bool home_approves;
    std::string want;  // a status, or the refusal
  } cases[] = {
      {"approved", "", false, "active"},
      {"pending", "", true, "active"},
      {"pending", "", false, "pending"},
      {"pending", "home-unreachable", false, "pending"},
      {"dormant", "", false, "refused by policy: this tech device is dormant"},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg(), home = SeedOrg();
    // The person gets an outside home if the case needs the home's approval or a local mark. In
    // the remaining cases this org is their home.
    Sess s = stepup.SeedWithHome(
        org, ParsedHome(c.home_approves || !c.outside_local.empty() ? home : org), "tech");
    DeviceKey d = access.Device();
    Known(d);
    if (c.home_approves) TechRow(home, ParsedKey(d.kid), ParsedPerson(s.user), "approved");
    // Comes after the home's row, in a different org. With both present, a pending row here gives
    // way to the home's yes and the answer is "active".
    TechRow(org, ParsedKey(d.kid), ParsedPerson(s.user), c.status, c.outside_local);
    int64_t lines = AuditLines(org);
    Result<TechResult> r = Register(s, d);
    // One column serves both outcomes: the status if the call succeeded, and the error text
    // otherwise.
    EXPECT_EQ(r ? r->Status : stepup.Text(r), c.want) << c.status << c.outside_local;
    EXPECT_TRUE(!r || r->Approval.empty());
    // This holds for the answer that rests on the home too. A person with no row here gets a
    // tech.register.home line in the same situation, but one with a pending row doesn't.
    EXPECT_EQ(AuditLines(org), lines);
    EXPECT_EQ(Approvals(org.Text(), d.kid), 0);
  }
}

// Two valid requests for one key run at the same time. However they interleave, one request is
// filed, with one device row and one audit line.
TEST_F(TechRegisterTest, TwoRegistrationsOfOneKeyFileOneRequest) {
  Sess s = stepup.Seed("tech");
  DeviceKey d = access.Device();
  // Both requests are sealed first: the fixture's key counter isn't shared.
  std::vector<protocol::TechRegisterReq> bodies(2);
  // The bodies and the sealed requests are kept in step: reqs[i] belongs to bodies[i], and the
  // threads use them as pairs.
  std::vector<protocol::Verified> reqs;
  for (protocol::TechRegisterReq& b : bodies) {
    // Assigns only the shared base part of the request and leaves the rest of b alone. It has to
    // come first, because the assertion below signs the nonce set here.
    static_cast<protocol::ReqCommon&>(b) = access.Common(d, "tech-register", NamedOrg(s.org));
    b.auth = {.kind = "passkey",
              .assertion = {access.Assertion(*stepup.authn.at(s.user), b.nonce)}};
    b.name = "laptop";
    // Sealed last, when every field is in place; a later change to b would no longer match what
    // was signed.
    Result<protocol::Verified> v = access.Seal(d, "tech-register", b);
    ASSERT_TRUE(v) << stepup.Text(v);
    reqs.push_back(std::move(*v));
  }
  // The size is fixed before the threads start. Each thread writes its own element and the vector
  // doesn't grow, so no lock is needed.
  std::vector<Result<TechResult>> got(2);
  {
    // A jthread joins when it is destroyed, so the closing brace waits for both calls. Without
    // that inner block the results could be read while they are still being written.
    std::jthread a([&] { got[0] = TechRegister(core, ctx, reqs[0], bodies[0]); });
    std::jthread b([&] { got[1] = TechRegister(core, ctx, reqs[1], bodies[1]); });
  }
  int filed = 0;
  for (const Result<TechResult>& r : got)
    if (r && !r->Approval.empty()) ++filed;
  // Only the registration that filed the request returns its id, so counting the ids counts the
  // filings.
  EXPECT_EQ(filed, 1) << stepup.Text(got[0]) << " / " << stepup.Text(got[1]);
  // The slower call may answer "pending" or be refused, depending on when it meets the other. Any
  // other status is wrong.
  for (const Result<TechResult>& r : got) EXPECT_TRUE(!r || r->Status == "pending");
  EXPECT_EQ(Approvals(s.org, d.kid), 1);
  EXPECT_EQ(Row(ParsedOrg(s.org), ParsedKey(d.kid), ParsedPerson(s.user)), "pending - false");
  EXPECT_EQ(Verbs(ParsedOrg(s.org)), "tech.register");
}

// The instance can refuse clients that don't carry a statement from the home org. That must hit
// the outside person and leave the person at home alone.
TEST_F(TechRegisterTest, AnOldClientOfAnOutsidePersonIsRefusedWhenTheInstanceSaysSo) {
  OrgID org = SeedOrg(), home = SeedOrg();
  Sess outside = stepup.SeedWithHome(org, ParsedHome(home), "tech");
  Sess local = stepup.Seed("tech", "", org);
  // Remembers whether the instance row was there, because the clean-up differs: a row made by this
  // test is deleted, and an existing one is set to 'serve'.
  bool had_row = Count("FROM instance") > 0;
  // The table holds a single row, so the insert turns into an update if that row exists.
  Sql("INSERT INTO instance (controller_id, home_old_clients) VALUES ('ctl_test', 'refuse') ON "
      "CONFLICT (singleton) DO UPDATE SET home_old_clients = 'refuse'");
  DeviceKey d = access.Device(), d2 = access.Device();
  // Both calls are made while the setting is on, and their results are kept for checking after it
  // has been put back.
  Result<TechResult> r = Register(outside, d);
  Result<TechResult> at_home = Register(local, d2);
  // Put back before the first ASSERT, which leaves the test when it fails and would leave the
  // refusal switched on.
  Sql(had_row ? "UPDATE instance SET home_old_clients = 'serve'" : "DELETE FROM instance");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "update Korvel on this computer: work in an org other than your home org now needs a "
            "client that carries your home org's statement");
  // Besides being a refusal, the error has to be recognised by carriedRefusal, which tells it from
  // an ordinary policy refusal.
  EXPECT_TRUE(Is(r.error(), kErrRefused) && carriedRefusal(r.error()));
  EXPECT_TRUE(at_home) << stepup.Text(at_home);
  DeviceKey d3 = access.Device();
  // The same person gets through with a new key, so the refusal came from the setting and not from
  // anything about them.
  EXPECT_TRUE(Register(outside, d3)) << "served again";
}

// --- standing ---------------------------------------------------------------

class TechStandingTest : public testing::TechRegFixture {
 protected:
  // What the caller of techStanding has found out about the person beforehand: which home approved
  // them, if any, whether only a home's approval counts, and whether that home is on another
  // controller.
  struct Ask {
    std::string home_approved;
    bool home_only = false;
    bool elsewhere = false;
  };
  // The home whose yes the standing rests on (none for this org's own), or
  // the error.
  Result<std::optional<OrgID>> Standing(std::string_view org, const std::string& kid,
                                        const std::string& user, const Ask& a) {
    // Starts out as a success without a home, and the callback replaces it.
    Result<std::optional<OrgID>> out = std::optional<OrgID>();
    // The callback returns Ok even if standing is refused. The refusal travels in out, and st is
    // left to report trouble with the transaction itself.
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      out = techStanding(core, ctx, tx, ParsedOrg(org), ParsedKey(kid), ParsedPerson(user),
                         ParsedHome(a.home_approved), a.home_only, a.elsewhere, now);
      return Ok();
    });
    EXPECT_TRUE(st) << stepup.Text(st);
    return out;
  }
};

// Pairs a device row with what is known about the home and checks which rule answers. Several
// cases satisfy more than one rule, and the want column shows which goes first: a block, for
// instance, wins over the home's yes.
TEST_F(TechStandingTest, TheFirstRuleThatDecidesNamesTheAnswer) {
  constexpr std::string_view kNotHere =
      "this key isn't a tech device in this org, nor approved for tech connect in your home org "
      "(tech-register there first)";
  constexpr std::string_view kOwnDoesntCount =
      "this org's own approval doesn't count for a person from another org: their home org "
      "approves the computer (register it there first)";
  constexpr std::string_view kElsewhere =
      "this org's local approval doesn't count for a person whose home org is on another "
      "controller: their home org's yes does";
  constexpr std::string_view kLapsed =
      "refused by policy: this org's local approval of this tech device lapsed "
      "(outside_local_approval): it waits for the home org's answer, or a new local approval here";
  // Each case gets its own org, person and key. The home org_h is just a name passed to the
  // function; no such org is seeded.
  struct Case {
    std::string name;
    std::string setup;  // "block", "retired", or a row: "status[/mark[/until±]]"
    Ask ask;
    std::string switch_;  // outside_local_approval's JSON, "" for none
    std::string want;     // "= <home>" stands, else the error text
    bool typed = false;   // a NotHomeApprovedError
  } cases[] = {
      {"own approval", "approved", {}, "", "= "},
      {"own approval before the home's", "approved", {.home_approved = "org_h"}, "", "= "},
      {"blocked beats all",
       "block",
       {.home_approved = "org_h"},
       "",
       "refused by policy: this org blocked this computer for tech connect"},
      {"released",
       "retired",
       {},
       "",
       "refused by policy: this org released this computer's key: the machine joins again with a "
       "fresh key"},
      {"home revoked the local approval",
       "revoked/home-revoked",
       {.home_approved = "org_h"},
       "",
       "refused by policy: your home org revoked this device while this org's local approval "
       "stood: only your home org can lift it"},
      {"revoked here",
       "revoked",
       {.home_approved = "org_h"},
       "",
       "refused by policy: this org revoked this tech device"},
      {"home approves, no row", "", {.home_approved = "org_h"}, "", "= org_h"},
      {"no row", "", {}, "", std::string(kNotHere), true},
      {"home-only own approval",
       "approved",
       {.home_only = true},
       "",
       std::string(kOwnDoesntCount),
       true},
      {"home-only own approval, home approves",
       "approved",
       {.home_approved = "org_h", .home_only = true},
       "",
       "= org_h"},
      {"own approval, home elsewhere",
       "approved",
       {.elsewhere = true},
       "",
       std::string(kElsewhere),
       true},
      {"local approval in time",
       "approved/home-unreachable/until+",
       {.home_only = true},
       R"("24h")",
       "= "},
      {"local approval without an end", "approved/home-unreachable", {}, R"("24h")", "= "},
      {"local approval past its end",
       "approved/home-unreachable/until-",
       {},
       R"("24h")",
       std::string(kLapsed)},
      {"local approval, switch off",
       "approved/home-unreachable",
       {},
       R"("off")",
       std::string(kLapsed)},
      {"local request waiting",
       "pending/home-unreachable",
       {},
       R"("24h")",
       "refused by policy: couldn't reach your home org; your device is waiting for approval in "
       "this org (by one of its own Owners or Admins)"},
      {"own request waiting",
       "pending",
       {},
       "",
       "refused by policy: the tech device is pending: an Admin approves it first"},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg();
    std::string user = SeedUser(org).Text();
    std::string kid = NewKey();
    // The computer is blocked although its row says approved. Without that row the case couldn't
    // show that a block outweighs the org's own approval.
    if (c.setup == "block") {
      Block(org, ParsedKey(kid));
      TechRow(org, ParsedKey(kid), ParsedPerson(user), "approved");
    } else if (c.setup == "retired") {
      // Likewise for a retired key: the approved row is there to be outweighed.
      Retire(org, ParsedKey(kid));
      TechRow(org, ParsedKey(kid), ParsedPerson(user), "approved");
    } else if (!c.setup.empty()) {
      // Splits the setup at the slashes. "approved/home-unreachable/until-" gives the status, the
      // mark, and an end one hour before now; "revoked" alone gives a status with no mark and no
      // end.
      std::vector<std::string> parts;
      for (auto p : std::views::split(c.setup, '/')) parts.emplace_back(p.begin(), p.end());
      std::optional<Time> until;
      // Only a third part sets an end. Without one the local approval has no limit of its own, and
      // the setting alone can make it lapse.
      if (parts.size() > 2) until = parts[2] == "until+" ? now + hours(1) : now - hours(1);
      TechRow(org, ParsedKey(kid), ParsedPerson(user), parts[0], parts.size() > 1 ? parts[1] : "",
              until);
    }
    if (!c.switch_.empty()) access.Setting(org, "outside_local_approval", c.switch_);
    Result<std::optional<OrgID>> r = Standing(org, kid, user, c.ask);
    // Cutting off "= " leaves the home's id: "= org_h" gives org_h, and "= " gives the empty text,
    // meaning that the standing rests on this org itself.
    if (c.want.starts_with("= ")) {
      EXPECT_TRUE(r) << c.name << ": " << stepup.Text(r);
      if (r) {
        EXPECT_EQ(*r, ParsedHome(c.want.substr(2))) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << c.name;
    // Checked in both directions: the cases marked typed must have the special error, and all the
    // other refusals must not, since code may act on the type.
    EXPECT_EQ(As<NotHomeApprovedError>(r.error()) != nullptr, c.typed) << c.name;
  }
}

// The home's rows are asked about the home's own people. Refusals on the home's side come back as
// "not approved" and not as errors.
TEST_F(TechStandingTest, TheHomeRowsAnswerForTheirPeopleOnly) {
  OrgID org = SeedOrg(), home = SeedOrg();
  std::string user = SeedUser(home).Text();
  std::string kid = NewKey();
  TechRow(home, ParsedKey(kid), ParsedPerson(user), "approved");
  HomeAsk ask{
      .Org = org, .Kid = ParsedKey(kid), .UserID = ParsedPerson(user), .Kind = HomeAskKind::kTech};
  Result<std::optional<OrgID>> got = homeTechAsk(core, ctx, ask);
  ASSERT_TRUE(got) << stepup.Text(got);
  EXPECT_EQ(*got, home);
  // HomeTech gives back a function that is asked with a home and a person. It says yes for the org
  // that is the person's home, and no for the visited org, which has no approval of its own.
  EXPECT_TRUE(HomeTech(core, ctx, org, ParsedKey(kid))(home, ParsedPerson(user)));
  EXPECT_FALSE(HomeTech(core, ctx, org, ParsedKey(kid))(org, ParsedPerson(user)));

  // At home nothing is asked.
  got = homeTechAsk(core, ctx,
                    {.Org = home,
                     .Kid = ParsedKey(kid),
                     .UserID = ParsedPerson(user),
                     .Kind = HomeAskKind::kTech});
  ASSERT_TRUE(got) << stepup.Text(got);
  // When the org asking is the person's home, the answer is empty even though the row there is
  // approved. The org's own row is then judged by the standing rules.
  EXPECT_EQ(*got, std::nullopt);

  // The home's own refusals: a block, a retired key, a suspended home ({0}
  // the home, {1} the key).
  struct Case {
    std::string name;
    std::string sql;
  } cases[] = {
      {"block",
       "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{0}', '{1}', "
       "'user:x')"},
      {"retired",
       "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES ('{0}', "
       "'{1}', 'dev_x', 'user:x')"},
      {"suspended", "UPDATE orgs SET status = 'suspended' WHERE id = '{0}'"},
  };
  for (const Case& c : cases) {
    // Every case has a new home and person under the same key, so what one case does to its home
    // can't spoil the next.
    OrgID h = SeedOrg();
    std::string u = SeedUser(h).Text();
    TechRow(h, ParsedKey(kid), ParsedPerson(u), "approved");
    // {0} and {1} are filled by position; the suspended case uses only the home and ignores the
    // key.
    Sql(fmt::format(fmt::runtime(c.sql), h, kid));
    // The row itself still says approved in all three cases. The home's block, retired key or
    // suspension has to turn that into a plain false, without an error.
    Result<bool> row = homeTechRow(core, ctx, h, ParsedKey(kid), ParsedPerson(u));
    EXPECT_TRUE(row && !*row) << c.name << stepup.Text(row);
    got = homeTechAsk(
        core, ctx,
        {.Org = org, .Kid = ParsedKey(kid), .UserID = ParsedPerson(u), .Kind = HomeAskKind::kTech});
    EXPECT_TRUE(got) << c.name << ": " << stepup.Text(got);
    if (got) {
      EXPECT_EQ(*got, std::nullopt) << c.name;
    }
  }
}

// Tells whether only a home's approval counts for a person. It depends on where the home is: in
// this org, in another org on this controller, or on another controller.
TEST_F(TechStandingTest, HomeOnlyFollowsTheSourceAndTheHomeSubject) {
  OrgID org = SeedOrg(), home = SeedOrg();
  std::string far;
  std::string local = SeedUser(org).Text(), outside = SeedUser(home).Text(),
              visitor = SeedVisitorUser(far);
  // Made once and used on both sides of the source switch. The outside person's answer changes in
  // between, so the source isn't fixed when the function is made.
  auto only = TechHomeOnly(core, ctx, org);
  EXPECT_FALSE(only(ParsedPerson(local)));
  // With the rows as the source, an outside person whose home is on this controller isn't held to
  // the home's approval alone. The visitor from another controller is.
  EXPECT_FALSE(only(ParsedPerson(outside)));
  EXPECT_TRUE(only(ParsedPerson(visitor)));
  // An unreadable home never lets a local row count.
  EXPECT_TRUE(only(ParsedPerson(NewID("usr"))));
  // Under "signed" the outside person becomes home-only as well. A person of this org isn't
  // affected by the source.
  Source("signed");
  EXPECT_FALSE(only(ParsedPerson(local)));
  EXPECT_TRUE(only(ParsedPerson(outside)));
}

// Asks an approver's home for its answer and checks both what is sent and when nothing is sent.
// The fake home records every ask, so skipped ones can be told from failed ones.
TEST_F(TechStandingTest, AnApproversHomeAnswersOnlyForAnApproverFromElsewhere) {
  OrgID org = SeedOrg(), home = SeedOrg();
  std::string outsider = SeedUser(home).Text(), local = SeedUser(org).Text();
  std::vector<HomeAsk> asks;
  Bytes request = ToBytes("signed ask");
  // Approves whatever it is asked. For one particular key it leaves the request out of its answer,
  // which makes an approval that can't be used.
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk& a) -> Result<HomeAnswer> {
    asks.push_back(a);
    return HomeAnswer{
        .Status = HomeStatus::kApproved,
        .Request = a.Kid == ParsedKey("kbareaaaaaaaaaaaaaaaaaaaaaa") ? Bytes{} : request};
  };
  // The tech's own request rides in the context; it isn't the approver's.
  Context with_proof = WithDeviceProof(ctx, ToBytes("the tech's request"));
  const KeyID admin_key = ParsedKey("kadmaaaaaaaaaaaaaaaaaaaaaaa");
  // All the conditions are met here: the approver is known, has a key and has a home other than
  // this org.
  std::optional<HomeAnswer> got =
      approverHomeAnswer(core, with_proof, org, ParsedPerson(outsider), admin_key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Request, request);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Home, home);
  EXPECT_EQ(asks[0].Kind, HomeAskKind::kAdmin);
  // The ask wants a fresh answer, and its proof is empty although the context carried one. Passing
  // that along would present the tech's request as the approver's.
  EXPECT_TRUE(asks[0].Fresh);
  EXPECT_TRUE(asks[0].Proof.empty());

  EXPECT_FALSE(approverHomeAnswer(core, ctx, org, ParsedPerson(outsider),
                                  ParsedKey("kbareaaaaaaaaaaaaaaaaaaaaaa")));  // no request in it
  // This and the next two calls give no answer because the approver is at home, the key is missing
  // or the person is missing.
  EXPECT_FALSE(approverHomeAnswer(core, ctx, org, ParsedPerson(local), admin_key));
  EXPECT_FALSE(approverHomeAnswer(core, ctx, org, ParsedPerson(outsider), std::nullopt));
  EXPECT_FALSE(approverHomeAnswer(core, ctx, org, std::nullopt, admin_key));
  // The two asks are the first call and the one whose answer lacked a request. The last three
  // calls ended before reaching the home.
  EXPECT_EQ(asks.size(), 2u);
}

}  // namespace
}  // namespace tech_register_test
}  // namespace korvel::core
