/*
 * Drives the browser gate, the warp assertion check, the batch gate and the two setting writers
 * against the fixture's server and the org settings each test writes. Three of the tests are
 * tables of rows. Refusal and notice texts are compared whole, so rewording one in the code means
 * changing it here as well. The batch test alone needs a real ticket, so it seeds a session and
 * issues one before it calls the gate.
 */
#include "adminapi/browser.h"

#include <gtest/gtest.h>

#include "adminapi/test_adminapi_fixture.h"
#include "adminapi/test_remote_fixture.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "store/store.h"

namespace korvel::adminapi {
namespace {

using core::testing::kConsoleOrigin;
using core::testing::kWarpOrigin;
using testing::AdminFixture;

// Holds the org a test works on. A test may replace org, and Browser reads its value at the time
// of the call, so the replacement must come first.
class AdminBrowser : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so this one has
    // to stop itself before it seeds an org.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
  }
  // The principal holds the Owner role, so a refusal stems from the browser facts and the org's
  // settings, not from a missing role.
  Principal Browser(std::string kind, std::string origin) {
    Principal p{.Org = ParsedOrg(org), .Roles = {Role::kOwner}};
    p.Browser = {.KeyKind = std::move(kind), .Origin = std::move(origin)};
    return p;
  }
  const Verb& V(std::string_view verb) {
    const Verb* v = Lookup(api.server(), "test", verb);
    EXPECT_TRUE(v) << verb;
    return *v;
  }
  std::string org;
};

TEST_F(AdminBrowser, TheGateByLevelOriginAndVerb) {
  const std::string console(kConsoleOrigin), warp(kWarpOrigin);
  const std::string off = "Your org has turned off browser sign-in. Use the Korvel console.";
  const std::string view =
      "Your org allows reads only in the browser (browser_access is view). Use the Korvel "
      "console for changes.";
  const std::string owner_act =
      "test owner is an Owner act, and your org keeps Owner acts out of the browser "
      "(browser_access is admin). Use the Korvel console.";
  const std::string warp_owner =
      "Owner acts aren't available on warp. Use https://console.app.example.com or the Korvel "
      "console.";
  const std::string warp_off =
      "Your org has turned off early (warp) builds of the console. Use "
      "https://console.app.example.com or the Korvel console.";
  struct Case {
    // level is raw JSON, quotes included. When it is empty the test writes no setting and the org
    // keeps what SeedOrg gave it, which lets an Owner act through in the standard posture row.
    std::string name, kind, origin, level;  // level empty: no setting (off)
    bool refuse_dezu;
    std::string verb, refusal;
    // Compared only on rows that expect no refusal; on the others the loop moves on before it
    // reads them.
    bool applies, caps;
  } cases[] = {
      // Neither a browser key nor a console origin: never gated.
      {"cli", "tpm", "", "", false, "owner", "", false, false},
      {"cli, foreign origin", "software", "https://evil.example", "", false, "owner", "", false,
       false},
      {"a console origin is a browser", "tpm", console, "\"off\"", false, "read", off, true, false},
      {"the standard posture is full", "tpm", console, "", false, "owner", "", true, false},
      {"a browser key without origin", "browser", "", "\"off\"", false, "read", off, true, false},
      {"an unknown level is off", "browser", "", "\"wide\"", false, "read", off, true, false},
      {"view reads", "browser", console, "\"view\"", false, "read", "", true, true},
      {"view refuses writes", "browser", console, "\"view\"", false, "quick", view, true, true},
      {"admin writes", "browser", console, "\"admin\"", false, "quick", "", true, true},
      {"admin keeps Owner acts out", "browser", console, "\"admin\"", false, "owner", owner_act,
       true, true},
      {"full lets Owner acts in", "browser", console, "\"full\"", false, "owner", "", true, false},
      {"warp holds full at admin", "browser", warp, "\"full\"", false, "owner", warp_owner, true,
       true},
      {"warp refused first", "browser", warp, "\"full\"", true, "read", warp_off, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new org for each row keeps one row's browser_access or dezu from reaching the next.
    org = SeedOrg();
    if (!c.level.empty()) access.Setting(ParsedOrg(org), "browser_access", c.level);
    if (c.refuse_dezu) access.Setting(ParsedOrg(org), "dezu", R"("refuse")");
    // The name passed here is the one the refusal repeats: verb "owner" gives "test owner is an
    // Owner act".
    Result<core::BrowserVerdict> got =
        browserGate(api.server(), ctx, "test " + c.verb, Browser(c.kind, c.origin), V(c.verb));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.refusal);
      EXPECT_EQ(classify(got.error()), "refused");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Applies, c.applies);
    EXPECT_EQ(got->CapsRoles(), c.caps);
  }
}

TEST_F(AdminBrowser, AWarpAssertionMakesAWarpCall) {
  // The map owns the authenticator through a unique_ptr, so the reference stays good for the whole
  // test.
  auto& a =
      *stepup.authn
           .emplace(SeedUser(ParsedHome(org)), std::make_unique<auth::testing::SoftAuthenticator>())
           .first->second;
  // The first argument is the same for each assertion, so only the origin tells the rows apart.
  auto assertion = [&](std::string_view origin) {
    return json::RawJson{a.Assert(Bytes(32, 1), {.origin = std::string(origin)})};
  };
  // With a TPM key and no origin the principal itself doesn't point to warp; a true answer can
  // come only from an assertion.
  Principal cli = Browser("tpm", "");
  struct Case {
    std::string name;
    adminclient::Args args;
    std::optional<std::string> proof_origin;
    bool warp;
  } cases[] = {
      {"no assertion", {}, std::nullopt, false},
      {"an argument made on warp", {{"assertion", assertion(kWarpOrigin)}}, std::nullopt, true},
      {"a new one made on warp", {{"new_assertion", assertion(kWarpOrigin)}}, std::nullopt, true},
      {"made on the console", {{"assertion", assertion(kConsoleOrigin)}}, std::nullopt, false},
      {"the proof's", {}, std::string(kWarpOrigin), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Principal p = cli;
    if (c.proof_origin)
      p.StepUp = protocol::StepUpProof{.ticket = "stu_x", .assertion = assertion(*c.proof_origin)};
    EXPECT_EQ(signedDezu(api.server(), c.args, p), c.warp);
  }
  // Without a warp origin configured nothing is a warp call.
  core.Access.Console.dezu.clear();
  // The same argument answered true in the table, so the cleared origin alone makes the
  // difference. The clearing comes last because the rows need the origin.
  EXPECT_FALSE(signedDezu(api.server(), {{"assertion", assertion(kWarpOrigin)}}, cli));
}

TEST_F(AdminBrowser, TheFirstItemOfAWarpBatchGatesEveryItem) {
  // The verb table is made once, at the first call, so the extra verb must be added before the
  // ticket is issued.
  api.Deps().Extra.push_back(testing::OwnerStepVerb());
  Sess s = stepup.Seed("owner");
  org = s.org;
  // At "full" the org itself lets Owner acts in, which leaves the warp origin as the only ground
  // for a refusal.
  access.Setting(ParsedOrg(org), "browser_access", R"("full")");
  // The Owner act stands second, so a refusal on the first item shows that the gate looked at the
  // whole batch.
  adminclient::BatchItem items[] = {{.verb = "test stepped", .args = {{"org", testing::S(org)}}},
                                    {.verb = "test ownerstep", .args = {{"org", testing::S(org)}}}};
  Result<core::StepUpTicket> t =
      issueBatch(api.server(), ctx, s.token, ParsedKey(s.kid), ParsedOrg(org), items);
  ASSERT_TRUE(t) << t.error().text();
  Principal p = Browser("browser", std::string(kWarpOrigin));
  // Batch items count from 1. Only idx 1 runs the gate: 0 passes, and so does 2, although that
  // item is the Owner act.
  for (int64_t idx : {0, 1, 2}) {
    SCOPED_TRACE(idx);
    p.StepUp = protocol::StepUpProof{.ticket = t->Ticket, .idx = idx};
    Status st = dezuBatch(api.server(), ctx, p);
    if (idx == 1) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                "Owner acts aren't available on warp. Use https://console.app.example.com or the "
                "Korvel console.");
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
  }
}

TEST_F(AdminBrowser, SettingsNoticesFollowOnlyAMovedCommittedValue) {
  Sess s = stepup.Seed("owner");
  org = s.org;
  Principal ownr{.Device = ParsedKey(s.kid),
                 .Org = ParsedOrg(org),
                 .User = ParsedPerson(s.user),
                 .Roles = {Role::kOwner}};
  const std::string adm_kid = NewKey();
  // Without a User the notice names the caller by device, as "device:" and the key; the Owner
  // above has one and is named "user:".
  Principal adm{.Device = ParsedKey(adm_kid), .Org = ParsedOrg(org), .Roles = {Role::kAdmin}};
  Principal oper{.Operator = true};
  // Copies the list under the fixture's lock, so the checks below read a stable snapshot.
  auto notices_now = [&] {
    std::lock_guard l(api.mu);
    return api.notices;
  };
  // The rows share one org and depend on their order: browser_access goes from full to view, stays
  // there through the repeat, the dry run and the refused raise, then returns to full. The
  // refusal's "from view to admin" also shows that the dry run stored nothing.
  struct Case {
    std::string name, setting, value;
    Principal p;
    bool dry;
    std::string refusal;  // empty: accepted
    std::string notice;   // empty: none
  } cases[] = {
      // The standard posture starts the org at "full".
      {"an Admin lowers", "browser_access", R"("view")", adm, false, "",
       fmt::format("{} browser-access-change device:{} set browser_access from full to view", org,
                   adm_kid)},
      {"the same value again", "browser_access", R"("view")", adm, false, "", ""},
      {"a dry run", "browser_access", R"("admin")", ownr, true, "", ""},
      {"an Admin can't raise", "browser_access", R"("admin")", adm, false,
       "refused by policy: only an Owner raises browser_access (from view to admin); any Admin "
       "may lower it",
       ""},
      {"an Owner raises", "browser_access", R"("full")", ownr, false, "",
       fmt::format("{} browser-access-change user:{} set browser_access from view to full", org,
                   s.user)},
      {"the operator counts as an Owner", "admin_device_approval", R"("oidc-auto-computers")", oper,
       false, "",
       fmt::format("{} admin-device-approval-change operator:local set admin_device_approval "
                   "from oidc-auto to oidc-auto-computers",
                   org)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = notices_now().size();
    Context cx = c.dry ? store::WithDryRun(ctx) : ctx;
    // The two writers take value and version in opposite places, and both are string views, so a
    // swap would still compile. The version is empty in each row, and the later rows are accepted
    // even though earlier ones moved the value.
    Status st =
        c.setting == "admin_device_approval"
            ? setAdminDeviceApproval(api.server(), cx, ParsedOrg(org), c.value, c.p, "")
            : setBrowserSetting(api.server(), cx, ParsedOrg(org), c.setting, "", c.p, c.value);
    if (c.refusal.empty())
      EXPECT_TRUE(st) << st.error().text();
    else
      EXPECT_EQ(st ? "" : st.error().text(), c.refusal);
    // Rows that expect a refusal have an empty notice, so they also check that nothing was sent.
    std::vector<std::string> got = notices_now();
    if (c.notice.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      // Fatal on a mismatch, since back() on an empty list is undefined.
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), c.notice);
    }
  }
}

}  // namespace
}  // namespace korvel::adminapi
