/*
 * Drives the org setting verbs against a real database and checks four things after a call: the
 * returned texts, the stored row, the org's generation and the audit log. Refusals are compared by
 * exact text and must leave the other three as they were. Posture versions are read with VersionOf
 * and handed back to the verbs, which is how the stale and current cases are told apart. A second
 * fixture covers tech_mintable, whose result shows in the groups table and not in a settings row
 * of its own.
 */
#include "core/orgops/org_set.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ids.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/errors.h"
#include "settings/postures.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Adds two readers to the policy fixture. Both look at the database afresh on each call, so a test
// can compare the state before and after a change.
class SettingsTest : public testing::PolicyRowsFixture {
 protected:
  // The posture version of the org's stored settings, as posture show reads it.
  std::string VersionOf(std::string_view org) {
    // v is filled inside the transaction and returned after it. If the transaction fails, the
    // expectation reports the error and the caller gets an empty version.
    std::string v;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto raw = KORVEL_TRY(RawSettings(ctx, tx));
      v = settings::Version(raw);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
    return v;
  }
  // Gives the value's JSON text, so a string keeps its quotes: 8h is stored as "8h" with them. A
  // setting without a row reads as <null>, which the tests use to show that nothing was written or
  // that a reset removed the row.
  std::string Stored(std::string_view org, std::string_view key) {
    return Value(fmt::format(
        "SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = '{}'", org, key));
  }
};

// Every refusal before the transaction, in the order of the checks: the
// text is exact and nothing is written (no row, no bump, no audit line).
TEST_F(SettingsTest, RefusalsComeBeforeAnyWrite) {
  OrgID org = SeedOrg();
  // want leaves out the prefix "refused by policy: ", which the loop adds before it compares.
  struct Case {
    std::string key, value, version, want;
  };
  // Several cases sit just past a limit: tech_lifetime_max at 10h0m1s is one second over its 10h
  // ceiling, and renew_fraction fails at both 0 and 1 because its range excludes its ends. The
  // last case has a well-formed key that is refused for want of a version.
  const std::vector<Case> cases = {
      {"grant_intake", "\"open\"", "",
       "grant_intake is set with `korvel grant intake set --mode` (Owner)"},
      {"browser_access", "\"full\"", "",
       "browser_access is set with org set, which keeps its lower/raise rule"},
      {"warp", "1", "", "warp is set with org set, which keeps its lower/raise rule"},
      {"admin_device_approval", "\"manual\"", "",
       "admin_device_approval is set with org set, which keeps its lower/raise rule"},
      {"write_window_browser", "\"0\"", "",
       "write_window_browser is set with org set --from, which keeps its tighten/loosen rule"},
      {"nope", "1", "", "\"nope\" isn't an org setting org set takes"},
      {"security_posture", "\"strict\"", "",
       "\"security_posture\" isn't an org setting org set takes"},
      {"require_sso", "\"yes\"", "", "require_sso is true or false"},
      {"dormant_after", "720", "", "dormant_after is a duration in quotes, e.g. \"720h\""},
      {"dormant_after", "\"-5h\"", "", "dormant_after is a positive duration, e.g. \"720h\""},
      {"tech_lifetime_max", "\"0s\"", "",
       "tech_lifetime_max is a positive duration, e.g. \"720h\""},
      {"tech_lifetime_max", "\"10h0m1s\"", "",
       "tech_lifetime_max is at most 10h, the platform's ceiling on a tech certificate (decision "
       "185); a mint asking for more is refused, not shortened"},
      {"checkin_interval_s", "-1", "", "checkin_interval_s is a whole number, 0 or more"},
      {"checkin_interval_s", "1.5", "", "checkin_interval_s is a whole number, 0 or more"},
      {"renew_fraction", "0", "", "renew_fraction is a number between 0 and 1"},
      {"renew_fraction", "1", "", "renew_fraction is a number between 0 and 1"},
      {"renew_fraction", "1.5", "", "renew_fraction is a number between 0 and 1"},
      {"tech_mintable", "[\"a\", \"\"]", "", "tech_mintable is a JSON list of group names"},
      {"reaper", "\"off\"", "", "reaper is one of on, paused"},
      {"session_length", "\"24h\"", "", "session_length is one of 4h, 8h, 12h, 16h"},
      {"site_node_image", "\"sha256:abc\"", "",
       "site_node_image is the site node image's digest, \"sha256:<64 hex>\""},
      {"tls_reload_units", "\"nginx.service\"", "",
       "tls_reload_units is a JSON list of <name>.service"},
      {"window_device_resume", "\"ride\"", "",
       "window_device_resume is a window class (decision 576): send the posture version you read "
       "(posture show) with --version, so a change never lands on a value you didn't see"},
  };
  // Taken after seeding and compared after the loop, so the test holds whatever rows and
  // generation the seeded org starts with.
  int64_t rows = Count(fmt::format("FROM org_settings WHERE org_id = '{}'", org));
  int64_t gen = Gen(org);
  for (const Case& tc : cases) {
    auto r = SetOrgSettingChange(
        core, ctx, org, {.key = tc.key, .value = tc.value, .version = tc.version}, "user:u1", true);
    ASSERT_FALSE(r) << tc.key << " " << tc.value;
    EXPECT_EQ(r.error().text(), "refused by policy: " + tc.want) << tc.key << " " << tc.value;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << tc.key;
  }
  EXPECT_EQ(Count(fmt::format("FROM org_settings WHERE org_id = '{}'", org)), rows);
  EXPECT_EQ(Gen(org), gen);
  EXPECT_EQ(AuditLines(org), 0);
}

// Values at the edges that pass, each stored, bumped and audited as written.
TEST_F(SettingsTest, AcceptedValuesAreStoredBumpedAndAudited) {
  OrgID org = SeedOrg();
  struct Case {
    std::string key, value, stored, shown;
  };
  // value is the text as sent, stored the JSON kept in the row, and shown the text handed back to
  // the caller. For " true " the outer spaces are gone from the row, and for "10h" the shown text
  // drops the JSON quotes. The 10h case is exactly the ceiling that 10h0m1s exceeds in the test
  // above.
  const std::vector<Case> cases = {
      {"checkin_interval_s", "0", "0", "0"},
      {"renew_fraction", "0.999", "0.999", "0.999"},
      {"tech_lifetime_max", "\"10h\"", "\"10h\"", "10h"},
      {"join_require_tpm", " true ", "true", "true"},
      {"require_sso", "false", "false", "false"},
      {"reaper", "\"paused\"", "\"paused\"", "paused"},
      {"tls_reload_units", "[\"nginx.service\"]", "[\"nginx.service\"]", "[\"nginx.service\"]"},
  };
  for (const Case& tc : cases) {
    // Read again for each case, so a setting that fails to bump the generation can't hide behind
    // the bump of an earlier one.
    int64_t gen = Gen(org);
    auto r =
        SetOrgSettingChange(core, ctx, org, {.key = tc.key, .value = tc.value}, "user:u1", true);
    ASSERT_TRUE(r) << tc.key << ": " << r.error().text();
    EXPECT_EQ(r->new_text, tc.shown) << tc.key;
    EXPECT_EQ(Stored(org, tc.key), tc.stored) << tc.key;
    EXPECT_GT(Gen(org), gen) << tc.key;
    // The audit detail carries the stored JSON and not the shown text, so a string appears there
    // with its quotes.
    EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
              "org.set " + tc.key + " " + tc.stored);
  }
  // One audit line for each accepted change: seven cases must give seven lines, with none written
  // twice.
  EXPECT_EQ(AuditLines(org), static_cast<int64_t>(cases.size()));

  // A count of 0 is stored, and the reader falls back to the caller's default.
  std::optional<SettingsMap> m;
  // Reads the settings through the production reader in a later transaction, so the values come
  // from the committed rows.
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(Settings(ctx, tx));
    return Ok();
  }));
  EXPECT_EQ(SettingInt(*m, "checkin_interval_s", 900), 900);
  // The one-hour default must not win here: the stored "10h" parses to ten hours.
  EXPECT_EQ(SettingDuration(*m, "tech_lifetime_max", std::chrono::hours(1)),
            std::chrono::hours(10));
}

// require_sso true needs an identity-provider trust rule; false never does.
TEST_F(SettingsTest, RequireSSONeedsAProvider) {
  OrgID org = SeedOrg();
  auto r = SetOrgSettingChange(core, ctx, org, {.key = "require_sso", .value = "true"},
                               "operator:local", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: require_sso needs an SSO provider first (korvel idp trust add)");
  EXPECT_EQ(Stored(org, "require_sso"), "<null>");
  // Inserted directly, as the check needs a trust rule to exist for this org; no identity provider
  // is contacted.
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, claim, value, role) VALUES "
      "('{}', 'idp_1', 'https://login.example', 'c1', 'groups', 'g', 'admin')",
      org));
  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "require_sso", .value = "true"},
                                  "operator:local", true));
  EXPECT_EQ(Stored(org, "require_sso"), "true");
}

// A window class needs the version; a stale one is refused under the row
// lock, the current one passes.
TEST_F(SettingsTest, VersionCompareAndSet) {
  OrgID org = SeedOrg();
  std::string v0 = VersionOf(org);
  // session_length goes through without a version, and storing it changes the posture version,
  // which is what makes v0 stale for the next call.
  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "session_length", .value = "\"8h\""},
                                  "user:o", true));
  ASSERT_NE(VersionOf(org), v0);
  auto stale = SetOrgSettingChange(
      core, ctx, org, {.key = "window_device_resume", .value = "\"ask\"", .version = v0}, "user:o",
      true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "refused by policy: the org's security settings changed since you read them: read "
            "them again (posture show)");
  EXPECT_EQ(Stored(org, "window_device_resume"), "<null>");
  // Reads the version again just before the call. The refused attempt wrote nothing, so this is
  // the version produced by the session_length change.
  ASSERT_TRUE(SetOrgSettingChange(
      core, ctx, org,
      {.key = "window_device_resume", .value = "\"ask\"", .version = VersionOf(org)}, "user:o",
      true));
  EXPECT_EQ(Stored(org, "window_device_resume"), "\"ask\"");
}

// The row lock serialises changes: a change waits for a transaction that
// holds the org row and then sees its result.
TEST_F(SettingsTest, TheOrgRowLockSerialisesChanges) {
  OrgID org = SeedOrg();
  std::string v0 = VersionOf(org);
  // A separate connection is needed so that the row lock belongs to another database session than
  // the one the change uses.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "BEGIN"));
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("SELECT id FROM orgs WHERE id = '{}' FOR UPDATE", org)));
  // This row is uncommitted while the change starts. If the change compared versions before it got
  // the lock, it would still see the settings v0 was read from and would pass; comparing under the
  // lock makes it see this row.
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx,
      fmt::format(
          "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'session_length', '\"8h\"')",
          org)));
  // Stays empty until the call in the thread returns, so has_value tells a waiting change from a
  // finished one.
  std::optional<Result<SettingChange>> r;
  std::thread t([&] {
    r = SetOrgSettingChange(core, ctx, org,
                            {.key = "window_device_resume", .value = "\"ask\"", .version = v0},
                            "user:o", true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(r.has_value()) << "the change waited for the row lock";
  // The commit releases the row lock and must come before join, as the thread can't finish while
  // the lock is held.
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  t.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  // The refusal proves the order: the session_length row from the other session changed the
  // version, so v0 no longer matches once the lock is granted.
  EXPECT_NE(r->error().text().find("changed since you read them"), std::string::npos);
}

// Only an Owner loosens an Owner-loosened security setting; tightening and
// an Owner's loosening go through.
TEST_F(SettingsTest, OnlyAnOwnerLoosens) {
  OrgID org = SeedOrg();
  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "session_length", .value = "\"4h\""},
                                  "user:o", true));
  // Both baselines are taken after the first change, which has already written its own audit line
  // and bumped the generation.
  int64_t lines = AuditLines(org);
  int64_t gen = Gen(org);
  // 8h is the looser value, since a longer session weakens the 4h limit. is_owner is false here,
  // and that flag alone separates this call from the Owner's call below, apart from the actor's
  // name.
  auto r = SetOrgSettingChange(core, ctx, org, {.key = "session_length", .value = "\"8h\""},
                               "user:a", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: only an Owner loosens session_length (from 4h to 8h); any Admin "
            "may tighten it");
  EXPECT_EQ(Stored(org, "session_length"), "\"4h\"");
  EXPECT_EQ(AuditLines(org), lines);
  EXPECT_EQ(Gen(org), gen);
  // An Admin-loosened setting and an Owner's loosening both pass.
  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "partner_ttl", .value = "\"720h\""},
                                  "user:a", false));
  auto owner = SetOrgSettingChange(core, ctx, org, {.key = "session_length", .value = "\"8h\""},
                                   "user:o", true);
  ASSERT_TRUE(owner) << owner.error().text();
  // The old value is still 4h, which also shows that the refused Admin change left nothing behind.
  EXPECT_EQ(owner->old_text, "4h");
  EXPECT_EQ(owner->new_text, "8h");
  EXPECT_EQ(LastAudit(org), "org.set \"8h\"");
}

// The steps a setting reaches: a default zone is checked against the org's
// zones and stored encoded again; the outside-local switch starts the
// local-approval period (core/access/outsidelocalswitch_test.cc has its
// cases).
TEST_F(SettingsTest, StepsSeeTheirSettings) {
  OrgID org = SeedOrg();
  SeedZone(org, "user", false, true, false, false);
  auto bad = SetOrgSettingChange(core, ctx, org, {.key = "default_zone", .value = "\"nowhere\""},
                                 "user:a", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "refused by policy: the org has no zone \"nowhere\"");
  // The padded value has to come back without its spaces, while "nowhere" above was well formed
  // and failed on the lookup.
  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "default_zone", .value = " \"user\" "},
                                  "user:a", true));
  EXPECT_EQ(Stored(org, "default_zone"), "\"user\"");

  // Sixty-four hex digits satisfy the digest's form, so the two refusals that follow come from the
  // site node check and not from the format check.
  const std::string digest = "\"sha256:" + std::string(64, 'a') + "\"";
  auto pin = SetOrgSettingChange(core, ctx, org, {.key = "site_node_image", .value = digest},
                                 "user:a", true);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text(), "core: checkSiteNodePin isn't built in this build");
  // Replaces the edge hook with one that refuses and echoes what it was given. The digest in the
  // error has no JSON quotes, so the hook receives the plain text and not the stored form.
  core::ports::testing::FakeEdge(core).CheckSiteNodePin = [](const Context&,
                                                             std::string_view d) -> Status {
    return Fail(Refusef("{} is no gateway image of the verified listing", d));
  };
  pin = SetOrgSettingChange(core, ctx, org, {.key = "site_node_image", .value = digest}, "user:a",
                            true);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text(), "refused by policy: sha256:" + std::string(64, 'a') +
                                    " is no gateway image of the verified listing");
  // The unknown zone and both digest attempts add no line, which leaves the one accepted change.
  EXPECT_EQ(AuditLines(org), 1) << "only the default zone was written";

  EXPECT_EQ(Stored(org, "outside_local_until"), "<null>");
  ASSERT_TRUE(SetOrgSettingChange(
      core, ctx, org, {.key = "outside_local_approval", .value = "\"4h\""}, "user:o", true));
  EXPECT_NE(Stored(org, "outside_local_until"), "<null>") << "off to on starts the period";
}

// Reset: only for posture-following settings, with a version; a no-op
// writes nothing; a real one deletes the row and audits from/to.
TEST_F(SettingsTest, Reset) {
  OrgID org = SeedOrg();
  // The version "v" matches nothing, yet the refusal is about the key: whether a setting follows
  // the postures is decided before the version is compared.
  auto notPosture = ResetOrgSetting(core, ctx, org, "dormant_after", "user:o", "v", true);
  ASSERT_FALSE(notPosture);
  EXPECT_EQ(notPosture.error().text(),
            "refused by policy: dormant_after doesn't follow the postures: set its value (org set "
            "--key dormant_after --value <v>)");
  auto noVersion = ResetOrgSetting(core, ctx, org, "session_length", "user:o", "", true);
  ASSERT_FALSE(noVersion);
  EXPECT_EQ(noVersion.error().text(),
            "refused by policy: send the posture version you read (posture show) with --version, "
            "so a reset never lands on settings you didn't see");

  int64_t gen = Gen(org);
  // The org has no session_length row yet, so it already follows the posture and the reset finds
  // nothing to remove.
  auto noop = ResetOrgSetting(core, ctx, org, "session_length", "user:o", VersionOf(org), true);
  ASSERT_TRUE(noop) << noop.error().text();
  EXPECT_FALSE(noop->changed);
  EXPECT_EQ(noop->old_text, noop->new_text);
  EXPECT_EQ(AuditLines(org), 0);
  EXPECT_EQ(Gen(org), gen);

  ASSERT_TRUE(SetOrgSettingChange(core, ctx, org, {.key = "session_length", .value = "\"4h\""},
                                  "user:o", true));
  // Back to the posture's value is looser than 4h: an Admin may not.
  auto admin = ResetOrgSetting(core, ctx, org, "session_length", "user:a", VersionOf(org), false);
  // The reset is weighed like any other change: dropping the row would bring back a longer session
  // than 4h, so it needs an Owner.
  ASSERT_FALSE(admin);
  EXPECT_TRUE(Is(admin.error(), kErrRefused));
  EXPECT_NE(admin.error().text().find("only an Owner loosens session_length (from 4h to "),
            std::string::npos);
  // The version is read afresh because setting 4h changed it; the Admin's refused reset did not.
  auto owner = ResetOrgSetting(core, ctx, org, "session_length", "user:o", VersionOf(org), true);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_TRUE(owner->changed);
  EXPECT_EQ(owner->old_text, "4h");
  // The row is deleted and not overwritten with the posture's value, so the setting goes on
  // following the posture if that changes later.
  EXPECT_EQ(Stored(org, "session_length"), "<null>");
  // The doubled braces are fmt escapes for literal ones. The key order to, from, reset is how
  // PostgreSQL prints jsonb, shorter keys first, and not the order in which the code adds them.
  EXPECT_EQ(LastAudit(org),
            fmt::format("org.set {{\"to\": \"{}\", \"from\": \"4h\", \"reset\": true}}",
                        owner->new_text));
}

// Reads tech_mintable from both sides, the groups' own switches and the setting built from them,
// since either could drift from the list that was sent.
class TechMintableSetting : public testing::GroupsFixture {
 protected:
  // Sorted by name so the answer doesn't depend on row order; an org with no switched group gives
  // an empty string and not a null.
  std::string Techs(std::string_view org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM groups WHERE org_id = '{}' "
        "AND techs_may_apply",
        org));
  }
};

// tech_mintable goes to the tags: the rows' switches follow the list, and the
// stored setting is the canonical list.
TEST_F(TechMintableSetting, TechMintableSettingWrite) {
  OrgID org = SeedOrg();
  // c is the one seeded with the flag true. The list sent below leaves it out, so c must be
  // missing from the result as well.
  for (std::string n : {"b", "a", "c"}) SeedGroup(org, n, n == "c");
  SeedGroup(org, "shared");
  // An active egress whose scope names shared reserves that tag for the Admin, which the last
  // refusal case relies on.
  SeedEgress(org, "exit", "active", R"({"ips":[],"groups":["shared"]})");
  ASSERT_TRUE(SetOrgSetting(core, ctx, org, "tech_mintable", "user:u1", R"(["b","a","a"])"));
  EXPECT_EQ(Techs(org), "a,b");
  // The request ["b","a","a"] is read back sorted and without the duplicate, while the audit line
  // keeps the list as it was sent.
  EXPECT_EQ(Setting(org, "tech_mintable"), R"(["a", "b"])");
  EXPECT_EQ(LastAudit(org), R"(org.set ["b", "a", "a"])");

  // Some lists mix a good name with a bad one, such as a with bb, so a step that switched groups
  // before checking the whole list would show in the result.
  struct Case {
    std::string value, want;
  } cases[] = {
      {R"({"a":1})", "refused by policy: tech_mintable is a JSON list of group names"},
      {R"(["a","relay"])", "refused by policy: relay is a built-in tag: Techs never apply it"},
      {R"(["a","bb"])",
       "refused by policy: org.set tech_mintable: the tag bb isn't on the org's list (did you "
       "mean b?): an Admin adds it with `korvel group create --name bb`"},
      {R"(["c","shared"])",
       "refused by policy: the egress scope of exit names the tag shared, so it is the Admin's: "
       "Techs may not apply it (decision 444)"},
  };
  for (const Case& c : cases) {
    // Calls the step directly, because PreCheckOrgSetting would refuse a malformed list before the
    // step saw it. A refusal comes back as the transaction's error.
    Status st = core.DB->InOrg(
        ctx, org, [&](store::Tx& tx) { return applyTechMintable(ctx, tx, c.value, Clock(core)); });
    EXPECT_EQ(Err(st), c.want) << c.value;
  }
  EXPECT_EQ(Techs(org), "a,b");  // each refusal rolled back whole

  // A JSON null counts as an empty list: it clears the switches of a and b, and the setting then
  // reads as [] and not as missing.
  ASSERT_TRUE(core.DB->InOrg(
      ctx, org, [&](store::Tx& tx) { return applyTechMintable(ctx, tx, "null", Clock(core)); }));
  EXPECT_EQ(Techs(org), "");
  EXPECT_EQ(Setting(org, "tech_mintable"), "[]");
}

}  // namespace
}  // namespace korvel::core
