#include "core/access/admindevice_auto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/oidc.h"
#include "core/access/test_access_fixture.h"
#include "core/people/browser.h"

namespace korvel::core {
namespace {

TEST(AdminDeviceModeOf, ReadsOnlyTheThreeModes) {
  struct Case {
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {
      {std::nullopt, "oidc-auto"},
      {R"("manual")", "manual"},
      {R"("oidc-auto-computers")", "oidc-auto-computers"},
      {R"("oidc-auto")", "oidc-auto"},
      {R"("OIDC-AUTO")", "manual"},
      {R"("auto")", "manual"},
      {"2", "manual"},
      {"true", "manual"},
  };
  for (const Case& c : cases) {
    SettingsMap m;
    if (c.stored) m["admin_device_approval"] = *c.stored;
    EXPECT_EQ(adminDeviceModeOf(m), c.want) << c.stored.value_or("(absent)");
  }
}

class AdminDeviceAutoTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home = SeedOrg();
    user = SeedUser(home);
  }
  // A recorded key of the given kind ("" records none).
  std::string Key(std::string_view kind) {
    std::string kid = Device().kid;
    RecordKey(kid, kind);
    return kid;
  }
  static auth::Rule R(std::string id, bool auto_approve, std::string home_org = "") {
    return {.id = std::move(id), .auto_approve_devices = auto_approve, .home_org = home_org};
  }
  std::string home, user;
};

TEST_F(AdminDeviceAutoTest, RuleOnlyWhenEverythingVouches) {
  std::string other = SeedOrg();
  std::string tpm = Key("tpm"), browser = Key("browser"), kindless = Key("");
  auth::OIDCClaims flagged{.Rules = {R("r1", false), R("r2", true), R("r3", true)}};
  auth::OIDCClaims other_home{.Rules = {R("r4", true, other), R("r5", true, home)}};
  auth::OIDCClaims unflagged{.Rules = {R("r6", false)}};
  Context console = WithOrigin(ctx, std::string(testing::kConsoleOrigin));
  struct Case {
    std::string name;
    const Context* ctx;
    std::string mode;
    const auth::OIDCClaims* claims;
    std::string kid;
    std::string want;
  } cases[] = {
      {"first flagged rule", &ctx, "oidc-auto", &flagged, tpm, "r2"},
      {"computers mode, computer key", &ctx, "oidc-auto-computers", &flagged, tpm, "r2"},
      {"no claims", &ctx, "oidc-auto", nullptr, tpm, ""},
      {"manual", &ctx, "manual", &flagged, tpm, ""},
      {"unknown key", &ctx, "oidc-auto", &flagged, Device().kid, ""},
      {"key without kind", &ctx, "oidc-auto", &flagged, kindless, ""},
      {"browser key, full auto", &ctx, "oidc-auto", &flagged, browser, "r2"},
      {"browser key, computers only", &ctx, "oidc-auto-computers", &flagged, browser, ""},
      {"console origin, computers only", &console, "oidc-auto-computers", &flagged, tpm, ""},
      {"console origin, full auto", &console, "oidc-auto", &flagged, tpm, "r2"},
      {"rule for another home skipped", &ctx, "oidc-auto", &other_home, tpm, "r5"},
      {"no rule auto-approves", &ctx, "oidc-auto", &unflagged, tpm, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(adminDeviceAutoRule(core, *c.ctx, home, c.mode, c.claims, c.kid), c.want) << c.name;
}

TEST_F(AdminDeviceAutoTest, ApprovesOnlyThePersonsPendingRequest) {
  auth::OIDCClaims claims{.Issuer = "https://idp.example", .AMR = {"pwd", "mfa"}};
  std::string someone = SeedUser(home);
  struct Case {
    std::string status;  // the row before; empty: none
    bool theirs;
    bool approves;
  } cases[] = {
      {"pending", true, true},   {"approved", true, false}, {"revoked", true, false},
      {"pending", false, false}, {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.theirs ? " theirs" : " another's"));
    std::string kid = Key("tpm");
    if (!c.status.empty()) {
      AdminDevice(home, kid, c.theirs ? user : someone, c.status);
      Sql(
          fmt::format("UPDATE admin_devices SET os = 'linux', ip = '192.0.2.7', "
                      "expires_at = now() + interval '1 day' WHERE kid = '{}'",
                      kid));
    }
    int64_t lines = AuditLines(home);
    std::string text;
    ASSERT_TRUE(core.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
      text = KORVEL_TRY(
          autoApproveAdminDevice(core, ctx, tx, kid, user, claims, "r7", "oidc-auto-computers"));
      return Ok();
    }));
    if (!c.approves) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(AuditLines(home), lines);
      if (!c.status.empty())
        EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", kid)),
                  c.status);
      continue;
    }
    EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || approved_by || ' ' || (expires_at IS "
                                "NULL) FROM admin_devices WHERE kid = '{}'",
                                kid)),
              "approved oidc-auto:r7 true");
    EXPECT_EQ(LastAudit(home, "actor || ' ' || verb || ' ' || subject"),
              "system:oidc-auto admin-device.auto-approve " + kid);
    EXPECT_EQ(LastAudit(home, "detail::text"),
              fmt::format(R"({{"ip": "192.0.2.7", "os": "linux", "amr": ["pwd", "mfa"], "mode": )"
                          R"("oidc-auto-computers", "rule": "r7", "user": "{}", "issuer": )"
                          R"("https://idp.example", "notified": "admins"}})",
                          user));
    EXPECT_EQ(text, fmt::format("admin device {} of {} (\"laptop\", linux, from 192.0.2.7) was "
                                "approved by its SSO sign-in through rule r7 "
                                "(admin_device_approval = oidc-auto-computers); revoke it with "
                                "`korvel admin-device revoke --kid {}`",
                                kid, personLabel(core, ctx, user), kid));
  }
}

}  // namespace
}  // namespace korvel::core
