/*
 * Drives the local-approval switch against the fixture's database, once through a settings change
 * by hand and otherwise through the periodic step. Each test puts devices, settings and mints in
 * place, moves or reads the fixture's clock now, acts, and then reads rows, settings, audit lines
 * and notices back. The switch has to be on while File runs, because File expects the ask to be
 * left pending. Baselines such as the audit count are taken after the set-up, so that only the
 * tested step is measured.
 */
#include "core/access/outsidelocalswitch.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/init_access.h"
#include "core/access/tech_decide.h"
#include "core/identity/outsidelocal.h"
#include "core/identity/test_home_fixture.h"
#include "core/org/settings.h"
#include "core/orgops/org_set.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"

namespace korvel::core {
namespace outsidelocalswitch_test {

using namespace std::chrono_literals;

// The helpers read org and admin when they are called, so a test may point both at a fresh org
// halfway through, as ExpiryStep does for each case. An Outside made before such a change still
// carries the former org.
class OutsideLocalSwitchTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the fixture is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Whole seconds, so that the stored end reads back as the clock's.
    now = std::chrono::floor<std::chrono::seconds>(now);
    InitAccess(core);
    RecordNotices();
    org = SeedOrg();
    // The Admin is a person whose home is org itself, written in the "user:<id>" form that File
    // passes on as the deciding actor.
    admin = "user:" + SeedUser(ParsedHome(org)).Text();
  }

  // A person of a new home org, with a new key, outside in this test's org.
  Outside Person() {
    // The seeded org is replaced by the test's, while o.home stays the person's own: that
    // difference is what makes the person an outside one here.
    Outside o = SeedOutside();
    o.org = org;
    return o;
  }
  // o's device filed here by a silent home (kind "admin" or "tech"), then
  // approved by an Admin of the org when approve.
  void File(const Outside& o, std::string_view kind, bool approve) {
    HomeAsk ask = AskOf(o);
    ask.Kind = ParseHomeAskKind(kind).value();
    // No home status together with kErrNoHomeAnswer plays the silent home. A failed ASSERT leaves
    // only this helper, so the calling test still runs its next lines.
    ASSERT_EQ(outsideLocal(core, ctx, HomeStatus::kNone, Time{}, ask, kErrNoHomeAnswer), "pending");
    if (!approve) return;
    if (kind == "admin") {
      ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        // The admin device is approved directly in a transaction, with a person record holding
        // just the id and the home org. The tech branch below goes through TechApprove instead,
        // which needs the id of the approval that the filing above created.
        store::db::User person{.id = o.user, .home_org = o.home};
        KORVEL_TRY(setLocalAdminDevice(core, ctx, tx, ParsedOrg(org), ParsedKey(o.kid), person,
                                       AdminDeviceStatus::kApproved, admin));
        return Ok();
      }));
      return;
    }
    TechApproved a = TechApprove(core, ctx, ParsedOrg(org), TechApproval(o), admin, {});
    ASSERT_TRUE(a.err) << a.err.error().text();
  }
  // Finds the approval by the key in its subject. Should one key have several approvals, the
  // newest is taken.
  std::string TechApproval(const Outside& o) {
    return Value(fmt::format(
        "SELECT id FROM approvals WHERE org_id = '{}' AND subject->>'kid' = '{}' ORDER BY "
        "created_at DESC LIMIT 1",
        org, o.kid));
  }
  // A local row of o this org or the home revoked.
  void Revoked(const Outside& o, std::string_view table, std::string_view mark) {
    // Inserted by plain SQL, so the row comes without an approval or a mint. The mark tells who
    // revoked it: "home-unreachable" for this org, "home-revoked" for the home. The table is
    // either device table, since both have these columns.
    Sql(fmt::format(
        "INSERT INTO {} (org_id, kid, user_id, status, outside_local, outside_home) VALUES ('{}', "
        "'{}', '{}', 'revoked', '{}', '{}')",
        table, org, o.kid, o.user, mark, o.home));
  }
  // A live mint of o's tech device; its id.
  std::string LiveMint(const Outside& o, const std::string& kid = "") {
    // Issued five minutes ago and valid for two more hours, the mint is within its term at now.
    // The random fingerprint keeps two mints of one device distinct, and a given kid places the
    // mint under another key of the same person.
    std::string id = NewID("tmt");
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
        "id, state) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'support', '{}', 'live')",
        org, o.user, kid.empty() ? o.kid : kid, HexEncode(RandomBytes(32)), TS(now - 5min),
        TS(now + 2h), id));
    return id;
  }
  std::string MintState(const std::string& id) {
    return Value(fmt::format("SELECT state FROM tech_mints WHERE id = '{}'", id));
  }
  // "admin" or "tech" rows of the org still marked, "status mark", sorted.
  std::string Rows(std::string_view table) {
    // Rows without a mark are left out, and no rows at all gives "" rather than NULL. One waiting
    // and one revoked row read as "pending home-unreachable,revoked home-unreachable".
    return Value(fmt::format(
        "SELECT coalesce(string_agg(status || ' ' || outside_local, ',' ORDER BY status, "
        "outside_local), '') FROM {} WHERE org_id = '{}' AND outside_local IS NOT NULL",
        table, org));
  }
  // The stored value of key, as text; "<none>" without a row.
  std::string Stored(std::string_view key) {
    // The empty path of #>> takes the whole JSON value as text without its quotes, so a stored
    // "24h" reads as 24h. The doubled braces are fmt's escape for that path.
    return Value(fmt::format(
        "SELECT coalesce((SELECT value #>> '{{}}' FROM org_settings WHERE org_id = '{}' AND key = "
        "'{}'), '<none>')",
        org, key));
  }
  // The value is JSON text, so callers include the quotes: R"("off")", not off. The change's own
  // result is dropped and only success or the error comes back.
  Status Set(std::string_view value, std::string_view actor = "user:o") {
    KORVEL_TRY(SetOrgSettingChange(core, ctx, ParsedOrg(org),
                                   {.key = "outside_local_approval", .value = value}, actor, true));
    return Ok();
  }
  std::string Ended() {
    // The pattern matches both the admin and the tech verb, so one string shows the two kinds in
    // the order of their audit ids.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(verb || ' ' || actor || ' ' || detail::text, '|' ORDER BY "
        "id), '') FROM audit WHERE org_id = '{}' AND verb LIKE '%.outside.local-ended'",
        org));
  }

  std::string org, admin;
};

// Turning the switch on records its end 48 hours later, a new lifetime keeps
// it, turning it off deletes it and ends every standing local approval (the
// live tech certificates with them); revoked rows stay, unaudited.
TEST_F(OutsideLocalSwitchTest, OnAndOffByHand) {
  ASSERT_TRUE(Set(R"("24h")"));
  std::string until = FormatRFC3339(now + 48h);
  EXPECT_EQ(Stored("outside_local_until"), until);
  now += 1h;
  ASSERT_TRUE(Set(R"("72h")"));
  // The end was fixed one hour ago on the test's clock. If changing 24h to 72h stored a new end,
  // it would read one hour later than until.
  EXPECT_EQ(Stored("outside_local_until"), until);

  Outside waiting = Person(), approved = Person(), standing = Person();
  File(waiting, "admin", false);
  File(approved, "admin", true);
  Outside tech = Person(), tech_waiting = Person();
  File(tech, "tech", true);
  File(tech_waiting, "tech", false);
  std::string mint1 = LiveMint(tech), mint2 = LiveMint(tech);
  // The same person with a second key and no device filed for it. Mints are revoked by key and
  // person together, so the one under this key has to stay live.
  Outside other_key = tech;
  other_key.kid = NewKey();
  std::string untouched = LiveMint(tech, other_key.kid);
  // Neither of the two revoked rows is gathered when the switch goes off, so both must outlive it,
  // and so must the live mint of the second one.
  Revoked(standing, "admin_devices", "home-unreachable");
  Outside home_revoked = Person();
  Revoked(home_revoked, "tech_devices", "home-revoked");
  std::string kept = LiveMint(home_revoked);
  std::string waiting_approval = TechApproval(tech_waiting);

  ASSERT_TRUE(Set(R"("off")"));
  EXPECT_EQ(Stored("outside_local_until"), "<none>");
  EXPECT_EQ(Rows("admin_devices"), "revoked home-unreachable");
  EXPECT_EQ(Rows("tech_devices"), "revoked home-revoked");
  EXPECT_EQ(MintState(mint1), "revoked");
  EXPECT_EQ(MintState(mint2), "revoked");
  EXPECT_EQ(MintState(untouched), "live");
  EXPECT_EQ(MintState(kept), "live");
  // The waiting approval is denied under the system's name, although the "ended" line for the same
  // device names user:o.
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || decided_by FROM approvals WHERE id = '{}'",
                              waiting_approval)),
            "denied system:home-approval");
  // Admin rows first, each set in key order.
  auto line = [](std::string_view verb, const Outside& o, std::string_view certs) {
    // The keys stand in jsonb's order, shorter names first (why, user, certs, home_org), not in
    // the order in which the record declares them.
    return fmt::format(
        "{} user:o {{\"why\": \"outside_local_approval is off\", \"user\": \"{}\", {}\"home_org\": "
        "\"{}\"}}",
        verb, o.user, certs, o.home);
  };
  std::vector<Outside> admins{waiting, approved}, techs{tech, tech_waiting};
  // The order in which the devices were filed says nothing about the order of their keys, so the
  // expected lines are sorted as the listing returns the rows.
  auto byKid = [](const Outside& a, const Outside& b) { return a.kid < b.kid; };
  std::sort(admins.begin(), admins.end(), byKid);
  std::sort(techs.begin(), techs.end(), byKid);
  std::vector<std::string> want;
  for (const Outside& o : admins) want.push_back(line("admin-device.outside.local-ended", o, ""));
  // The first tech device held mint1 and mint2, hence 2; the mint under other_key isn't counted.
  // The waiting device never had a mint, hence 0.
  for (const Outside& o : techs)
    want.push_back(line("tech.device.outside.local-ended", o,
                        o.kid == tech.kid ? "\"certs\": 2, " : "\"certs\": 0, "));
  EXPECT_EQ(Ended(), fmt::format("{}", fmt::join(want, "|")));

  // Off to off: nothing more.
  int64_t audits = AuditLines(ParsedOrg(org));
  // With off on both sides neither branch of outsideLocalSwitched runs, so the setting change
  // itself is all that gets audited.
  ASSERT_TRUE(Set(R"("off")"));
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits + 1) << "only the org.set line";
  EXPECT_EQ(Stored("outside_local_until"), "<none>");
}

// The periodic step, from each state of the switch. Every org also holds
// a revoked local row, which no step touches.
TEST_F(OutsideLocalSwitchTest, ExpiryStep) {
  // A case gives the stored settings and the number of waiting approvals, then what one run must
  // leave. ended and set are separate because a switch that is already off can still have
  // approvals to end, without an org.set line or a bump.
  struct Case {
    std::string name;
    std::string lifetime;                 // stored outside_local_approval; empty: none (off)
    std::string until;                    // "", "ahead", "due" (now), "garbage"
    int standing;                         // standing local admin approvals
    std::string want_switch, want_until;  // after the step; "new": now + 48 h, "same"
    int ended;                            // "ended" lines
    bool set;                             // turned off: org.set, a bump, the notice
  } cases[] = {
      {"off, nothing", "", "", 0, "<none>", "<none>", 0, false},
      {"off, approvals left", "", "", 2, "<none>", "<none>", 2, false},
      {"on, ahead", R"("24h")", "ahead", 2, "24h", "same", 0, false},
      {"on, unmarked", R"("24h")", "", 2, "24h", "new", 0, false},
      {"on, due", R"("4h")", "due", 2, "off", "<none>", 2, true},
      {"on, unreadable", R"("4h")", "garbage", 1, "off", "<none>", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new org for each case keeps rows and audit lines of the previous one out of the counts.
    org = SeedOrg();
    admin = "user:" + SeedUser(ParsedHome(org)).Text();
    if (!c.lifetime.empty()) Setting(ParsedOrg(org), "outside_local_approval", c.lifetime);
    // One second is the smallest lead that whole-second times can show. "due" is now itself: the
    // step keeps the switch on only while the clock is strictly before the end, so equality
    // already turns it off. "soon" is a valid JSON string but no time, which makes the end present
    // yet unreadable.
    std::string until = c.until == "ahead"     ? FormatRFC3339(now + 1s)
                        : c.until == "due"     ? FormatRFC3339(now)
                        : c.until == "garbage" ? "soon"
                                               : "";
    if (!until.empty())
      Setting(ParsedOrg(org), "outside_local_until", fmt::format("\"{}\"", until));
    for (int i = 0; i < c.standing; ++i) {
      Outside o = Person();
      // Filed while the switch was on.
      Setting(ParsedOrg(org), "outside_local_approval", R"("24h")");
      Setting(ParsedOrg(org), "outside_local_until",
              fmt::format("\"{}\"", FormatRFC3339(now + 1h)));
      File(o, "admin", false);
    }
    if (c.standing > 0) {
      // Back to the case's own settings.
      Sql(fmt::format(
          "DELETE FROM org_settings WHERE org_id = '{}' AND key IN ('outside_local_approval', "
          "'outside_local_until')",
          org));
      if (!c.lifetime.empty()) Setting(ParsedOrg(org), "outside_local_approval", c.lifetime);
      if (!until.empty())
        Setting(ParsedOrg(org), "outside_local_until", fmt::format("\"{}\"", until));
    }
    Revoked(Person(), "admin_devices", "home-unreachable");
    notices.clear();
    int64_t audits = AuditLines(ParsedOrg(org)), gen = Gen(ParsedOrg(org));

    ASSERT_TRUE(OutsideLocalExpire(core, ctx, ParsedOrg(org)));
    EXPECT_EQ(Stored("outside_local_approval"), c.want_switch);
    std::string want_until = c.want_until == "new"    ? FormatRFC3339(now + 48h)
                             : c.want_until == "same" ? until
                                                      : c.want_until;
    EXPECT_EQ(Stored("outside_local_until"), want_until);
    // With nothing ended, the waiting rows remain beside the revoked one: two standing approvals
    // give two "pending" entries before "revoked".
    EXPECT_EQ(Rows("admin_devices"),
              c.ended > 0 || c.standing == 0
                  ? "revoked home-unreachable"
                  : fmt::format(
                        "{},revoked home-unreachable",
                        fmt::join(std::vector<std::string>(c.standing, "pending home-unreachable"),
                                  ",")));
    // "on, due" gives 2 + 1 = 3 lines. "on, unmarked" gives 0, since storing a new end is neither
    // audited nor followed by a bump.
    EXPECT_EQ(AuditLines(ParsedOrg(org)) - audits, c.ended + (c.set ? 1 : 0));
    if (c.set)
      EXPECT_GT(Gen(ParsedOrg(org)), gen);
    else
      EXPECT_EQ(Gen(ParsedOrg(org)), gen);
    if (c.ended > 0) {
      EXPECT_NE(Ended().find("system:outside-local-48h"), std::string::npos) << Ended();
    }
    if (c.set) {
      // The step audits org.set after the approvals have ended, so it is the last line even when
      // "ended" lines were written.
      EXPECT_EQ(LastAudit(ParsedOrg(org),
                          "verb || ' ' || actor || ' ' || subject || ' ' || detail::text"),
                "org.set system:outside-local-48h outside_local_approval \"off\"");
      // Exactly one notice: a run that turns the switch off doesn't also send the one that counts
      // ended approvals.
      EXPECT_EQ(notices,
                std::vector<std::string>{fmt::format(
                    "{} security-setting-change outside_local_approval turned itself off (48h0m0s "
                    "after it was turned on): every local approval of an outside person's device "
                    "in this org ended; an Owner turns it on again",
                    org)});
    } else if (c.ended > 0) {
      EXPECT_EQ(notices, std::vector<std::string>{fmt::format(
                             "{} security-setting-change outside_local_approval is off: {} local "
                             "approvals of outside people's devices ended",
                             org, c.ended)});
    } else {
      EXPECT_TRUE(notices.empty());
    }
    // A second run finds nothing to do.
    notices.clear();
    // By now each org is either off with no standing approval or on with an end ahead; "on,
    // unmarked" got its end from the first run.
    audits = AuditLines(ParsedOrg(org));
    ASSERT_TRUE(OutsideLocalExpire(core, ctx, ParsedOrg(org)));
    EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);
    EXPECT_TRUE(notices.empty());
  }
}

// A store error anywhere in the step rolls all of it back: the switch stays
// on, no approval ends, nothing is audited or sent.
TEST_F(OutsideLocalSwitchTest, ExpiryStepRollsBack) {
  Setting(ParsedOrg(org), "outside_local_approval", R"("24h")");
  Setting(ParsedOrg(org), "outside_local_until", fmt::format("\"{}\"", FormatRFC3339(now + 1h)));
  // Admin rows are ended before tech rows, so the first device is already deleted and audited
  // inside the transaction when the second one fails.
  Outside first = Person(), failing = Person();
  File(first, "admin", true);
  File(failing, "tech", false);
  // Only the chosen key raises. RETURN OLD lets other deletes go through; returning NULL from a
  // BEFORE trigger would skip them silently.
  Sql(fmt::format(R"(CREATE OR REPLACE FUNCTION outside_local_switch_test_fail() RETURNS trigger
LANGUAGE plpgsql AS $$ BEGIN
  IF OLD.kid = '{}' THEN RAISE EXCEPTION 'this row stays'; END IF;
  RETURN OLD;
END $$)",
                  failing.kid));
  Sql("CREATE TRIGGER outside_local_switch_test_fail BEFORE DELETE ON tech_devices FOR EACH ROW "
      "EXECUTE FUNCTION outside_local_switch_test_fail()");
  // Brings the clock exactly to the stored end, which counts as due.
  now += 1h;
  notices.clear();
  int64_t audits = AuditLines(ParsedOrg(org)), gen = Gen(ParsedOrg(org));
  Status st = OutsideLocalExpire(core, ctx, ParsedOrg(org));
  // Dropped before the first ASSERT, because a failing one would leave the test with the trigger
  // still on the table.
  Sql("DROP TRIGGER outside_local_switch_test_fail ON tech_devices");
  ASSERT_FALSE(st);
  // The trigger's own text shows that the step got as far as the delete and didn't fail earlier
  // for another reason.
  EXPECT_NE(st.error().text().find("this row stays"), std::string::npos) << st.error().text();
  EXPECT_EQ(Stored("outside_local_approval"), "24h");
  EXPECT_EQ(Stored("outside_local_until"), FormatRFC3339(now));
  EXPECT_EQ(Rows("admin_devices"), "approved home-unreachable");
  EXPECT_EQ(Rows("tech_devices"), "pending home-unreachable");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  // The step sends its notice after the transaction has succeeded, so a rolled-back run sends
  // none.
  EXPECT_TRUE(notices.empty());
}

}  // namespace outsidelocalswitch_test
}  // namespace korvel::core
