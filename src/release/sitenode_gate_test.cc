/*
 * Exercises the site-node gate with a real database, a test release store and a movable clock.
 * Publish replaces the single 1.2.3 release under a chosen counter and images, Tick processes it,
 * and the tests then look at the current listing, the mark count and the raised or cleared alarms.
 * Gates are built per test, since the listing and alarm memory live in the gate object while the
 * marks live in the database.
 */
#include "release/sitenode_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/org/test_org_fixture.h"
#include "releasemanifest/fetcher.h"
#include "releasemanifest/test_sitenode.h"
#include "releasemanifest/test_store.h"

namespace korvel::release {
namespace {

using releasemanifest::testing::Digest;
using releasemanifest::testing::SiteNodeJson;

// The defaulted equality lets a test compare the whole list of alarms, which also proves that no
// further ones were raised.
struct Raised {
  std::string org, kind, text;
  bool operator==(const Raised&) const = default;
};

class SiteNodeGateTest : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Old marks would raise the floor and add known gateway images, and old pins would cause
    // alarms a test doesn't expect.
    Sql("DELETE FROM site_node_marks; DELETE FROM org_settings WHERE key = 'site_node_image'");
  }

  // Publishes a site-node release of version 1.2.3 into the store.
  void Publish(int64_t counter, char gw, char nat, std::string_view rollback_of = "",
               int64_t helper_size = 100) {
    boost::json::object o = SiteNodeJson("1.2.3", counter, gw, nat);
    if (!rollback_of.empty()) o["rollback_of"] = std::string(rollback_of);
    // Changing the size alters the file list while counter and image digests stay equal, a
    // difference the database marks can't show.
    o["files"].as_object()["helper"].as_object()["size"] = helper_size;
    store.Manifest("site-node", "1.2.3", boost::json::serialize(o));
  }

  // Builds a gate with no listing and an empty alarm memory, on the fixture's core or on the one
  // given. All gates share the same store, clock and alarm lists.
  std::unique_ptr<SiteNodeGate> Gate(core::Core* c = nullptr) {
    auto g = std::make_unique<SiteNodeGate>(c ? *c : core);
    g->Version = "1.2.3";
    g->Fetch = [this](const Context& ctx, std::string_view v) {
      releasemanifest::Fetcher f{.Store = store.Url()};
      f.Now = [this] { return store.now; };
      return f.FetchKind(ctx, store.RootPub(), releasemanifest::kKindSiteNode, v, {});
    };
    g->Now = [this] { return clock; };
    g->Alert = [this](const Context&, std::string_view org, std::string_view kind,
                      std::string_view text) {
      // The race test calls this from two threads, so the shared vectors need a lock of their own.
      std::lock_guard lock(mu);
      alerts.push_back({std::string(org), std::string(kind), std::string(text)});
    };
    g->Clear = [this](const Context&, std::string_view org, std::string_view kind,
                      std::string_view text) {
      std::lock_guard lock(mu);
      cleared.push_back({std::string(org), std::string(kind), std::string(text)});
    };
    return g;
  }

  // The value has to be JSON, so a digest is passed with its double quotes. The upsert lets a test
  // pin the same org again.
  void Pin(std::string_view org, std::string_view value_json) {
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'site_node_image', '{}') "
        "ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org, value_json));
  }
  int64_t Marks() { return std::stoll(Value("SELECT count(*) FROM site_node_marks")); }

  // The trust file sets a minimum counter of 2 for this kind, so tests that expect success publish
  // 3 or higher.
  releasemanifest::testing::Store store{{{"korvel-site-node", 2}}};
  Time clock = FromUnixSeconds(1'800'000'000);
  std::mutex mu;
  std::vector<Raised> alerts, cleared;
};

TEST_F(SiteNodeGateTest, RecordsOnceAndKeepsTheListing) {
  auto g = Gate();
  // Before the first pass there is no error to add, so the plain sentence stands alone.
  EXPECT_EQ(g->Current().error().text(), "no release-verified site-node listing for this control");
  Publish(3, 'a', 'b');
  g->Tick(ctx);
  Result<std::shared_ptr<const core::SiteNodeListing>> cur = g->Current();
  ASSERT_TRUE(cur) << cur.error().text() << (alerts.empty() ? "" : alerts[0].text);
  EXPECT_EQ((*cur)->Counter, 3);
  EXPECT_EQ((*cur)->Gateway, Digest('a'));
  EXPECT_EQ((*cur)->Role, "release");
  EXPECT_EQ((*cur)->Files.size(), 4u);
  // The counter is already recorded with the same version and images, so this pass succeeds
  // without a second row.
  g->Tick(ctx);
  EXPECT_EQ(Marks(), 1);
  EXPECT_TRUE(alerts.empty());

  // A release below the last mark is refused; the older listing stays.
  Publish(5, 'c', 'b');
  // Counter 5 becomes the highest mark, which puts the release with counter 4 below the floor.
  g->Tick(ctx);
  Publish(4, 'd', 'b');
  g->Tick(ctx);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "site-node.release-unverified");
  EXPECT_EQ(
      alerts[0].text,
      "korvel-site-node 1.2.3 is not release-verified: releasemanifest: manifest below the counter "
      "floor, or "
      "reuses a counter: counter 4 < floor 5; site-node images stay as they were verified last");
  // The refused pass left the listing from counter 5 in place, although the gate now also holds an
  // error.
  EXPECT_EQ((*g->Current())->Counter, 5);
  // The same text within the hour is not sent again; after it, it is.
  g->Tick(ctx);
  EXPECT_EQ(alerts.size(), 1u);
  // One full hour is enough for the alarm memory to let the same text through again.
  clock += std::chrono::hours(1);
  g->Tick(ctx);
  EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(SiteNodeGateTest, Refusals) {
  auto g = Gate();
  Publish(1, 'a', 'b');  // below the trust file's floor of 2
  g->Tick(ctx);
  EXPECT_EQ(g->Current().error().text(),
            "no release-verified site-node listing for this control: releasemanifest: manifest "
            "below the counter "
            "floor, or reuses a counter: counter 1 < floor 2");
  // The returned error wraps both the general one and the cause, so Is still finds the general one
  // behind the longer text.
  EXPECT_TRUE(Is(g->Current().error(), ErrNoSiteNodeListing));

  Publish(3, 'a', 'b');
  g->Tick(ctx);
  ASSERT_TRUE(g->Current());
  // The recorded counter with another NAT64 image: refused before any insert.
  Publish(3, 'a', 'c');
  alerts.clear();
  // Counter 3 equals the floor and passes that check; it is the comparison with the recorded
  // images that refuses it.
  g->Tick(ctx);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].text.find("counter 3 is already recorded for 1.2.3 (" + Digest('a') + ", " +
                                Digest('b') + ")"),
            std::string::npos)
      << alerts[0].text;
  // Same counter and images, another helper file, in this process: refused.
  Publish(3, 'a', 'b', "", 101);
  alerts.clear();
  // Version and both digests match the mark, so verify succeeds. The refusal comes from comparing
  // with the listing this gate already holds.
  g->Tick(ctx);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].text.find(
                "counter 3 now lists other helper or host files than the listing verified earlier"),
            std::string::npos)
      << alerts[0].text;
  // Neither of the two refused variants added a row or replaced the one at counter 3.
  EXPECT_EQ(Marks(), 1);

  // A new gate is needed, because the first one holds a listing and Current would return that
  // instead of the error.
  auto dev = Gate();
  dev->Version = "0.0.0-dev+abc";
  dev->Tick(ctx);
  EXPECT_EQ(dev->Current().error().text(),
            "no release-verified site-node listing for this control: control \"0.0.0-dev+abc\" is "
            "not a release build");
}

TEST_F(SiteNodeGateTest, PinsAgainstEveryRecordedGateway) {
  // Four orgs cover a superseded gateway, an image of the wrong kind, no pin and a value that
  // isn't a digest.
  OrgID old_pin = SeedOrg(), nat_pin = SeedOrg(), no_pin = SeedOrg(), odd = SeedOrg();
  auto g = Gate();
  Publish(3, 'a', 'b');
  g->Tick(ctx);
  // Gateway c replaces a as the current one, while both stay in the marks that pins are checked
  // against.
  Publish(4, 'c', 'b');
  g->Tick(ctx);
  Pin(old_pin, "\"" + Digest('a') + "\"");  // superseded, but once listed
  Pin(nat_pin, "\"" + Digest('b') + "\"");  // the NAT64 image
  Pin(odd, "\"sha256:ABC\"");               // not a digest: no pin at all
  g->Tick(ctx);
  std::string text =
      "site_node_image " + Digest('b') +
      " was never a listed korvel-site-node gateway image: re-pin with `korvel org set --key "
      "site_node_image` to the listed one (`korvel edge site-node show`)";
  // Comparing the full list shows that only the org pinned to the NAT64 image is reported.
  EXPECT_EQ(alerts, (std::vector<Raised>{{nat_pin.Text(), "site-node.pin-unlisted", text}}));
  g->Tick(ctx);
  EXPECT_EQ(alerts.size(), 1u);  // once an hour
  // Past the hour the pin is still wrong, so the same alarm is sent a second time.
  clock += std::chrono::minutes(61);
  g->Tick(ctx);
  EXPECT_EQ(alerts.size(), 2u);
  // Gateway c is recorded, so the org drops out of the open alarms and the next pass clears its
  // old text.
  Pin(nat_pin, "\"" + Digest('c') + "\"");
  g->Tick(ctx);
  // Clear receives the text that was raised, not one built from the new pin, so a receiver can
  // match the two.
  EXPECT_EQ(cleared, (std::vector<Raised>{{nat_pin.Text(), "site-node.pin-unlisted", text}}));
  EXPECT_EQ(alerts.size(), 2u);
  (void)no_pin;
}

// Two gates of two control instances, each with its own pool, record the
// same listing at the same time: one mark, both current.
TEST_F(SiteNodeGateTest, TwoGatesRace) {
  // A second store opened on the same database gives the other gate its own connections, so the
  // gates meet only in the database.
  auto other_store = store::Store::Open(ctx, db().control_url);
  ASSERT_TRUE(other_store) << other_store.error().text();
  core::Core other;
  other.DB = std::make_shared<store::Store>(std::move(*other_store));
  Publish(7, 'a', 'b');
  // The race depends on timing, so it is run three times. Emptying the marks and building new
  // gates makes both try to insert counter 7 in each round.
  for (int round = 0; round < 3; ++round) {
    Sql("DELETE FROM site_node_marks");
    auto a = Gate(), b = Gate(&other);
    std::thread ta([&] { a->Tick(ctx); }), tb([&] { b->Tick(ctx); });
    ta.join();
    tb.join();
    // Whichever gate comes second finds the mark of the first with equal content and accepts it,
    // so both have a listing.
    EXPECT_TRUE(a->Current()) << round;
    EXPECT_TRUE(b->Current()) << round;
    EXPECT_EQ(Marks(), 1) << round;
  }
  // The streamed text is evaluated only when the check fails, and then there is at least one alarm
  // to read.
  EXPECT_TRUE(alerts.empty()) << alerts[0].text;
  // Both threads have been joined by now, so no pass is still using this store.
  other.DB->Close();
}

}  // namespace
}  // namespace korvel::release
