/*
 * Drives outsideLocal against a real database and checks the status it returns, the admin_devices
 * row it leaves, the audit lines and the notices. The tables cover a silent home, the cases that
 * must not file, visitors and a home that answers again. Each case seeds its own outside person,
 * so rows and audit counts don't mix, while the recorded notices are shared and cleared where they
 * are counted. The last test calls readLocal and homeRevokedHere directly.
 */
#include "core/home/outsidelocal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/home/homeask.h"
#include "core/home/homestatus.h"
#include "core/home/test_home_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace outsidelocal_test {

using namespace std::chrono_literals;

class OutsideLocalTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Records each notice as org, kind and text in one string, so that a test can check the
    // receiver along with the words.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
  }
  // The org's local row for o: "status mark until-set", or "<null>".
  std::string Row(const Outside& o) {
    // The fourth word is the approver. A fresh filing reads "pending home-unreachable true -",
    // where the dash stands for no approver.
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(outside_local, '-') || ' ' || "
        "(local_until IS NOT NULL)::text || ' ' || coalesce(approved_by, '-') FROM admin_devices "
        "WHERE org_id = '{}' AND kid = '{}'",
        o.org, o.kid));
  }
  void PutLocal(const Outside& o, std::string_view status, std::string_view mark,
                std::optional<Time> until) {
    // The approver is the same made-up user for any status. A renewed filing must lose it, which
    // is how the lapsed case can tell a renewal from an untouched row.
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by, outside_local, "
        "outside_home, local_until) VALUES ('{}', '{}', '{}', '{}', 'user:usr_local', '{}', "
        "'{}', {})",
        o.org, o.kid, o.user, status, mark, o.home,
        until ? fmt::format("'{}'", TS(*until)) : "NULL"));
  }
  // Counted from the fixture's now; a negative duration gives a deadline that has already passed.
  Time In(Duration d) { return now + std::chrono::duration_cast<Time::duration>(d); }
  std::vector<std::string> notices;
};

// The home gave no verified answer: a local row stands in, or a new request
// is filed while the org allows local approval.
TEST_F(OutsideLocalTest, WhileTheHomeIsSilent) {
  // want is the status returned and row the text of Row afterwards. They can differ: a suspended
  // approval answers "none" while its row still says "approved".
  struct Case {
    std::string name;
    std::string lifetime;      // outside_local_approval; empty: off
    std::string status, mark;  // the local row; empty: none
    Duration until;            // from now; zero: no end
    const Error* err;
    std::string want, row;
    bool filed;
  } cases[] = {
      {"off: nothing filed", "", "", "", 0h, &kErrNoHomeAnswer, "none", "<null>", false},
      {"on: filed", R"("24h")", "", "", 0h, &kErrNoHomeAnswer, "pending",
       "pending home-unreachable true -", true},
      {"unaskable home", R"("24h")", "", "", 0h, &kErrHomeUnaskable, "pending",
       "pending home-unregistered true -", true},
      {"approved, standing", R"("4h")", "approved", "home-unreachable", 2h, &kErrNoHomeAnswer,
       "approved", "approved home-unreachable true user:usr_local", false},
      {"approved, switch off", "", "approved", "home-unregistered", 0h, &kErrNoHomeAnswer, "none",
       "approved home-unregistered false user:usr_local", false},
      {"client-revoked", R"("4h")", "revoked", "home-unreachable", 2h, &kErrNoHomeAnswer, "revoked",
       "revoked home-unreachable true user:usr_local", false},
      {"home-revoked, switch off", "", "revoked", "home-revoked", 0h, &kErrNoHomeAnswer, "revoked",
       "revoked home-revoked false user:usr_local", false},
      {"lapsed: filed again", R"("4h")", "approved", "home-unreachable", -1us, &kErrNoHomeAnswer,
       "pending", "pending home-unreachable true -", true},
  };
  // The given status is "none" throughout, so a "none" result alone doesn't show which path was
  // taken. The row, audit and notice checks below settle that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    if (!c.lifetime.empty()) Setting(o.org, "outside_local_approval", c.lifetime);
    if (!c.status.empty())
      PutLocal(o, c.status, c.mark, c.until == 0h ? std::nullopt : std::optional(In(c.until)));
    notices.clear();
    // Seeding may write audit lines of its own, so only the difference from here on is compared.
    int64_t audits = AuditLines(o.org);
    EXPECT_EQ(outsideLocal(core, ctx, "none", Time{}, AskOf(o), *c.err), c.want);
    EXPECT_EQ(Row(o), c.row);
    EXPECT_EQ(AuditLines(o.org) - audits, c.filed ? 1 : 0);
    // Fatal, because notices[0] is read below when a filing is expected.
    ASSERT_EQ(notices.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      // The person is the actor of a filing, and the reason is the mark that the row got.
      EXPECT_EQ(
          LastAudit(o.org, "verb || ' ' || actor || ' ' || (detail->>'reason')"),
          fmt::format("admin-device.outside.local-filed user:{} {}", o.user,
                      c.err == &kErrHomeUnaskable ? "home-unregistered" : "home-unreachable"));
      EXPECT_EQ(notices[0],
                fmt::format("{} outside-device-local couldn't reach the home org {} of person {}: "
                            "their admin device {} is waiting for approval in this org by one of "
                            "its own Owners or Admins (the home can't confirm the device hasn't "
                            "been revoked there; korvel admin-device approve {})",
                            o.org, o.home, o.user, o.kid, o.kid));
    }
  }
}

// What never files: another person's ordinary row for the key, a request
// addressed to another org, a visitor, and errors other than a missing answer.
TEST_F(OutsideLocalTest, NothingFiled) {
  struct Case {
    std::string name;
    // Prepares the case and returns the context to ask with. It takes the Outside by reference
    // because the visitor case changes its home.
    std::function<Context(Outside&)> setup;
    Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another row of the key",
       [this](Outside& o) {
         // The same key under another user, without a local mark. readLocal skips this row, and
         // the second lookup then finds it and stops the filing.
         AdminDevice(o.org, o.kid, SeedUser(o.org), "approved");
         return ctx;
       },
       kErrNoHomeAnswer, "none"},
      {"request for another org",
       [this](Outside& o) { return WithDeviceProof(ctx, ProofFor(SeedOrg())); }, kErrNoHomeAnswer,
       "none"},
      {"no signed answers here", [this](Outside&) { return ctx; }, kErrSignedHomeUnavailable,
       "none"},
      {"another failure", [this](Outside&) { return ctx; }, NewError("home: timed out"), "none"},
      {"visitor",
       [this](Outside& o) {
         // An org that isn't on this instance, which makes the person a visitor here.
         o.home = "org_elsewhere1";
         return ctx;
       },
       kErrNoHomeAnswer, "none"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    // Local approval is on in every case, so what stops the filing is the case's own condition and
    // not the switch.
    Setting(o.org, "outside_local_approval", R"("24h")");
    // Must run before AskOf, which has to see the home that the visitor case sets.
    Context rc = c.setup(o);
    EXPECT_EQ(outsideLocal(core, rc, "none", Time{}, AskOf(o), c.err), c.want);
    // Counts only rows with a local mark, so the ordinary row of the first case doesn't disturb
    // the zero.
    EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE org_id = '{}' AND outside_local IS NOT "
                                "NULL",
                                o.org)),
              0);
  }
  // A request naming this org by its handle files.
  Outside o = SeedOutside();
  Setting(o.org, "outside_local_approval", R"("24h")");
  // The request names the org by handle while the question holds its id. It files only if the
  // handle is resolved before the two are compared.
  Context rc = WithDeviceProof(ctx, ProofFor(HandleOf(o.org)));
  EXPECT_EQ(outsideLocal(core, rc, "none", Time{}, AskOf(o), kErrNoHomeAnswer), "pending");
}

// A visitor's approved local row never counts; a revoked one still blocks.
TEST_F(OutsideLocalTest, VisitorRows) {
  // Approval and revocation are treated unequally on purpose: a visitor gains nothing from a local
  // row but can still be blocked by one.
  for (auto [status, want] : {std::pair{"approved", "none"}, {"revoked", "revoked"}}) {
    Outside o = SeedOutside();
    o.home = "org_elsewhere2";
    // With the switch on and two hours left on the row, the approved case can answer "none" only
    // because the person is a visitor.
    Setting(o.org, "outside_local_approval", R"("24h")");
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home, "
        "local_until) VALUES ('{}', '{}', '{}', '{}', 'home-unreachable', '{}', '{}')",
        o.org, o.kid, o.user, status, o.home, TS(In(2h))));
    EXPECT_EQ(outsideLocal(core, ctx, "none", Time{}, AskOf(o), kErrNoHomeAnswer), want) << status;
  }
}

// The home answers again: an approval (newer than the row) retires the local
// row, anything else revokes it for good; this org's own revoke stays.
TEST_F(OutsideLocalTest, WhenTheHomeAnswers) {
  // verb is the ending of the expected audit verb. An empty one means the row, the audit and the
  // notices must all stay as they were.
  struct Case {
    std::string name, status, mark, answer;
    // Zero stands for an answer without a time, which skips the comparison with the row's last
    // change. That is why the untimed approval retires its row.
    Duration answered;  // after the row's last change; negative: before; zero: no time
    std::string row, verb;
  } cases[] = {
      {"approved retires", "approved", "home-unreachable", "approved", 1s, "<null>", "retired"},
      {"untimed approval retires", "pending", "home-unregistered", "approved", 0s, "<null>",
       "retired"},
      {"pending retires", "pending", "home-unreachable", "pending", 1s, "<null>", "retired"},
      {"older approval changes nothing", "approved", "home-unreachable", "approved", -1s,
       "approved home-unreachable true user:usr_local", ""},
      {"home-revoked lifted by approval", "revoked", "home-revoked", "approved", 1s, "<null>",
       "retired"},
      {"pending doesn't lift home-revoked", "revoked", "home-revoked", "pending", 1s,
       "revoked home-revoked true user:usr_local", ""},
      {"revoked answer", "approved", "home-unreachable", "revoked", 1s,
       "revoked home-revoked true user:usr_local", "revoked"},
      {"none revokes too", "pending", "home-unreachable", "none", 1s,
       "revoked home-revoked true user:usr_local", "revoked"},
      {"own revoke stays", "revoked", "home-unreachable", "approved", 1s,
       "revoked home-unreachable true user:usr_local", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    // The deadline lies two hours ahead in each case, so none of these rows has lapsed when the
    // home answers.
    PutLocal(o, c.status, c.mark, In(2h));
    // Read back from the row with microseconds, so that one second either side is measured from
    // the very value the code compares with.
    Time changed = *ParseRFC3339(Value(fmt::format(
        "SELECT to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM "
        "admin_devices WHERE org_id = '{}' AND kid = '{}'",
        o.org, o.kid)));
    Time answered = c.answered == 0s
                        ? Time{}
                        : changed + std::chrono::duration_cast<Time::duration>(c.answered);
    notices.clear();
    int64_t audits = AuditLines(o.org);
    // The home's own answer comes back unchanged in each case, even where this org's revoke keeps
    // the row as it is.
    EXPECT_EQ(outsideLocal(core, ctx, c.answer, answered, AskOf(o), std::nullopt), c.answer);
    EXPECT_EQ(Row(o), c.row);
    EXPECT_EQ(AuditLines(o.org) - audits, c.verb.empty() ? 0 : 1);
    EXPECT_EQ(notices.size(), c.verb.empty() ? 0u : 1u);
    // Without a change there is no audit line or notice to look at.
    if (c.verb.empty()) continue;
    // The keys come in jsonb's order, shorter names first, and not in the order of the struct,
    // which ends with "was".
    EXPECT_EQ(LastAudit(o.org, "verb || ' ' || actor || ' ' || detail::text"),
              fmt::format("admin-device.outside.local-{} system:home-approval {{\"was\": \"{}\", "
                          "\"home_org\": \"{}\", \"home_status\": \"{}\"}}",
                          c.verb, c.mark, o.home, c.answer));
    // Only a retirement has the first wording. The other tells the org that the revocation is the
    // home's to lift, and quotes the answer, which may be "none".
    std::string want =
        c.verb == "retired"
            ? fmt::format(
                  "the home org {} answers for admin device {} of person {} again: this "
                  "org's local approval is retired",
                  o.home, o.kid, o.user)
            : fmt::format(
                  "the home org {} says {} for admin device {} of person {}: this org's "
                  "local approval is revoked, and only the home org can lift it",
                  o.home, c.answer, o.kid, o.user);
    EXPECT_EQ(notices[0], fmt::format("{} outside-device-local {}", o.org, want));
  }
}

TEST_F(OutsideLocalTest, ReadLocalAndHomeRevokedHere) {
  Outside o = SeedOutside();
  // The device has no row yet, which counts as not revoked.
  EXPECT_FALSE(homeRevokedHere(core, ctx, o.org, o.kid, o.user));
  PutLocal(o, "revoked", "home-revoked", std::nullopt);
  EXPECT_TRUE(homeRevokedHere(core, ctx, o.org, o.kid, o.user));
  // The row exists for this key but belongs to someone else, so the home's revocation isn't
  // reported for this person.
  EXPECT_FALSE(homeRevokedHere(core, ctx, o.org, o.kid, "usr_someone_else"));
  // An ordinary row carries no local approval.
  Outside p = SeedOutside();
  AdminDevice(p.org, p.kid, p.user, "approved");
  // readLocal needs a transaction of the org. The check inside is an EXPECT because a fatal one
  // returns without a value, which this lambda can't do.
  ASSERT_TRUE(core.DB->InOrg(ctx, p.org, [&](store::Tx& tx) -> Status {
    std::optional<LocalRow> r = KORVEL_TRY(readLocal(ctx, tx, p.org, p.kid, p.user, "admin"));
    EXPECT_FALSE(r);
    return Ok();
  }));
}

}  // namespace outsidelocal_test
}  // namespace korvel::core
