// The release rings and ladder sync on a real database, over documents
// signed by a test release root's keys: versions only go up, a newer signed
// but not current rings document becomes a floor, the ladder's floors and
// the overrides' reconcile, and the stale ladder. The store is a fake at
// the fetch's interface, handing over the verified trust file and the
// signed pairs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/rings_state.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "releasemanifest/test_store.h"

namespace korvel::jobs {
namespace ringsync_test {

namespace rm = releasemanifest;
using std::chrono::hours;

// Dereferences the parse result unchecked, so it takes only well-formed literals.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Stands in for the fetch. A call runs `during` first, then returns `fail` if set, otherwise a
// copy of `got`, so a test steers the next sync by changing these fields between calls.
class FakeStore : public RingsFetch {
 public:
  Result<rm::RingsFetched> Fetch(const Context&) override {
    if (during) during();
    if (fail) return Fail(*fail);
    return got;
  }
  rm::RingsFetched got;
  std::optional<Error> fail;
  std::function<void()> during;  // runs inside the fetch, under the sync's lock
};

// The default orgs hold a blank entry beside org_a, so that each accepted document also shows that
// blanks are dropped.
std::string RingsJson(int version, std::string_view issued, std::string_view expires,
                      std::string_view orgs = R"(["org_a"," "])") {
  return fmt::format(
      R"({{"type":"korvel-rings","spec":1,"version":{},"issued_at":"{}","expires_at":"{}",)"
      R"("canary":{{"orgs":{},"devices":["kdev"]}}}})",
      version, issued, expires, orgs);
}

// At the fixture's clock, 10 January 2027, the canary, early and main dates have been reached and
// late, 20 January, hasn't. `main` can be moved to make the same release with other dates.
std::string Release(std::string_view comp, std::string_view v, bool security,
                    std::string_view main = "2027-01-03T00:00:00Z") {
  return fmt::format(
      R"({{"component":"{}","version":"{}","manifest_url":"https://get.example/m","security":{},)"
      R"("rings":{{"canary":"2027-01-01T00:00:00Z","early":"2027-01-02T00:00:00Z","main":"{}",)"
      R"("late":"2027-01-20T00:00:00Z"}}}})",
      comp, v, security, main);
}

// The releases are joined with commas by hand, the first without one; an empty list gives an empty
// array.
std::string LadderJson(int version, const std::vector<std::string>& releases,
                       std::string_view expires = "2027-02-01T00:00:00Z") {
  std::string rel;
  for (size_t i = 0; i < releases.size(); ++i) rel += (i ? "," : "") + releases[i];
  return fmt::format(
      R"({{"type":"korvel-ladder","spec":1,"version":{},"issued_at":"2027-01-01T00:00:00Z",)"
      R"("expires_at":"{}","releases":[{}]}})",
      version, expires, rel);
}

// Holds the signing keys and the fake store. Rings and Ladder replace one signed document each,
// and the next sync picks up whatever was set last.
class RingsSyncTest : public testing::JobsFixture {
 protected:
  void SetUp() override {
    testing::JobsFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Inside the 1 January to 1 February span that most documents here use, so they are current
    // unless a test moves the clock.
    clock = At("2027-01-10T00:00:00Z");
    fetch->got.Trust = store.trust;
  }
  // The signature covers the document type's prefix and the body, so each new body has to be
  // signed anew.
  void Rings(const std::string& body) {
    fetch->got.Body = body;
    fetch->got.Sig = rm::testing::SigHex(store.release, std::string(rm::kRingsPrefix) + body);
  }
  // An empty body stands for a store without ladder.json, so it gets an empty signature as well.
  void Ladder(const std::string& body) {
    fetch->got.Ladder = body;
    fetch->got.LadderSig =
        body.empty() ? ""
                     : rm::testing::SigHex(store.release, std::string(rm::kLadderPrefix) + body);
  }
  // Uses EXPECT because it returns a value, which ASSERT doesn't allow. A missing ladder fails the
  // test and gives a default mirror.
  LadderMirror LadderOf(const RingsSynced& s) {
    LadderMirror m;
    EXPECT_TRUE(s.mirror.ladder);
    if (s.mirror.ladder) {
      EXPECT_TRUE(json::Unmarshal(s.mirror.ladder->text, &m));
    }
    return m;
  }
  // Overrides run until 1 March 2027, the date the kept ones are announced with.
  void Override(std::string_view org, std::string_view comp, std::string_view ring,
                std::string_view version) {
    Sql(fmt::format(
        "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
        "signing_level, expires_at) VALUES ('{}', '{}', '{}', '{}', 'https://get.example/m', "
        "'release', '2027-03-01T00:00:00Z')",
        org, comp, ring, version));
  }

  rm::testing::Store store;
  // Shared, so the test can go on changing the store after a runner has taken it.
  std::shared_ptr<FakeStore> fetch = std::make_shared<FakeStore>();
  // A runner over the store.
  std::unique_ptr<Runner> Fetching(std::shared_ptr<FakeStore> from) {
    Deps d = TestDeps();
    d.Rings = std::move(from);
    return MakeRunner(std::move(d));
  }
};

TEST_F(RingsSyncTest, RingsVersionsOnlyGoUpAndANewerStaleOneIsAFloor) {
  // The fixture's own runner has no rings source, which is an error of its own, without the note
  // on an unchanged mirror.
  RingsSynced s = jobs::SyncRingsNow(runner->env(), ctx);
  EXPECT_EQ(s.err.error().text(), "rings-sync: no release store or root configured");
  runner = Fetching(fetch);

  Rings(RingsJson(1, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"));
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(s.mirror.version, 1);
  EXPECT_TRUE(s.mirror.changed);
  EXPECT_EQ(s.mirror.canary_orgs, std::vector<std::string>{"org_a"});
  EXPECT_EQ(s.mirror.canary_kids, std::vector<std::string>{"kdev"});
  EXPECT_EQ(LadderOf(s).version, 0) << "no ladder in the store, none mirrored";

  // The same bytes again: a success that changes nothing and adds no row.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err);
  EXPECT_FALSE(s.mirror.changed);
  EXPECT_EQ(Count("FROM ring_membership"), 1);

  // The same version with other bytes.
  Rings(RingsJson(1, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", R"(["org_b"])"));
  // The job and the direct call are refused with the same text, which is why one page is expected
  // for the two.
  EXPECT_FALSE(runner->RunOnce(ctx, "rings-sync"));
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.err.error().text(),
            "rings-sync: the store's v1 differs from the mirrored v1 bytes: refused (a new doc "
            "needs a new version) (mirror unchanged at v1)");
  // A refused sync still returns the mirror that holds, here v1 with its canaries.
  EXPECT_EQ(s.mirror.canary_orgs, std::vector<std::string>{"org_a"});
  EXPECT_EQ(rec->Of("release.rings-unverified").size(), 1u) << "paged once within the hour";

  // Newer, signed, but expired: a floor only.
  Rings(RingsJson(3, "2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z"));
  // v3 expired on 1 December 2026, before the clock's 10 January. It is a success all the same,
  // and v1's canaries are gone with it.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(s.mirror.version, 3);
  EXPECT_TRUE(s.mirror.canary_orgs.empty());
  EXPECT_FALSE(s.mirror.expires_at);
  // A floor has no expiry in memory, and its row holds the epoch.
  EXPECT_EQ(Value("SELECT expires_at = 'epoch' FROM ring_membership WHERE version = 3"), "true");
  std::vector<testing::Raise> pages = rec->Of("release.rings-unverified");
  // The floor's alarm has another text than the first, so it is paged although the clock hasn't
  // moved.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[1].msg.starts_with("rings-sync: rings.json v3 is signed but not current ("))
      << pages[1].msg;
  EXPECT_TRUE(pages[1].msg.ends_with("): mirrored as a floor only (was v1); nobody is canary"));
  // v3 now equals the floor and is no longer newer, so the expiry itself is reported.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(Is(s.err.error(), rm::ErrRingsExpired)) << s.err.error().text();
  EXPECT_TRUE(s.err.error().text().ends_with(" (mirror unchanged at v3)"));

  // An older version, correctly signed and current: refused by the floor.
  Rings(RingsJson(2, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"));
  // v2 is current on this date, so only its version can have it refused.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(Is(s.err.error(), rm::ErrRingsBelowMirror)) << s.err.error().text();
  // The rows of v1 and v3; neither refusal added one.
  EXPECT_EQ(Count("FROM ring_membership"), 2);

  // No verified trust file: the rings alarm, the mirror as read.
  fetch->fail = Error::New("releases: trust.json: HTTP 503");
  s = jobs::SyncRingsNow(runner->env(), ctx);
  EXPECT_EQ(s.err.error().text(),
            "rings-sync: releases: trust.json: HTTP 503 (mirror unchanged at v3)");
  EXPECT_EQ(s.mirror.version, 3);
}

// A database of its own: the mirrors are instance-wide and only grow.
using LadderSyncTest = RingsSyncTest;

TEST_F(LadderSyncTest, LadderFloorsOverridesAndStaleness) {
  runner = Fetching(fetch);
  Rings(RingsJson(1, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"));
  OrgID org = SeedOrg();
  Override(org, "agent", "main", "1.4.0");       // reached on main: dropped
  Override(org, "agent", "early", "v1.4.0");     // reached on early, compared without the v
  Override(org, "agent", "beta-ring", "1.3.0");  // reads main: kept, announced once
  Override(org, "dadaze", "main", "2.0.0");      // no dadaze release reached: kept

  // A security release, so mirroring it also adds a floor, counted below.
  const std::string v2 = LadderJson(2, {Release("agent", "1.4.0", true)});
  Ladder(v2);
  RingsSynced s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err) << s.err.error().text();
  LadderMirror l = LadderOf(s);
  EXPECT_EQ(l.version, 2);
  EXPECT_TRUE(l.changed);
  EXPECT_EQ(l.releases, 1);
  EXPECT_EQ(l.floors_added, 1);
  // The notes come by component and then ring, not in the order the overrides were inserted:
  // beta-ring, early and main for agent, then dadaze.
  std::vector<std::string> notes;
  for (const testing::Raise& r : rec->Of("release.override")) notes.push_back(r.msg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "the agent override 1.3.0 on ring beta-ring (from the removed `release "
                       "target`) holds until 2027-03-01, then the ring follows Korvel's release "
                       "ladder",
                       "the agent override v1.4.0 on ring early is dropped: the ring now follows "
                       "Korvel's release ladder (1.4.0)",
                       "the agent override 1.4.0 on ring main is dropped: the ring now follows "
                       "Korvel's release ladder (1.4.0)",
                       "the dadaze override 2.0.0 on ring main (from the removed `release "
                       "target`) holds until 2027-03-01, then the ring follows Korvel's release "
                       "ladder",
                   }));

  // Again: nothing stored, nothing announced.
  rec->Reset();
  // The two overrides that were reached are gone and the two kept ones have been announced, so a
  // second pass has nothing to say.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err);
  EXPECT_FALSE(LadderOf(s).changed);
  EXPECT_EQ(LadderOf(s).releases, 1);
  EXPECT_TRUE(rec->Of("release.override").empty());

  // The same security release with the same dates adds no floor; moved dates add one.
  Ladder(LadderJson(3, {Release("agent", "1.4.0", true)}));
  EXPECT_EQ(LadderOf(jobs::SyncRingsNow(runner->env(), ctx)).floors_added, 0);
  // Main moves from 3 to 4 January, which is enough for a second floor. The earlier expiry, 20
  // January, serves the stale check further down.
  const std::string v4 = LadderJson(4, {Release("agent", "1.4.0", true, "2027-01-04T00:00:00Z")},
                                    "2027-01-20T00:00:00Z");
  Ladder(v4);
  EXPECT_EQ(LadderOf(jobs::SyncRingsNow(runner->env(), ctx)).floors_added, 1);
  EXPECT_EQ(Count("FROM release_floor"), 2);

  // A rollback, a rewrite and a vanished ladder are refused; the rings part is unaffected.
  Ladder(v2);
  // v2 is correctly signed but below the mirrored v4. The rings part still returns its v1.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(s.err.error().text().starts_with("ladder-sync: ")) << s.err.error().text();
  EXPECT_TRUE(s.err.error().text().ends_with(" (mirror unchanged at v4)"));
  EXPECT_EQ(s.mirror.version, 1);
  Ladder("");
  s = jobs::SyncRingsNow(runner->env(), ctx);
  EXPECT_EQ(s.err.error().text(),
            "ladder-sync: the store has no ladder.json, but one was mirrored (mirror unchanged at "
            "v4)");

  // Rings and ladder failures are joined, rings first.
  Rings(RingsJson(1, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", "[]"));
  // Rings v1 with other orgs is a reused version, and the ladder is still missing, so both parts
  // fail in one sync.
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(s.err.error().text().starts_with("rings-sync: the store's v1 differs"));
  EXPECT_NE(s.err.error().text().find("\nladder-sync: the store has no ladder.json"),
            std::string::npos);

  // Past its expiry the mirrored ladder still verifies, and is stale: paged once a day.
  Rings(RingsJson(1, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"));
  Ladder(v4);
  // Past the ladder's expiry of 20 January but before that of the rings, 1 February, so the ladder
  // alone is stale.
  clock = At("2027-01-25T00:00:00Z");
  s = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_TRUE(LadderOf(s).stale);
  // The field is guarded by the sync's lock, so even a test takes it to read.
  auto stale_paged = [&] {
    RingsState& s = runner->env().ringsState();
    MutexLock l(s.mu);
    return s.ladderStalePaged;
  };
  const Time paged = stale_paged();
  EXPECT_EQ(paged, Clock());
  std::vector<testing::Raise> stale = rec->Of("release.ladder-stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(
      stale[0].msg.starts_with("ladder v4 expired 2027-01-20T00:00:00Z: devices are still "
                               "offered its releases on their signed dates (option C)"))
      << stale[0].msg;
  // 23 hours is short of a day, so the stale ladder isn't paged again and the time of the last
  // page must stay as it was.
  Advance(hours(23));
  fetch->fail = Error::New("releases: trust.json: HTTP 503");
  s = jobs::SyncRingsNow(runner->env(), ctx);
  EXPECT_TRUE(LadderOf(s).stale) << "a failed fetch still gives the stored ladder's state";
  EXPECT_EQ(stale_paged(), paged);
}

// A database of its own: two runners on it, as two control instances.
using RingsRaceTest = RingsSyncTest;

TEST_F(RingsRaceTest, AnotherInstanceStoringTheVersionFirstWins) {
  auto other_fetch = std::make_shared<FakeStore>();
  std::unique_ptr<Runner> other = Fetching(other_fetch);
  runner = Fetching(fetch);
  Rings(RingsJson(2, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"));
  // Both stores hand out the same signed v2, so nothing but the order of the writes decides.
  other_fetch->got = fetch->got;
  RingsSynced theirs;
  // Runs the whole other sync inside our fetch, after ours has read the mirror at v0 and before it
  // writes. The other runner has its own env and lock, so it doesn't wait for ours.
  fetch->during = [&] { theirs = jobs::SyncRingsNow(other->env(), ctx); };

  RingsSynced ours = jobs::SyncRingsNow(runner->env(), ctx);
  ASSERT_TRUE(theirs.err) << theirs.err.error().text();
  EXPECT_TRUE(theirs.mirror.changed);
  ASSERT_FALSE(ours.err);
  // Our v2 verified against the v0 we had read; the check inside the write is what finds the
  // other's v2.
  EXPECT_TRUE(Is(ours.err.error(), rm::ErrRingsBelowMirror)) << ours.err.error().text();
  EXPECT_TRUE(ours.err.error().text().ends_with(": 2 <= 2 (mirror unchanged at v0)"))
      << ours.err.error().text();
  EXPECT_EQ(Count("FROM ring_membership"), 1);
}

}  // namespace ringsync_test
}  // namespace korvel::jobs
