#include "adminapi/verbs_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "adminapi/test_adminapi_fixture.h"
#include "adminapi/test_remote_fixture.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/ports/jobs.h"
#include "core/ports/releases.h"
#include "core/ports/testing/jobs.h"
#include "core/ports/testing/releases.h"

namespace korvel::adminapi::testing {
namespace verbs_release_test {

using adminclient::Args;
using adminclient::Response;

// The log lines written while it lives.
class LogCapture {
 public:
  // The sink is handed this object's address, so a capture must stay where it was built. Use one
  // at a time: whichever is destroyed first clears the sink.
  LogCapture() { SetLogSink(&LogCapture::sink, this); }
  // Takes the sink away before the members go, so later log lines aren't written into a destroyed
  // object.
  ~LogCapture() { SetLogSink(nullptr, nullptr); }
  // Gives copies of the lines that contain the text anywhere in them, in the order they were
  // logged.
  std::vector<std::string> Lines(std::string_view containing) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const std::string& s : lines_)
      if (s.find(containing) != std::string::npos) out.push_back(s);
    return out;
  }

 private:
  // The sink is a plain function with a void pointer, so it has to be static and find its object
  // through arg.
  static void sink(void* arg, std::string_view line) {
    auto* self = static_cast<LogCapture*>(arg);
    std::lock_guard l(self->mu_);
    // The view is copied into a string, as it need not outlive the call.
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ReleaseVerbsTest : public AdminFixture {
 protected:
  // The noun is fixed to "release" and no step-up proof is added, so the writes in these tests are
  // made as the operator.
  Response Run(const Principal& p, std::string_view verb, Args args, bool dry = false) {
    return Do(api.server(), ctx, p, "release", verb, {.args = std::move(args), .dry_run = dry});
  }
  std::vector<std::string> Notices() {
    std::lock_guard l(api.mu);
    return api.notices;
  }
  void ClearNotices() {
    std::lock_guard l(api.mu);
    api.notices.clear();
  }
  // The release placement's reads, as a test gives them: the org is no
  // canary, there is no ladder, and the rings are offered what offers holds.
  void Placement() {
    core::ports::testing::FakeReleases(core).IsCanary = [](const Context&, store::Tx&, const OrgID&,
                                                           const std::optional<KeyID>&) {
      return Result<bool>(false);
    };
    core::ports::testing::FakeReleases(core).CurrentLadder = [this](const Context&, store::Tx&) {
      // Copies the member at the time of the call, so a ladder assigned after Placement is still
      // the one seen.
      return Result<std::optional<core::ReleaseLadder>>(ladder);
    };
    core::ports::testing::FakeReleases(core).ResolveRing =
        [this](const Context&, store::Tx&, std::string_view, std::string_view ring, bool, Time) {
          std::map<std::string, core::ReleaseOffer> out;
          // A ring with no entry gives an empty map, which stands for a ring that is offered
          // nothing.
          if (auto it = offers.find(std::string(ring)); it != offers.end())
            out[it->second.component] = it->second;
          return Result<std::map<std::string, core::ReleaseOffer>>(out);
        };
  }
  // expires goes into the statement unquoted, as an SQL expression such as now() + interval '1
  // day', so the database's own clock decides whether the override is live. The component is
  // always agent.
  void Override(const std::string& org, std::string_view ring, std::string_view version,
                std::string_view expires) {
    Sql(fmt::format(
        "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
        "signing_level, expires_at) VALUES ('{}', 'agent', '{}', '{}', 'https://m', 'release', {})",
        org, ring, version, expires));
  }
  std::optional<core::ReleaseLadder> ladder;
  // One offer for each ring is enough here; the hook files it under its own component.
  std::map<std::string, core::ReleaseOffer> offers;  // ring -> its one offer
};

// Checks what a version may look like and which fault is told first. A part may have nine digits
// but not ten, may not start with a zero unless it is 0, and the suffix "-korvel.4" is taken while
// "-beta" isn't. One leading "v" is dropped, so a second one is refused.
TEST(ReleaseArgsGrammar, ComponentThenVersionThenRing) {
  struct Case {
    Args args;
    bool ring;
    // An accepted case without a ring reads "agent//123456789.0.1", the empty middle showing that
    // the ring was left unset.
    std::string want;  // "component/ring/version", or the refusal
  } cases[] = {
      {{{"component", S("agent")}, {"version", S("v0.9.3")}, {"ring", S("main")}},
       true,
       "agent/main/0.9.3"},
      {{{"component", S("dadaze")}, {"version", S("1.2.3-korvel.4")}, {"ring", S("default")}},
       true,
       "dadaze/main/1.2.3-korvel.4"},
      {{{"component", S("agent")}, {"version", S("0.0.0")}, {"ring", S("late")}},
       true,
       "agent/late/0.0.0"},
      {{{"component", S("agent")}, {"version", S("123456789.0.1")}}, false, "agent//123456789.0.1"},
      {{{"component", S("agent")}, {"version", S("1234567890.0.1")}},
       false,
       R"(refused by policy: --version "1234567890.0.1": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("v0.9")}},
       false,
       R"(refused by policy: --version "v0.9": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("v1.02.3")}},
       false,
       R"(refused by policy: --version "v1.02.3": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("1.2.3-korvel.01")}},
       false,
       R"(refused by policy: --version "1.2.3-korvel.01": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("1.2.3-beta")}},
       false,
       R"(refused by policy: --version "1.2.3-beta": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("vv1.2.3")}},
       false,
       R"(refused by policy: --version "vv1.2.3": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("1.2.3.")}},
       false,
       R"(refused by policy: --version "1.2.3.": MAJOR.MINOR.PATCH)"},
      // A bad component is told before a bad version, a bad version before a bad ring.
      {{{"component", S("Agent")}, {"version", S("x")}, {"ring", S("beta")}},
       true,
       "refused by policy: --component must be agent or dadaze"},
      {{{"component", S("agent")}, {"version", S("x")}, {"ring", S("beta")}},
       true,
       R"(refused by policy: --version "x": MAJOR.MINOR.PATCH)"},
      {{{"component", S("agent")}, {"version", S("1.0.0")}, {"ring", S("beta")}},
       true,
       R"(refused by policy: --ring "beta": canary, early, main or late)"},
      {{{"component", S("agent")}, {"version", S("1.0.0")}},
       true,
       R"(refused by policy: --ring "": canary, early, main or late)"},
  };
  for (const Case& c : cases) {
    Result<ReleaseArgs> r = releaseArgs(c.args, c.ring);
    std::string got =
        r ? fmt::format("{}/{}/{}", r->component, r->ring, r->version) : r.error().text();
    // The arguments are printed on failure, since the cases have no names.
    EXPECT_EQ(got, c.want) << json::Marshal(c.args);
  }
  // The override drop reads no version.
  Result<ReleaseArgs> drop =
      releaseArgs({{"component", S("agent")}, {"ring", S("default")}}, true, false);
  ASSERT_TRUE(drop) << drop.error().text();
  // The shorter form still turns "default" into "main", and the missing version isn't refused.
  EXPECT_EQ(drop->ring, "main");
}

TEST_F(ReleaseVerbsTest, SuppressIsOneRowAndOneAuditLineEachTime) {
  Sess admin = stepup.Seed("admin");
  // Given as "default" and "v0.9.3" on purpose: the queries below look for main and 0.9.3, so they
  // also prove that the cleaned values are stored.
  const Args args{{"org", S(admin.org)},
                  {"component", S("agent")},
                  {"ring", S("default")},
                  {"version", S("v0.9.3")}};
  const std::string rows = fmt::format(
      "FROM release_suppressions WHERE org_id = '{}' AND component = 'agent' AND "
      "ring = 'main' AND version = '0.9.3'",
      admin.org);
  // The same call twice: the repeat succeeds and adds no second suppression, but it does leave its
  // own audit entry.
  for (int i = 0; i < 2; ++i) {
    Response r = Run(api.Operator(), "suppress", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result.text, R"({"ok":true})");
  }
  EXPECT_EQ(Count(rows), 1);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'release.suppress' AND "
                              "subject = 'agent/main' AND detail->>'version' = '0.9.3'",
                              admin.org)),
            2);

  Response un = Run(api.Operator(), "unsuppress", args);
  ASSERT_TRUE(un.ok) << un.error;
  EXPECT_EQ(Count(rows), 0);
  // Lifting what is no longer there is refused, unlike suppressing twice. The refusal leaves no
  // audit entry, so the count after it stays at 1.
  Response again = Run(api.Operator(), "unsuppress", args);
  EXPECT_EQ(again.code, "refused");
  EXPECT_EQ(again.error, R"(refused by policy: agent 0.9.3 isn't suppressed on ring "main")");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'release.unsuppress'",
                              admin.org)),
            1);
}

TEST_F(ReleaseVerbsTest, HaltsAreOneLiveRowAndALogLineEach) {
  // Set up before the first halt, since only lines logged while it lives are caught.
  LogCapture logs;
  // Each run of the suite halts its own version (the instance rows are shared).
  const std::string version = fmt::format("7.{}.0", Serial());
  const Args args{{"component", S("dadaze")}, {"version", S(version)}};
  // A halt counts as live while lifted_at is null; lifting fills that in and keeps the row.
  const std::string live = fmt::format(
      "FROM release_halts WHERE component = 'dadaze' AND version = '{}' AND lifted_at IS NULL",
      version);
  for (int i = 0; i < 2; ++i) {
    Response r = Run(api.Operator(), "halt", args);
    ASSERT_TRUE(r.ok) << r.error;
  }
  EXPECT_EQ(Count(live), 1);
  // Two lines for one live row: the repeated halt is logged although it adds nothing to the table.
  EXPECT_EQ(logs.Lines("release: operator:local halted dadaze " + version).size(), 2u);

  Response lift = Run(api.Operator(), "unhalt", args);
  ASSERT_TRUE(lift.ok) << lift.error;
  EXPECT_EQ(Count(live), 0);
  // At this point the version has just one row, so the query needs no further condition to find
  // who lifted it.
  EXPECT_EQ(Value(fmt::format("SELECT lifted_by FROM release_halts WHERE version = '{}'", version)),
            "operator:local");
  EXPECT_EQ(logs.Lines("release: operator:local lifted the halt on dadaze " + version).size(), 1u);
  Response again = Run(api.Operator(), "unhalt", args);
  EXPECT_EQ(again.error, fmt::format("refused by policy: dadaze {} isn't halted", version));

  ASSERT_TRUE(Run(api.Operator(), "halt", args).ok);
  // A halt after a lift makes a new row next to the lifted one, so there are two in all and one
  // live.
  EXPECT_EQ(Count(fmt::format("FROM release_halts WHERE version = '{}'", version)), 2);
  EXPECT_EQ(Count(live), 1);
}

TEST_F(ReleaseVerbsTest, OverrideDrop) {
  Sess admin = stepup.Seed("admin");
  const std::string org = admin.org;
  // One override is live and the other ran out a minute ago, so the test can show that only a live
  // one can be dropped.
  Override(org, "main", "0.9.1", "now() + interval '1 day'");
  Override(org, "late", "0.8.0", "now() - interval '1 minute'");
  const Args main{{"org", S(org)}, {"component", S("agent")}, {"ring", S("default")}};
  // Counts live and expired rows alike, so it tells whether a row is still in the table and not
  // whether it has effect.
  auto left = [&](std::string_view ring) {
    return Count(
        fmt::format("FROM release_overrides WHERE org_id = '{}' AND ring = '{}'", org, ring));
  };

  // Without the release placement nothing is touched.
  Response unbuilt = Run(api.Operator(), "override drop", main);
  EXPECT_FALSE(unbuilt.ok);
  // The refusal names IsCanary, the placement hook that is missing when Placement hasn't been
  // called.
  EXPECT_EQ(unbuilt.error, core::NotBuilt("IsCanary").text());
  EXPECT_EQ(left("main"), 1);

  Placement();
  Response expired = Run(api.Operator(), "override drop",
                         {{"org", S(org)}, {"component", S("agent")}, {"ring", S("late")}});
  EXPECT_EQ(expired.code, "not_found");
  EXPECT_EQ(expired.error, R"(not found: the org has no live agent override on ring "late")");
  // The expired row is left where it was: the verb reports it as not found and doesn't tidy it
  // away.
  EXPECT_EQ(left("late"), 1);

  // The dry run answers with the version it would drop, yet the row is still there and nobody has
  // been told.
  Response dry = Run(api.Operator(), "override drop", main, true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(api.Member(dry, "dry_run"), "true");
  EXPECT_NE(dry.result.text.find(R"("version":"0.9.1")"), std::string::npos) << dry.result.text;
  EXPECT_EQ(left("main"), 1);
  EXPECT_TRUE(Notices().empty());

  Response dropped = Run(api.Operator(), "override drop", main);
  ASSERT_TRUE(dropped.ok) << dropped.error;
  EXPECT_EQ(api.Member(dropped, "ring"), R"("main")");
  EXPECT_EQ(api.Member(dropped, "version"), R"("0.9.1")");
  EXPECT_EQ(api.Member(dropped, "signing_level"), R"("release")");
  // No offer was set for main, so nothing follows the override and the member is a JSON null, not
  // a missing key.
  EXPECT_EQ(api.Member(dropped, "offer_after"), "null");
  EXPECT_EQ(left("main"), 0);
  // Only the version and the signing level go into the audit detail; the actor and the ring don't
  // appear in this text.
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            R"(release.override.drop {"version": "0.9.1", "signing_level": "release"})");
  EXPECT_EQ(Notices(),
            std::vector<std::string>{fmt::format(
                "{} release.override operator:local dropped the agent override 0.9.1 on ring "
                "main: the ring is offered what it would be had the override expired: nothing "
                "yet (no ladder or floor version for the ring)",
                org)});

  // What follows in the notice names the offer, or why it is withheld.
  struct Case {
    core::ReleaseOffer offer;
    // tail is the end of the notice. A free offer reads "0.9.4 (ladder)", while a withheld one
    // reads "nothing: 0.9.5 (floor) is halted", because the ring then gets no version.
    std::string tail, offer_after;
  } cases[] = {
      {{.component = "agent", .version = "0.9.4", .manifest_url = "https://m2", .source = "ladder"},
       "0.9.4 (ladder)",
       R"({"component":"agent","version":"0.9.4","manifest_url":"https://m2","source":"ladder"})"},
      {{.component = "agent",
        .version = "0.9.5",
        .manifest_url = "https://m3",
        .source = "floor",
        .withheld = "halted"},
       "nothing: 0.9.5 (floor) is halted",
       R"({"component":"agent","version":"0.9.5","manifest_url":"https://m3","source":"floor","withheld":"halted"})"},
  };
  for (const Case& c : cases) {
    // Each round needs a fresh override, as the round before dropped its own.
    Override(org, "early", "0.9.2", "now() + interval '1 hour'");
    // Set after Placement has run, which works because the hook looks the ring up when it is
    // called.
    offers["early"] = c.offer;
    // Earlier drops have already told the org, so the list is emptied to leave just this round's
    // notice.
    ClearNotices();
    Response r = Run(api.Operator(), "override drop",
                     {{"org", S(org)}, {"component", S("agent")}, {"ring", S("early")}});
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> got = Notices();
    // The size is asserted first because got[0] is read right after it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with("had the override expired: " + c.tail)) << got[0];
    EXPECT_EQ(api.Member(r, "offer_after"), c.offer_after);
  }
}

// Concurrent calls of one change: the database decides, one row each.
TEST_F(ReleaseVerbsTest, ConcurrentDropsAndHalts) {
  Sess admin = stepup.Seed("admin");
  Placement();
  Override(admin.org, "main", "0.9.1", "now() + interval '1 day'");
  const std::string version = fmt::format("9.{}.0", Serial());
  const Args drop{{"org", S(admin.org)}, {"component", S("agent")}, {"ring", S("main")}};
  const Args halt{{"component", S("agent")}, {"version", S(version)}};
  // Both vectors get their size up front, so each thread writes to an element of its own and
  // nothing is moved while the threads run.
  std::vector<Response> drops(2), halts(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value, since the loop changes it while the threads are running; the rest
      // is shared by reference and outlives the join.
      ts.emplace_back([&, i] { drops[i] = Run(api.Operator(), "override drop", drop); });
      ts.emplace_back([&, i] { halts[i] = Run(api.Operator(), "halt", halt); });
    }
    // The results may be read only after this, when every thread has finished writing its answer.
    for (std::thread& t : ts) t.join();
  }
  std::vector<std::string> codes{drops[0].ok ? "ok" : drops[0].code,
                                 drops[1].ok ? "ok" : drops[1].code};
  // Either call may win, so the codes are sorted before comparing: one drop finds the override and
  // the other finds it gone.
  std::ranges::sort(codes);
  EXPECT_EQ(codes, (std::vector<std::string>{"not_found", "ok"}));
  // Halting is different from dropping: both calls succeed, and still just one row exists for the
  // version.
  EXPECT_TRUE(halts[0].ok && halts[1].ok) << halts[0].error << halts[1].error;
  EXPECT_EQ(Count(fmt::format("FROM release_halts WHERE version = '{}'", version)), 1);
}

TEST_F(ReleaseVerbsTest, RingsShowTheMirrorToTheOperatorOnly) {
  Sess viewer = stepup.Seed("viewer");
  Placement();
  // Only canary is given an offer, so the other three rings show what an empty ring looks like in
  // the answer.
  offers["canary"] = {
      .component = "dadaze", .version = "2.0.0", .manifest_url = "u", .source = "beta"};
  Override(viewer.org, "main", "0.9.1", "now() - interval '1 day'");  // expired, still listed
  const Args args{{"org", S(viewer.org)}};

  Response session = Run(api.Caller(viewer, {Role::kViewer}), "rings", args);
  ASSERT_TRUE(session.ok) << session.error;
  // "<absent>" is what Member gives for a key that isn't in the answer, so the viewer's answer has
  // no rings_json at all, not even a null.
  EXPECT_EQ(api.Member(session, "rings_json"), "<absent>");
  EXPECT_EQ(api.Member(session, "ladder_version"), "0");
  EXPECT_EQ(api.Member(session, "ladder_expires_at"), R"("")");
  // With no ladder the version is 0 and the expiry is empty, and that isn't reported as stale.
  EXPECT_EQ(api.Member(session, "ladder_stale"), "false");
  // The exact text also fixes the order of the rings and shows that a ring without offers is
  // listed as {}.
  EXPECT_EQ(
      api.Member(session, "offers"),
      R"({"canary":{"dadaze":{"component":"dadaze","version":"2.0.0","manifest_url":"u","source":"beta"}},"early":{},"main":{},"late":{}})");
  EXPECT_NE(api.Member(session, "overrides").find(R"("ring":"main","version":"0.9.1")"),
            std::string::npos);

  // A mirrored membership naming the org, and a ladder whose expiry passed.
  Sql(
      fmt::format("INSERT INTO ring_membership (version, doc, sig, canary_orgs, expires_at) "
                  "SELECT coalesce(max(version), 0) + 1, '\\x00', '\\x00', ARRAY['{}'], "
                  "now() + interval '1 day' FROM ring_membership",
                  viewer.org));
  // The expiry lies in the past, so the ladder is still reported with its version 4 but marked
  // stale. The placement hook picks the new value up on the next call.
  ladder = core::ReleaseLadder{.version = 4, .expires_at = "2020-01-01T00:00:00Z"};
  Response op = Run(api.Operator(), "rings", args);
  ASSERT_TRUE(op.ok) << op.error;
  EXPECT_NE(api.Member(op, "rings_json"), "<absent>");
  EXPECT_NE(api.Member(op, "rings_json").find(viewer.org), std::string::npos);
  // The membership row added above lists this org and expires a day from now, so both the list and
  // the time conditions hold.
  EXPECT_EQ(api.Member(op, "org_canary"), "true");
  EXPECT_EQ(api.Member(op, "ladder_version"), "4");
  EXPECT_EQ(api.Member(op, "ladder_stale"), "true");
  // An expiry that doesn't read counts as stale too; a later one doesn't.
  ladder->expires_at = "soon";
  // "soon" can't be read as a time, and an expiry that can't be read must not pass for a ladder in
  // force.
  EXPECT_EQ(api.Member(Run(api.Operator(), "rings", args), "ladder_stale"), "true");
  ladder->expires_at = "2999-01-01T00:00:00Z";
  EXPECT_EQ(api.Member(Run(api.Operator(), "rings", args), "ladder_stale"), "false");
}

// An "org_" text of no org's form gets the answer of an org no row holds,
// from both views of the org's releases.
TEST_F(ReleaseVerbsTest, AnOrgTextOfNoOrgsFormIsNoSuchOrg) {
  Placement();
  for (std::string verb : {"status", "rings"}) {
    SCOPED_TRACE(verb);
    // The answer for a well-formed id that no row holds is the yardstick; the texts below are
    // compared with it and not with a fixed message.
    Response unknown = Run(api.Operator(), verb, {{"org", S("org_nobodyhere")}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.code, "not_found");
    // Three ways to miss the form: characters an id doesn't have, nothing after the prefix, and 65
    // letters after it.
    for (std::string org :
         {std::string("org_not-an-id"), std::string("org_"), "org_" + std::string(65, 'a')}) {
      SCOPED_TRACE(org);
      Response r = Run(api.Operator(), verb, {{"org", S(org)}});
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.code, unknown.code);
      // Same code and same text, so a caller can't tell a badly formed id from an unknown one.
      EXPECT_EQ(r.error, unknown.error);
    }
  }
}

TEST_F(ReleaseVerbsTest, WithoutAJobRunner) {
  // Must come before FakeJobs is used below, since that gives the core a runner and this answer
  // could no longer be reached.
  Response r = Run(api.Operator(), "rings-sync", {});
  EXPECT_EQ(r.code, "refused");
  EXPECT_EQ(r.error, "refused by policy: no job runner");
  // A runner without the synchronisation answers that it isn't built.
  core::ports::testing::JobFuncs& runner = core::ports::testing::FakeJobs(core);
  // The runner exists but its SyncRings hook is still empty. That error is passed on as it is,
  // without the "refused by policy" prefix.
  EXPECT_EQ(Run(api.Operator(), "rings-sync", {}).error,
            "core: the rings synchronisation isn't built in this build");
  // A failing synchronisation is refused with its text.
  runner.SyncRings = [](const Context&) -> Result<core::RingsMirror> {
    return Fail(Error::New("rings.json: signature refused"));
  };
  Response failed = Run(api.Operator(), "rings-sync", {});
  // The hook's own failure does get the prefix, with its text kept whole behind it.
  EXPECT_EQ(failed.error, "refused by policy: rings.json: signature refused");
}

// One verb of each noun of the edge, release and policy rows, over the
// operator socket as the client sends them.
class ReleaseSocketTest : public RemoteFixture {};

TEST_F(ReleaseSocketTest, OneVerbPerNoun) {
  // The socket has to be open before the first request, as remote.op is what the requests are sent
  // through.
  remote.OpenOperatorSocket();
  OrgID org = SeedOrg();
  // The major number 8 keeps these halts apart from the 7 and 9 used in the other tests, as halts
  // aren't tied to an org.
  const std::string version = fmt::format("8.{}.1", Serial());
  struct Case {
    // The path carries the noun and the verb, with a blank in the verb written as %20. Doubled
    // braces in the body patterns print as single ones, and an empty body stands for a call
    // without arguments.
    std::string path, body;
    std::string result, error;  // the answer's result (JSON) or its error, exactly
  } cases[] = {
      {"/v1/admin/release/halt",
       fmt::format(R"({{"args":{{"component":"agent","version":"v{}"}}}})", version),
       R"({"ok":true})", ""},
      // The release placement isn't in this build.
      {"/v1/admin/release/override%20drop",
       fmt::format(R"({{"args":{{"org":"{}","component":"agent","ring":"main"}}}})", org), "",
       core::NotBuilt("IsCanary").text()},
      {"/v1/admin/fwzone/add",
       fmt::format(R"({{"args":{{"org":"{}","name":"lab","colour":"zone.user"}}}})", org),
       R"({"ok":true})", ""},
      {"/v1/admin/rule/list", fmt::format(R"({{"args":{{"org":"{}"}}}})", org), "[]", ""},
      {"/v1/admin/egress/list", fmt::format(R"({{"args":{{"org":"{}"}}}})", org), "[]", ""},
      {"/v1/admin/edge/plan", fmt::format(R"({{"args":{{"org":"{}"}}}})", org),
       R"({"active":{},"missing":["lighthouse"]})", ""},
      {"/v1/admin/edge/rollout%20status", "", "", core::NotBuilt("GetRolloutStatus").text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = remote.Send(*remote.op, "POST", c.path, c.body);
    // This covers the transport only: a refused verb still comes back as an answer, and its error
    // is compared further down.
    ASSERT_TRUE(got) << got.error().text();
    adminclient::Response a = remote.Answer(*got);
    // A case with no expected error must succeed. The two texts are compared in every case, so an
    // error must also come with an empty result.
    EXPECT_EQ(a.ok, c.error.empty());
    EXPECT_EQ(a.result.text, c.result);
    EXPECT_EQ(a.error, c.error);
  }
  // The body gave the version with a leading "v", while the row is found without it and under the
  // operator's name.
  EXPECT_EQ(Count(fmt::format("FROM release_halts WHERE version = '{}' AND halted_by = "
                              "'operator:local'",
                              version)),
            1);
}

// The verb table as GET /v1/admin/verbs serves it holds these rows' help
// texts exactly.
TEST_F(ReleaseSocketTest, VerbsTableServesTheHelpTexts) {
  remote.OpenOperatorSocket();
  std::map<std::string, std::string> served = remote.ServedHelp();
  // Without this an empty table would show up only as a long run of mismatched texts.
  ASSERT_FALSE(served.empty());
  // Changing a help text in a verb's row means changing it here too. Verbs served beyond this list
  // aren't looked at, so a new row passes unnoticed until it is added.
  const std::pair<std::string, std::string> rows[] = {
      {"edge convergence",
       R"(run the convergence check now (alerts on any edge node not converged))"},
      {"edge converge",
       R"(check this org's edge nodes now: each node's verdict per doc (no alerts))"},
      {"edge code",
       R"(an infra code for a node's (re)create: single-use, 1 h, bound to kind and name)"},
      {"edge ignition",
       R"(a gateway's or site relay's whole Ignition, made at VM create: the 1 h infra code (shown once), its params, image and update window (E4))"},
      {"edge list", R"(the org's edge nodes)"},
      {"edge site-node show",
       R"(the korvel-site-node listing this control verified for its own version: version, counter, signer role, the gateway and NAT64 images, the helper's and host files' pins; the org's site_node_image and whether it is the listed one; or why nothing is verified)"},
      {"edge plan",
       R"(what the org's edge needs: main lighthouses, federation lighthouses once it has a live grant, relays (none by default))"},
      {"edge relay",
       R"(place (or remove) an org's hosted relays: one instance on each relay host)"},
      {"edge diag",
       R"(open (minutes 1-60) or close (0) a diag window on one hosted edge instance: it prints `diag <placement>` lines to its host's serial log every 30 s until then, 600 lines at most)"},
      {"edge placements",
       R"(the org's hosted edge instances: host, kind, port, image, instance (run by the edge host's operator))"},
      {"edge hosts",
       R"(the instance's edge hosts: role, declared addresses, port range, cap, placements, last report)"},
      {"edge rollout",
       R"(move every placement to a release-verified instance image digest, a batch at a time, gated on each org's lighthouse_ok)"},
      {"edge rollout status",
       R"(one rollout (default: the newest): its progress, elapsed time and a rough ETA, every placement in flight (org, kind, host, age, what its host reports), the ones the floor holds back and why, and the one an abort failed on)"},
      {"edge reconcile", R"(run the placement reconciler now (it also runs every minute))"},
      {"edge replace",
       R"(re-place one hosted instance (a new identity at the same address and port), one at a time: refused unless it and every other instance of its kind are live and no rollout runs)"},
      {"edge restart",
       R"(restart one of the org's hosted lighthouses in place (the same identity, address and port), one at a time: refused unless the other one serves; Owner or Admin, at most 1 per 10 min and 6 per 24 h per org)"},
      {"egress declare",
       R"(declare an egress row: vendor prefixes (or a catalog entry) out one site's gateways, for a scope of devices)"},
      {"egress scope set", R"(replace an egress row's scope (groups, devices, or every device))"},
      {"egress show",
       R"(one egress row: prefixes, exit site and gateways, scope and how many devices it covers (a gateway's counters read 0 until its next check-in, up to 15 min))"},
      {"egress catalog-add", R"(add a vendor destination to the org's egress catalog)"},
      {"egress activate", R"(set an egress row active)"},
      {"egress deactivate", R"(set an egress row retired)"},
      {"egress arm", R"(set an egress row arming)"},
      {"egress list", R"(the org's egress rows)"},
      {"egress catalog", R"(the shipped and org egress catalog)"},
      {"profile set", R"(add or change a profile (a named port list))"},
      {"profile remove",
       R"(remove one of the org's own profiles (an override reverts to the catalog's; refused while in use otherwise))"},
      {"profile list", R"(the catalog and the org's profiles)"},
      {"profile show",
       R"(one profile (the org's own over the catalog's) and what carries it: devices, NAT resources, live join codes, reservations)"},
      {"rule add",
       R"(add an inbound firewall rule (every rendered rule names a CA); a Tech's change alerts the org's Admins; a site gateway or relay takes it at its next check-in (its interval: korvel edge --mode node --interval, 5 minutes unless set))"},
      {"rule remove", R"(remove a rule; a Tech's change alerts the org's Admins)"},
      {"fwzone list",
       R"(the org's firewall zones: settings, colour, defaults and what each holds)"},
      {"fwzone add", R"(add a firewall zone (settings not given are off))"},
      {"fwzone set",
       R"(change a zone's settings, colour or name; turning profile ports off needs --clear_profiles while members carry some)"},
      {"fwzone remove",
       R"(remove a zone; one that holds devices, NAT resources, live codes or rules needs --move_to)"},
      {"rule list", R"(the org's rules)"},
      {"release suppress",
       R"(withhold a failed version from one of the org's rings: its devices stay where they are while it would be offered)"},
      {"release unsuppress",
       R"(lift a suppression: the version is offered again when the ring's offer is it)"},
      {"release override drop",
       R"(drop the org's live override for one ring (a frozen `release target` row): the ring follows the ladder or the floor, as if it had expired)"},
      {"release halt",
       R"(withhold a version from every org, pins and the security floor included; never advances anything)"},
      {"release unhalt",
       R"(lift a halt: the version is offered again wherever the ladder, an override or the floor offers it)"},
      {"release status",
       R"(the release census: per ring, the offer (and its source) vs the versions active devices run, and the failed releases on record)"},
      {"release rings",
       R"(the org's rings: each ring's offer (ladder, override, floor or beta), its live overrides and the ladder version)"},
      {"release rings-sync",
       R"(mirror the store's signed rings.json and ladder.json now (verify only: root -> trust.json -> rings key; a refused doc leaves its mirror unchanged))"},
  };
  // Indexing the map adds an empty text for a key that isn't served, so a missing verb fails as a
  // mismatch under its own name.
  for (const auto& [key, help] : rows) EXPECT_EQ(served[key], help) << key;
}

}  // namespace verbs_release_test
}  // namespace korvel::adminapi::testing
