/*
 * Runs the local approval code against a real store and checks what it leaves behind: the returned
 * status, the device row as one line of text, the audit lines and the recorded notices. Each
 * table-driven case seeds an outside person and device of its own, sets the org's switch, plants a
 * local row where one is needed, then calls outsideLocal or one of the approval verbs. Rows are
 * planted and read with plain SQL, so the checks don't lean on the code they test. The notice list
 * is shared by the cases of a test, which is why it is cleared before a call whose notices are
 * counted.
 */
#include "core/identity/outsidelocal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/test_ids.h"
#include "core/identity/homeask.h"
#include "core/identity/homestatus.h"
#include "core/identity/test_home_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {
namespace outsidelocal_test {

using namespace std::chrono_literals;

// Helpers come in admin and tech pairs because the two kinds live in different tables. The row
// readers fold a row into one string so that a single comparison covers status, mark, end and
// approver together.
class OutsideLocalTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // again here before anything that needs the fixture's state is used.
    if (IsSkipped() || HasFatalFailure()) return;
    RecordNotices();
  }
  // The org's local row for o: "status mark until-set", or "<null>".
  std::string Row(const Outside& o) {
    // In SQL, joining text with NULL gives NULL, so an unset mark or approver is turned into "-"
    // first; without that, a freshly filed row would read like a missing one. A filed row gives
    // "pending home-unreachable true -".
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(outside_local, '-') || ' ' || "
        "(local_until IS NOT NULL)::text || ' ' || coalesce(approved_by, '-') FROM admin_devices "
        "WHERE org_id = '{}' AND kid = '{}'",
        o.org, o.kid));
  }
  // Rows of every status get the approver usr_local, pending ones too. That makes clearing
  // visible: when a lapsed approval is filed again, the approver must turn from "user:usr_local"
  // into "-".
  void PutLocal(const Outside& o, std::string_view status, std::string_view mark,
                std::optional<Time> until) {
    // The end is quoted here and not in the SQL template, because NULL has to reach the database
    // as a bare word. No updated_at is given, so a test that needs the row's change time must read
    // it back.
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, approved_by, outside_local, "
        "outside_home, local_until) VALUES ('{}', '{}', '{}', '{}', 'user:usr_local', '{}', "
        "'{}', {})",
        o.org, o.kid, o.user, status, mark, o.home,
        until ? fmt::format("'{}'", TS(*until)) : "NULL"));
  }
  // Unlike the admin helper this sets no approver, so a tech row reads "-" there until an approval
  // fills it in.
  void PutLocalTech(const Outside& o, std::string_view status, std::string_view mark,
                    std::optional<Time> until) {
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, outside_local, outside_home, "
        "local_until) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', {})",
        o.org, o.kid, o.user, status, mark, o.home,
        until ? fmt::format("'{}'", TS(*until)) : "NULL"));
  }
  // The person's tech row for o, as Row gives the admin one.
  std::string TechRow(const Outside& o) {
    return Value(fmt::format(
        "SELECT status || ' ' || coalesce(outside_local, '-') || ' ' || "
        "(local_until IS NOT NULL)::text || ' ' || coalesce(approved_by, '-') FROM tech_devices "
        "WHERE org_id = '{}' AND kid = '{}' AND user_id = '{}'",
        o.org, o.kid, o.user));
  }
  // A waiting "tech-device" approval of o's key and person; its id.
  std::string WaitingTechApproval(const Outside& o) {
    // The doubled braces in the SQL are fmt's escape for the literal braces of the JSON subject.
    // The state column is left to its default, and the kid and user in the subject are what tie
    // the approval to the device.
    std::string id = NewID("apr");
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at) VALUES ('{}', "
        "'{}', 'tech-device', '{{\"kid\": \"{}\", \"user\": \"{}\"}}', 'user:{}', '{}')",
        id, o.org, o.kid, o.user, o.user, TS(In(std::chrono::hours(1)))));
    return id;
  }
  // An undecided approval reads "-" after its state, a denied one names who decided, as in "denied
  // system:home-approval".
  std::string ApprovalState(const std::string& org, const std::string& id) {
    return Value(fmt::format(
        "SELECT state || ' ' || coalesce(decided_by, '-') FROM approvals WHERE org_id = '{}' AND "
        "id = '{}'",
        org, id));
  }
  // The local approval verb for o's device by actor, in its own transaction.
  Status ApproveLocally(const Outside& o, bool admin, const std::string& actor) {
    // A refusal inside the lambda leaves it through KORVEL_TRY and comes back as the result of
    // InOrg, so callers see the verb's own error text.
    return core.DB->InOrg(ctx, o.org, [&](store::Tx& tx) -> Status {
      if (admin) {
        // Only the id and the home org are filled in; the other fields of the person keep their
        // defaults.
        store::db::User person{.id = o.user, .home_org = o.home};
        LocalDecision d =
            KORVEL_TRY(setLocalAdminDevice(core, ctx, tx, ParsedOrg(o.org), ParsedKey(o.kid),
                                           person, AdminDeviceStatus::kApproved, actor));
        EXPECT_TRUE(d.handled);
        return Ok();
      }
      // The tech verb takes the row itself, so it is read in the same transaction that then
      // changes it.
      store::db::TechDevice row = KORVEL_TRY(store::db::GetTechDevice(
          ctx, tx,
          {.org_id = ParsedOrg(o.org), .kid = ParsedKey(o.kid), .user_id = ParsedPerson(o.user)}));
      std::string home = KORVEL_TRY(approveLocalTech(core, ctx, tx, ParsedOrg(o.org), actor, row));
      EXPECT_EQ(home, o.home);
      return Ok();
    });
  }
  // Counts from the fixture's now and not from the wall clock, so tests can compare stored ends
  // for exact equality. The cast is needed because a Duration may have another tick than Time.
  Time In(Duration d) { return now + std::chrono::duration_cast<Time::duration>(d); }
};

// The home gave no verified answer: a local row stands in, or a new request
// is filed while the org allows local approval.
TEST_F(OutsideLocalTest, WhileTheHomeIsSilent) {
  // The error is held by pointer so that the loop can tell the two errors apart by address when it
  // works out the expected audit reason.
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
  // Two rows to keep in mind: "approved, switch off" answers "none" yet leaves the approved row
  // untouched, so the switch decides what counts and not what is stored. "home-revoked, switch
  // off" still answers "revoked", so turning the switch off doesn't lift a block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    if (!c.lifetime.empty()) Setting(ParsedOrg(o.org), "outside_local_approval", c.lifetime);
    // Zero becomes no end at all, while -1us becomes an end one microsecond before now. The latter
    // is the smallest lapse at that tick, and it is enough for the approval to stop counting and
    // be filed anew as pending.
    if (!c.status.empty())
      PutLocal(o, c.status, c.mark, c.until == 0h ? std::nullopt : std::optional(In(c.until)));
    notices.clear();
    // Only the difference is checked, so audit lines written while seeding don't matter.
    int64_t audits = AuditLines(ParsedOrg(o.org));
    // Status kNone, no answer time and an error together stand for a home question that got no
    // answer.
    EXPECT_EQ(outsideLocal(core, ctx, HomeStatus::kNone, Time{}, AskOf(o), *c.err), c.want);
    EXPECT_EQ(Row(o), c.row);
    EXPECT_EQ(AuditLines(ParsedOrg(o.org)) - audits, c.filed ? 1 : 0);
    // Fatal on purpose: notices[0] is read below when a filing is expected.
    ASSERT_EQ(notices.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      EXPECT_EQ(
          LastAudit(ParsedOrg(o.org),
                    "verb || ' ' || actor || ' ' || subject || ' ' || (detail->>'reason')"),
          fmt::format("admin-device.outside.local-filed user:{} {} {}", o.user, o.kid,
                      c.err == &kErrHomeUnaskable ? "home-unregistered" : "home-unreachable"));
      // The recorded notice starts with the org and the notice kind. The key appears twice, once
      // to name the device and once as the argument of the approve command.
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
  // The setup gets the Outside by reference and returns the context to call with, so a case can
  // change the person's home, the stored rows or the request's proof.
  struct Case {
    std::string name;
    std::function<Context(Outside&)> setup;
    Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another row of the key",
       [this](Outside& o) {
         // The key is the same but the person is a newly seeded one of this org, so the row is
         // found by key and belongs to somebody else.
         AdminDevice(ParsedOrg(o.org), ParsedKey(o.kid), SeedUser(ParsedHome(o.org)), "approved");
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
         // This test seeds no org under this id. It has to be set before AskOf builds the question
         // from o.
         o.home = "org_elsewhere1";
         return ctx;
       },
       kErrNoHomeAnswer, "none"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    // The switch is on in every case, so "none" can't come from local approval being off.
    Setting(ParsedOrg(o.org), "outside_local_approval", R"("24h")");
    Context rc = c.setup(o);
    EXPECT_EQ(outsideLocal(core, rc, HomeStatus::kNone, Time{}, AskOf(o), c.err), c.want);
    // Counts marked rows only, because the first case leaves an ordinary unmarked row for the same
    // key.
    EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE org_id = '{}' AND outside_local IS NOT "
                                "NULL",
                                o.org)),
              0);
  }
  // A request naming this org by its handle files.
  Outside o = SeedOutside();
  // The counterpart to the refusals above: with the same switch and error, a proof made for this
  // org's handle is accepted, so what stopped the other proof was the org it named.
  Setting(ParsedOrg(o.org), "outside_local_approval", R"("24h")");
  Context rc = WithDeviceProof(ctx, ProofFor(HandleOf(ParsedOrg(o.org))));
  EXPECT_EQ(outsideLocal(core, rc, HomeStatus::kNone, Time{}, AskOf(o), kErrNoHomeAnswer),
            "pending");
}

// A visitor's approved local row never counts; a revoked one still blocks.
TEST_F(OutsideLocalTest, VisitorRows) {
  for (auto [status, want] : {std::pair{"approved", "none"}, {"revoked", "revoked"}}) {
    Outside o = SeedOutside();
    // Changed before the insert, so that the row's outside_home and the question built by AskOf
    // name the same home.
    o.home = "org_elsewhere2";
    Setting(ParsedOrg(o.org), "outside_local_approval", R"("24h")");
    // The switch is on and the row has two hours left, so neither can explain why the approved row
    // yields "none".
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home, "
        "local_until) VALUES ('{}', '{}', '{}', '{}', 'home-unreachable', '{}', '{}')",
        o.org, o.kid, o.user, status, o.home, TS(In(2h))));
    EXPECT_EQ(outsideLocal(core, ctx, HomeStatus::kNone, Time{}, AskOf(o), kErrNoHomeAnswer), want)
        << status;
  }
}

// The home answers again: an approval (newer than the row) retires the local
// row, anything else revokes it for good; this org's own revoke stays.
TEST_F(OutsideLocalTest, WhenTheHomeAnswers) {
  // The answer time is relative to the row's updated_at, since that is what decides whether an
  // approval is newer than the local row.
  struct Case {
    std::string name, status, mark, answer;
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
    PutLocal(o, c.status, c.mark, In(2h));
    // The change time is read back to the microsecond. With it, "older approval" is answered
    // exactly one second before the row changed, and "approved retires" one second after.
    Time changed = *ParseRFC3339(Value(fmt::format(
        "SELECT to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM "
        "admin_devices WHERE org_id = '{}' AND kid = '{}'",
        o.org, o.kid)));
    // Zero means an answer without a time, not one given at the moment of the change. The untimed
    // approval case shows that such an answer still retires the row.
    Time answered = c.answered == 0s
                        ? Time{}
                        : changed + std::chrono::duration_cast<Time::duration>(c.answered);
    notices.clear();
    int64_t audits = AuditLines(ParsedOrg(o.org));
    // The home's answer is returned in every case, whatever becomes of the row: the older approval
    // returns "approved" though it changes nothing here.
    EXPECT_EQ(outsideLocal(core, ctx, ParseEnum<HomeStatus>(c.answer).value(), answered, AskOf(o),
                           std::nullopt),
              c.answer);
    EXPECT_EQ(Row(o), c.row);
    // A change leaves exactly one audit line and one notice; an answer that changes nothing leaves
    // neither, so asking the home repeatedly stays quiet.
    EXPECT_EQ(AuditLines(ParsedOrg(o.org)) - audits, c.verb.empty() ? 0 : 1);
    EXPECT_EQ(notices.size(), c.verb.empty() ? 0u : 1u);
    if (c.verb.empty()) continue;
    // "was" holds the mark from before the change. For "home-revoked lifted by approval" it is
    // "home-revoked", although the row itself is gone by then.
    EXPECT_EQ(LastAudit(ParsedOrg(o.org), "verb || ' ' || actor || ' ' || detail::text"),
              fmt::format("admin-device.outside.local-{} system:home-approval {{\"was\": \"{}\", "
                          "\"home_org\": \"{}\", \"home_status\": \"{}\"}}",
                          c.verb, c.mark, o.home, c.answer));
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

// The lookup is bound to the person as well as the key: once the row is planted, the same key with
// another user id gives false again.
TEST_F(OutsideLocalTest, ReadLocalAndHomeRevokedHere) {
  Outside o = SeedOutside();
  const OrgID org = ParsedOrg(o.org);
  const KeyID kid = ParsedKey(o.kid);
  EXPECT_FALSE(homeRevokedHere(core, ctx, org, kid, ParsedPerson(o.user)));
  // Planted without an end, which shows that the home's revocation counts with no local_until set.
  PutLocal(o, "revoked", "home-revoked", std::nullopt);
  EXPECT_TRUE(homeRevokedHere(core, ctx, org, kid, ParsedPerson(o.user)));
  EXPECT_FALSE(homeRevokedHere(core, ctx, org, kid, ParsedPerson(NewID("usr"))));
  // An ordinary row carries no local approval.
  Outside p = SeedOutside();
  AdminDevice(ParsedOrg(p.org), ParsedKey(p.kid), ParsedPerson(p.user), "approved");
  ASSERT_TRUE(core.DB->InOrg(ctx, p.org, [&](store::Tx& tx) -> Status {
    // An ordinary row must come back as an empty optional and not as an error; an error would
    // leave the lambda and fail the surrounding assertion.
    std::optional<LocalRow> r = KORVEL_TRY(readLocal(ctx, tx, ParsedOrg(p.org), ParsedKey(p.kid),
                                                     ParsedPerson(p.user), HomeAskKind::kAdmin));
    EXPECT_FALSE(r);
    return Ok();
  }));
}

// A tech device is filed with a "tech-device" approval of its own: the
// key's and person's waiting ones are denied first; a second filing finds
// the row and writes nothing; the home's answer closes the approval again.
TEST_F(OutsideLocalTest, TechFilingOpensItsApproval) {
  for (std::string answer : {"approved", "revoked"}) {
    SCOPED_TRACE(answer);
    Outside o = SeedOutside();
    HomeAsk ask = AskOf(o);
    // The kind sends the question to tech_devices and makes filing open an approval, which admin
    // devices don't get.
    ask.Kind = HomeAskKind::kTech;
    Setting(ParsedOrg(o.org), "outside_local_approval", R"("24h")");
    // Planted before filing, so that its denial can be seen and the new approval is the only one
    // left pending when it is looked up by state.
    std::string stale = WaitingTechApproval(o);
    notices.clear();
    EXPECT_EQ(outsideLocal(core, ctx, HomeStatus::kNone, Time{}, ask, kErrNoHomeAnswer), "pending");
    EXPECT_EQ(TechRow(o), "pending home-unreachable true -");
    EXPECT_EQ(ApprovalState(o.org, stale), "denied system:home-approval");
    std::string id = Value(
        fmt::format("SELECT id FROM approvals WHERE org_id = '{}' AND state = 'pending' AND kind = "
                    "'tech-device'",
                    o.org));
    // The request expires at now plus the switch's lifetime, here 24 hours. The subject also
    // carries the home org and the outside_local flag, which the planted approval lacks.
    EXPECT_EQ(Value(fmt::format("SELECT subject::text || ' ' || requested_by || ' ' || "
                                "(expires_at = '{}') FROM approvals WHERE id = '{}'",
                                TS(now + 24h), id)),
              fmt::format(R"({{"kid": "{}", "user": "{}", "home_org": "{}", "outside_local": )"
                          R"(true}} user:{} true)",
                          o.kid, o.user, o.home, o.user));
    ASSERT_EQ(notices.size(), 1u);
    // For a tech device the command names the approval's id; the admin notice names the key
    // instead.
    EXPECT_EQ(notices[0],
              fmt::format("{} outside-device-local couldn't reach the home org {} of person {}: "
                          "their tech device {} is waiting for approval in this org by one of its "
                          "own Owners or Admins (the home can't confirm the device hasn't been "
                          "revoked there; korvel tech approve {})",
                          o.org, o.home, o.user, o.kid, id));
    EXPECT_EQ(LastAudit(ParsedOrg(o.org), "verb || ' ' || actor"),
              "tech.device.outside.local-filed user:" + o.user);

    // Filed once: the second silence reads the waiting row.
    EXPECT_EQ(outsideLocal(core, ctx, HomeStatus::kNone, Time{}, ask, kErrNoHomeAnswer), "pending");
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(Count(fmt::format("FROM approvals WHERE org_id = '{}' AND state = 'pending'", o.org)),
              1);

    // The answer carries no time and is taken as it is, so approval deletes the row and revocation
    // marks it.
    EXPECT_EQ(
        outsideLocal(core, ctx, ParseEnum<HomeStatus>(answer).value(), Time{}, ask, std::nullopt),
        answer);
    // The revoked row keeps its end from the filing, hence "true", and has no approver because
    // nobody approved it in between.
    EXPECT_EQ(TechRow(o), answer == "approved" ? "<null>" : "revoked home-revoked true -");
    // The approval is closed either way, even when the home approves: the request for a local
    // decision no longer has a row to act on.
    EXPECT_EQ(ApprovalState(o.org, id), "denied system:home-approval");
    EXPECT_EQ(notices.size(), 2u);
  }
}

// The local approval verbs: who may approve, in order, and what approval
// gives each kind of row. Tech rows are approved only from "pending".
TEST_F(OutsideLocalTest, LocalApproval) {
  struct Case {
    std::string name;
    std::string kind;          // "admin" or "tech"
    std::string status, mark;  // the local row
    std::string lifetime;      // outside_local_approval; empty: off
    std::string actor;         // "own", "here" (an Admin of this org), "away", or as given
    std::string err;           // the refusal; empty: approved
    std::string until;         // "none" or the lifetime it gets
  };
  const std::string off =
      "this org doesn't allow local approval of outside people's devices (outside_local_approval "
      "is off)";
  // The home's id is known only once a case is seeded, so the placeholder is replaced in the loop.
  const std::string home_revoked =
      "the home org {home} revoked this device while this org's local approval stood: only the "
      "home org can lift it";
  // "home-revoked first" pins the order of the checks: the operator would be refused anyway, but
  // the answer must be the home's revocation. "client-revoked comes back" and "tech client-revoked
  // stays" show the one difference in starting status between the two kinds.
  const Case cases[] = {
      {"pending, unreachable", "admin", "pending", "home-unreachable", R"("72h")", "here", "",
       "72h"},
      {"unregistered stands", "admin", "pending", "home-unregistered", R"("4h")", "here", "",
       "none"},
      {"client-revoked comes back", "admin", "revoked", "home-unreachable", R"("4h")", "here", "",
       "4h"},
      {"already approved", "admin", "approved", "home-unreachable", R"("4h")", "here",
       "this device has no local request waiting here", ""},
      {"home-revoked first", "admin", "revoked", "home-revoked", R"("4h")", "operator",
       home_revoked, ""},
      {"the operator", "admin", "pending", "home-unreachable", R"("4h")", "operator",
       "a local approval is given by one of this org's own Owners or Admins, signed in", ""},
      {"their own", "admin", "pending", "home-unreachable", R"("4h")", "own",
       "a person can't approve their own device here while their home org can't answer", ""},
      {"an Admin from elsewhere", "admin", "pending", "home-unreachable", R"("4h")", "away",
       "only an Owner or Admin whose own home org is this org may approve a device while its "
       "person's home org can't answer",
       ""},
      {"an approver with no account", "admin", "pending", "home-unreachable", R"("4h")",
       "user:usr_nope",
       "only an Owner or Admin whose own home org is this org may approve a device while its "
       "person's home org can't answer",
       ""},
      {"switch off", "admin", "pending", "home-unreachable", "", "here", off, ""},
      {"tech pending", "tech", "pending", "home-unreachable", R"("12h")", "here", "", "12h"},
      {"tech unregistered", "tech", "pending", "home-unregistered", R"("12h")", "here", "", "none"},
      {"tech client-revoked stays", "tech", "revoked", "home-unreachable", R"("12h")", "here",
       "this tech device has no local request waiting here", ""},
      {"tech home-revoked", "tech", "revoked", "home-revoked", R"("12h")", "here", home_revoked,
       ""},
      {"tech switch off", "tech", "pending", "home-unreachable", "", "here", off, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    if (!c.lifetime.empty()) Setting(ParsedOrg(o.org), "outside_local_approval", c.lifetime);
    // "here" is a new user whose home is o's org and "away" one whose home is a newly seeded org.
    // Other values pass through unchanged, such as "operator" or the id of a user who doesn't
    // exist.
    std::string actor = c.actor == "own"    ? "user:" + o.user
                        : c.actor == "here" ? "user:" + SeedUser(ParsedHome(o.org)).Text()
                        : c.actor == "away" ? "user:" + SeedUser(SeedOrg()).Text()
                                            : c.actor;
    bool admin = c.kind == "admin";
    // The planted end is one hour off, unlike every expected lifetime. A "72h" approval must
    // therefore move it, and an unregistered home must clear it to NULL.
    if (admin)
      PutLocal(o, c.status, c.mark, In(1h));
    else
      PutLocalTech(o, c.status, c.mark, In(1h));
    int64_t audits = AuditLines(ParsedOrg(o.org));
    Status st = ApproveLocally(o, admin, actor);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      std::string want = c.err;
      if (auto at = want.find("{home}"); at != std::string::npos) want.replace(at, 6, o.home);
      EXPECT_EQ(st.error().text(), "refused by policy: " + want);
      // A refusal must leave no audit line behind.
      EXPECT_EQ(AuditLines(ParsedOrg(o.org)), audits);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    std::string table = admin ? "admin_devices" : "tech_devices";
    // The comparison runs in the database and yields true or false. If an end is expected but the
    // column is NULL, the whole joined text becomes NULL and the check fails too.
    std::string until_sql =
        c.until == "none" ? "local_until IS NULL"
                          : fmt::format("local_until = '{}'", TS(In(*ParseDuration(c.until))));
    EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || approved_by || ' ' || ({}) FROM {} WHERE "
                                "org_id = '{}' AND kid = '{}'",
                                until_sql, table, o.org, o.kid)),
              fmt::format("approved {} true", actor));
    // The audit detail keeps the reason the row was filed under, and its "until" is a quoted time
    // or a bare null, matching the stored end.
    EXPECT_EQ(
        LastAudit(ParsedOrg(o.org), "verb || ' ' || actor || ' ' || detail::text"),
        fmt::format("{}.outside.local-approved {} {{\"user\": \"{}\", \"until\": {}, "
                    "\"reason\": \"{}\", \"home_org\": \"{}\"}}",
                    admin ? "admin-device" : "tech.device", actor, o.user,
                    c.until == "none" ? "null" : "\"" + TS(In(*ParseDuration(c.until))) + "\"",
                    c.mark, o.home));
    // A second approval finds nothing waiting.
    Status again = ApproveLocally(o, admin, actor);
    // The switch is still on and the actor is the same, so the refusal can only come from the
    // row's status, which is now approved.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              admin ? "refused by policy: this device has no local request waiting here"
                    : "refused by policy: this tech device has no local request waiting here");
  }
}

}  // namespace outsidelocal_test
}  // namespace korvel::core
