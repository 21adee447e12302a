/*
 * Checks the single sign-in path that approves a person's own new admin device: how the stored
 * mode is read, which rule permits a device, what the approval writes, and who may change the
 * setting. The tests built on the fixture seed an org and a person, then call the core functions
 * and compare the result with what the database holds afterwards. Refusals are checked from both
 * sides: the answer or error text, and the stored rows and audit count, which must stay as they
 * were. The plain tests need no database, since they work on settings maps alone.
 */
#include "core/access/admindevice_auto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/oidc.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/identity/browser.h"
#include "settings/postures.h"

namespace korvel::core {
namespace {

// An absent setting and an unreadable one go opposite ways: absent means the widest mode,
// "oidc-auto", while a value that isn't exactly one of the modes falls to the strictest, "manual".
// The match is case-sensitive, so "OIDC-AUTO" gives manual, and so do JSON values that aren't
// strings, such as 2 or true.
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
    // The key is left out of the map for nullopt, because storing an empty text would test an
    // unreadable value instead of the default.
    if (c.stored) m["admin_device_approval"] = *c.stored;
    EXPECT_EQ(adminDeviceModeOf(m), c.want) << c.stored.value_or("(absent)");
  }
}

// Each test gets its own home org and a person who belongs to it; both ids are kept as text and
// parsed again at each call that wants a typed id.
class AdminDeviceAutoTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns to here rather than stopping the test, so
    // seeding has to be left out by hand when the base isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    home = SeedOrg();
    user = SeedUser(ParsedHome(home));
  }
  // A recorded key of the given kind ("" records none).
  std::string Key(std::string_view kind) {
    // A fresh device per call keeps the rows and recorded kinds of one case from reaching the
    // next.
    std::string kid = access.Device().kid;
    access.RecordKey(ParsedKey(kid), kind);
    return kid;
  }
  // An empty home_org leaves the rule open to any home: r2 below is accepted for the seeded org
  // without naming it.
  static auth::Rule R(std::string id, bool auto_approve, std::string home_org = "") {
    return {.id = std::move(id), .auto_approve_devices = auto_approve, .home_org = home_org};
  }
  std::string home, user;
};

// Every case changes one condition from a sign-in that would be approved, so an empty answer can
// be pinned on that condition. Among several flagged rules the first in claim order wins: r1 isn't
// flagged, so r2 is answered and r3 is not reached.
TEST_F(AdminDeviceAutoTest, RuleOnlyWhenEverythingVouches) {
  OrgID other = SeedOrg();
  std::string tpm = Key("tpm"), browser = Key("browser"), kindless = Key("");
  auth::OIDCClaims flagged{.Rules = {R("r1", false), R("r2", true), R("r3", true)}};
  // r4 is flagged but names another org, so the search has to go past it to r5 instead of stopping
  // at the first flagged rule.
  auth::OIDCClaims other_home{.Rules = {R("r4", true, other.Text()), R("r5", true, home)}};
  auth::OIDCClaims unflagged{.Rules = {R("r6", false)}};
  // The console origin makes a sign-in count as a browser one even when the key's recorded kind is
  // "tpm": computers mode then refuses it, while full auto still answers r2.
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
      {"unknown key", &ctx, "oidc-auto", &flagged, access.Device().kid, ""},
      {"key without kind", &ctx, "oidc-auto", &flagged, kindless, ""},
      {"browser key, full auto", &ctx, "oidc-auto", &flagged, browser, "r2"},
      {"browser key, computers only", &ctx, "oidc-auto-computers", &flagged, browser, ""},
      {"console origin, computers only", &console, "oidc-auto-computers", &flagged, tpm, ""},
      {"console origin, full auto", &console, "oidc-auto", &flagged, tpm, "r2"},
      {"rule for another home skipped", &ctx, "oidc-auto", &other_home, tpm, "r5"},
      {"no rule auto-approves", &ctx, "oidc-auto", &unflagged, tpm, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        adminDeviceAutoRule(core, *c.ctx, ParsedOrg(home), c.mode, c.claims, ParsedKey(c.kid)),
        c.want)
        << c.name;
}

// The approval must find a row that is pending and belongs to the signing-in person. Approved,
// revoked, another person's and missing rows all give empty text without an error, and leave no
// audit line.
TEST_F(AdminDeviceAutoTest, ApprovesOnlyThePersonsPendingRequest) {
  auth::OIDCClaims claims{.Issuer = "https://idp.example", .AMR = {"pwd", "mfa"}};
  std::string someone = SeedUser(ParsedHome(home)).Text();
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
      AdminDevice(ParsedOrg(home), ParsedKey(kid), ParsedPerson(c.theirs ? user : someone),
                  c.status);
      // The end is set a day ahead so that the later check for a NULL expires_at proves the
      // approval cleared it; os and ip are given known values because the audit detail and the
      // notice repeat them.
      Sql(
          fmt::format("UPDATE admin_devices SET os = 'linux', ip = '192.0.2.7', "
                      "expires_at = now() + interval '1 day' WHERE kid = '{}'",
                      kid));
    }
    // Counted after the row is set up, so that only lines written by the approval itself can move
    // the number.
    int64_t lines = AuditLines(ParsedOrg(home));
    std::string text;
    ASSERT_TRUE(core.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
      text = KORVEL_TRY(autoApproveAdminDevice(core, ctx, tx, ParsedKey(kid), ParsedPerson(user),
                                               claims, "r7", "oidc-auto-computers"));
      return Ok();
    }));
    // The status is read back as well, since empty text alone wouldn't show that a revoked device
    // stayed revoked.
    if (!c.approves) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(AuditLines(ParsedOrg(home)), lines);
      if (!c.status.empty()) {
        EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", kid)),
                  c.status);
      }
      continue;
    }
    // approved_by names the rule, "oidc-auto:r7", whereas the audit actor is "system:oidc-auto"
    // with the rule in its detail.
    EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || approved_by || ' ' || (expires_at IS "
                                "NULL) FROM admin_devices WHERE kid = '{}'",
                                kid)),
              "approved oidc-auto:r7 true");
    EXPECT_EQ(LastAudit(ParsedOrg(home), "actor || ' ' || verb || ' ' || subject"),
              "system:oidc-auto admin-device.auto-approve " + kid);
    // The key order is that of Postgres jsonb, shorter keys first and equal lengths by bytes, so a
    // new detail key lands by its length and not where the code adds it.
    EXPECT_EQ(LastAudit(ParsedOrg(home), "detail::text"),
              fmt::format(R"({{"ip": "192.0.2.7", "os": "linux", "amr": ["pwd", "mfa"], "mode": )"
                          R"("oidc-auto-computers", "rule": "r7", "user": "{}", "issuer": )"
                          R"("https://idp.example", "notified": "admins"}})",
                          user));
    EXPECT_EQ(text, fmt::format("admin device {} of {} (\"laptop\", linux, from 192.0.2.7) was "
                                "approved by its SSO sign-in through rule r7 "
                                "(admin_device_approval = oidc-auto-computers); revoke it with "
                                "`korvel admin-device revoke --kid {}`",
                                kid, personLabel(core, ctx, NamedPerson(user)), kid));
  }
}

// A missing map stays missing, while an empty one gains the mode and both write-window settings.
// The tech lifetimes aren't filled in, and a key such as "other" passes through untouched.
TEST(EffectiveSettings, ShowsWhatThePlatformBounds) {
  // A capped lifetime becomes a sentence for display inside a JSON string, so it can't be parsed
  // as a duration any more.
  const std::string capped12 = R"x("10h (stored 12h; capped by the platform floor)")x";
  const std::string capped11 = R"x("10h (stored 11h; capped by the platform floor)")x";
  EXPECT_FALSE(EffectiveSettings(std::nullopt));
  std::optional<SettingsMap> empty = EffectiveSettings(SettingsMap{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (SettingsMap{{"admin_device_approval", R"("oidc-auto")"},
                                 {"write_window", R"("3h")"},
                                 {"write_window_browser", R"("same")"}}));

  // 12h is over the 10h floor and is shown as capped; 8h is under it and stays as stored.
  std::optional<SettingsMap> m = EffectiveSettings(SettingsMap{
      {"admin_device_approval", "7"},
      {"write_window", R"("2h")"},
      {"write_window_browser", R"("15m")"},
      {"tech_lifetime_max", R"("12h")"},
      {"tech_selfserve_lifetime", R"("8h")"},
      {"other", "true"},
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (SettingsMap{
                    {"admin_device_approval", R"("manual")"},
                    {"write_window", R"("0")"},
                    {"write_window_browser", R"("15m")"},
                    {"tech_lifetime_max", capped12},
                    {"tech_selfserve_lifetime", R"("8h")"},
                    {"other", "true"},
                }));
  // At the floor itself nothing is capped; the self-serve lifetime too.
  m = EffectiveSettings(
      SettingsMap{{"tech_lifetime_max", R"("10h")"}, {"tech_selfserve_lifetime", R"("11h")"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("tech_lifetime_max"), R"("10h")");
  EXPECT_EQ(m->at("tech_selfserve_lifetime"), capped11);
}

// The modes are ordered manual, oidc-auto-computers, oidc-auto. Staying or moving down is open to
// an Admin, moving up needs the Owner flag, and a value outside the list is refused even for an
// Owner.
TEST_F(AdminDeviceAutoTest, SettingOnlyAnOwnerLoosens) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string value;
    bool owner;
    std::string want;  // "from to", or the refusal
  } cases[] = {
      {"admin lowers from the default", std::nullopt, R"("manual")", false, "oidc-auto manual"},
      {"admin sets the current mode", R"("manual")", R"("manual")", false, "manual manual"},
      {"admin raises", R"("manual")", R"("oidc-auto-computers")", false,
       "refused by policy: only an Owner raises admin_device_approval (from manual to "
       "oidc-auto-computers); any Admin may lower it"},
      {"owner raises", R"("manual")", R"("oidc-auto")", true, "manual oidc-auto"},
      {"unreadable stored mode counts as manual", R"("bogus")", R"("oidc-auto-computers")", false,
       "refused by policy: only an Owner raises admin_device_approval (from manual to "
       "oidc-auto-computers); any Admin may lower it"},
      {"not a mode", std::nullopt, R"("auto")", true,
       "refused by policy: admin_device_approval is one of manual, oidc-auto-computers, "
       "oidc-auto"},
      {"not a string", std::nullopt, "1", true,
       "refused by policy: admin_device_approval is one of manual, oidc-auto-computers, "
       "oidc-auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new org per case, because a successful case leaves its setting behind.
    OrgID org = SeedOrg();
    if (c.stored) access.Setting(org, "admin_device_approval", *c.stored);
    int64_t lines = AuditLines(org);
    Result<ModeChange> r =
        SetAdminDeviceApproval(core, ctx, org, c.value, c.owner, "user:usr-a", "");
    // The 'none' fallback tells a missing row from a stored one: a refused change must not write
    // the default into an org that had no setting.
    std::string stored = Value(fmt::format(
        "SELECT coalesce((SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = "
        "'admin_device_approval'), 'none')",
        org));
    if (!r) {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(stored, c.stored.value_or("none"));
      EXPECT_EQ(AuditLines(org), lines);
      continue;
    }
    EXPECT_EQ(r->from + " " + r->to, c.want);
    // Setting manual over manual passes here as well, and the audit check after it expects a line
    // for that unchanged value.
    EXPECT_EQ(stored, fmt::format(R"("{}")", r->to));
    EXPECT_EQ(
        LastAudit(org, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
        fmt::format(R"(user:usr-a org.set admin_device_approval {{"to": "{}", "from": "{}"}})",
                    r->to, r->from));
  }
}

// An Admin's raise with a stale version gets the version message and not the Owner one, which
// shows that the version is compared first.
TEST_F(AdminDeviceAutoTest, StaleSettingsVersionRefusedBeforeTheModes) {
  OrgID org = SeedOrg();
  access.Setting(org, "admin_device_approval", R"("manual")");
  // An Owner's change would pass the mode check, an Admin's raise would not.
  for (bool owner : {true, false}) {
    Result<ModeChange> r =
        SetAdminDeviceApproval(core, ctx, org, R"("oidc-auto")", owner, "user:usr-a", "v-stale");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "refused by policy: the org's security settings changed since you read them: read "
              "them again (posture show)");
  }
  EXPECT_EQ(Value(fmt::format("SELECT value::text FROM org_settings WHERE org_id = '{}' AND key "
                              "= 'admin_device_approval'",
                              org)),
            R"("manual")");
  // The version is computed from the raw stored settings, read in the org's own transaction.
  std::string version;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    version = settings::Version(KORVEL_TRY(RawSettings(ctx, tx)));
    return Ok();
  }));
  // The same raise now passes with the current version, so the refusals above came from the stale
  // one.
  Result<ModeChange> r =
      SetAdminDeviceApproval(core, ctx, org, R"("oidc-auto")", true, "user:usr-a", version);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->from + " " + r->to, "manual oidc-auto");
}

}  // namespace
}  // namespace korvel::core
