/*
 * Runs CreateImportedOrg against a real database and reads the rows back with SQL, so the tests
 * check what was committed as well as what was answered. Req builds a request that clashes with no
 * other, as its handle, ranges and slug come from one serial number; each test then changes just
 * the field it is about. Two process-wide or shared hooks steer the code under test:
 * drawLocalPrefix supplies random prefixes, and the fake edge's CheckSiteNodePin decides on image
 * pins. Row counts taken before and after a call show that nothing was left behind.
 */
#include "core/bundle/v0import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/bundle/bundle_testing.h"
#include "core/org/create.h"
#include "core/org/settings.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/errors.h"
#include "store/db/orgs.h"

namespace korvel::core {
namespace {

using bundletest::ExpectError;
using bundletest::TwoInstances;
using store::db::qtest::Text;

// A well-formed digest with a recognisable start: its first nine characters, "sha256:ff", are what
// the refusal text below quotes.
const std::string kPin = "sha256:" + std::string(64, 'f');

class ImportedOrgTest : public TwoInstances {
 protected:
  void TearDown() override {
    // DrawnPrefix installs a lambda that refers to its own local queue. The hook outlives the test
    // body, so the real function goes back here before another test can draw.
    drawLocalPrefix = RandomLocalPrefix;
    TwoInstances::TearDown();
  }

  // DisplayName is left empty, so the org is shown under its handle unless a test sets one.
  ImportedOrgReq Req(int n) {
    return {.Handle = fmt::format("old{}", n),
            .V6Prefix = V6(n),
            .V4Prefix = V4(n),
            .Slug = fmt::format("old-{}", n),
            .Actor = "system:import-v0"};
  }
  // Counts the rows of the whole table, not of one org, so a before and after comparison holds
  // only while nothing else claims handles.
  std::string Directory() { return Value("SELECT count(*) FROM org_handles"); }

  // The org's settings, key to compact JSON.
  std::map<std::string, std::string> SettingsOf(const std::string& org) {
    // Values go through json::Marshal again, so the spacing the database stores can't make a
    // comparison fail.
    std::map<std::string, std::string> out;
    Status st = a_->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (const auto& row : KORVEL_TRY(store::db::ListOrgSettings(ctx, tx, org)))
        out[row.key] = json::Marshal(row.value);
      return Ok();
    });
    // A fatal assertion can't be used in a function that returns a value; on a failed read the
    // test is marked failed and gets whatever was collected.
    EXPECT_TRUE(st) << Text(st);
    return out;
  }
};

TEST_F(ImportedOrgTest, MakesTheOrgWithoutKeys) {
  int n = Serial();
  ImportedOrgReq req = Req(n);
  // Stored as given: a decomposed name stays decomposed.
  req.DisplayName = "Cafe\xcc\x81";
  // The address after the network address leaves a host bit set. The row is expected to hold V4(n)
  // itself, which shows that the range is masked before it is stored.
  req.V4Prefix = *IPPrefix::Parse(V4(n).Addr().Next().String() + "/24");
  req.Settings = {{"dormant_after", "720h"}, {"renew_fraction", 0.5}};
  auto made = CreateImportedOrg(*a_, ctx, req);
  ASSERT_TRUE(made) << Text(made);
  EXPECT_TRUE(made->created);
  const std::string o = made->id;
  EXPECT_TRUE(o.starts_with("org_")) << o;

  // The name is compared as hex, since a composed and a decomposed é look alike when printed:
  // 43616665cc81 is "Cafe" plus the combining accent, while the composed form would end in c3a9.
  // The final "t" says that no anchor is set.
  EXPECT_EQ(Value("SELECT concat_ws(' ', handle, encode(convert_to(display_name, 'UTF8'), 'hex'), "
                  "status, registry_state, owner_less, render_profile, v6_prefix, v4_prefix, "
                  "anchor_kid IS NULL) FROM orgs WHERE id = '" +
                  o + "'"),
            fmt::format("old{} 43616665cc81 active unregistered f v0compat {} {} t", n,
                        V6(n).String(), V4(n).String()));
  // Counts are never negative, so a sum of 0 means that both tables are empty for this org.
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM cas WHERE org_id = '" + o +
                  "') + (SELECT count(*) FROM trust_docs WHERE org_id = '" + o + "')"),
            "0");
  // The creation settings but tech_mintable, the request's over them, the
  // slug, and the default zones of the predecessor's names.
  std::map<std::string, std::string> want;
  // Built in the order ImportedSettings uses, so later entries win: dormant_after from the request
  // must replace the creation value. RawJson passes the text through as JSON instead of quoting it
  // as a string.
  for (const auto& [k, v] : CreationSettings())
    if (k != "tech_mintable") want[k] = json::Marshal(json::RawJson{v});
  want["dormant_after"] = R"("720h")";
  want["renew_fraction"] = "0.5";
  want["v0_slug"] = fmt::format(R"("old-{}")", n);
  want["default_zone"] = R"("user")";
  want["default_nat_zone"] = R"("resource")";
  EXPECT_EQ(SettingsOf(o), want);
  ASSERT_TRUE(want.count("checkin_interval_s")) << "the creation settings are there";

  // The serial is the third group of the /48 in hex, so n = 26 gives fd14:4fb9:1a. The subnets 0,
  // 1 and 2 then follow in the order infra, devices, tech.
  std::string p = fmt::format("fd14:4fb9:{:x}", n);
  EXPECT_EQ(Value("SELECT string_agg(prefix || ' ' || purpose, ', ' ORDER BY prefix) FROM prefixes "
                  "WHERE org_id = '" +
                  o + "'"),
            fmt::format("{0}::/64 infra, {0}:1::/64 devices, {0}:2::/64 tech", p));
  EXPECT_EQ(
      Value("SELECT string_agg(name, ',' ORDER BY name) FROM net_zones WHERE org_id = '" + o + "'"),
      "infra,resource,user,user-resource");
  EXPECT_EQ(Value("SELECT string_agg(id || ' ' || source, ', ' ORDER BY id) FROM firewall_rules "
                  "WHERE org_id = '" +
                  o + "'"),
            "default-icmp zone:ping, default-profiles zone:profiles, default-tech zone:tech");
  // The keys come back in jsonb's order, shorter ones first, and not in the order ImportV0Detail
  // declares them.
  EXPECT_EQ(
      Value("SELECT actor || ' ' || verb || ' ' || subject || ' ' || detail::text FROM audit "
            "WHERE org_id = '" +
            o + "'"),
      fmt::format(
          R"(system:import-v0 org.import-v0 {} {{"v4": "{}", "v6": "{}", "handle": "old{}"}})", o,
          V4(n).String(), V6(n).String(), n));
}

// The handle decides: whatever else a later call asks, it answers the org
// that holds the handle and writes nothing.
TEST_F(ImportedOrgTest, IdempotentOnTheHandle) {
  int n = Serial();
  auto first = CreateImportedOrg(*a_, ctx, Req(n));
  ASSERT_TRUE(first) << Text(first);
  std::string dir = Directory();
  std::string lines = Value("SELECT count(*) FROM audit");
  // A new serial gives this request its own ranges and slug, so the handle set next is all it
  // shares with the first import.
  ImportedOrgReq other = Req(Serial());
  other.Handle = Req(n).Handle;
  other.DisplayName = "Another";
  other.Settings = {{"dormant_after", "1h"}};
  auto again = CreateImportedOrg(*a_, ctx, other);
  ASSERT_TRUE(again) << Text(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(Directory(), dir);
  EXPECT_EQ(Value("SELECT count(*) FROM audit"), lines);
  // Still the creation value: the "1h" of the second request must not reach an org that already
  // exists.
  EXPECT_EQ(SettingsOf(first->id).at("dormant_after"), R"("1440h")");

  // A deleted org that still holds its handle is the answer too.
  Sql("UPDATE orgs SET status = 'deleted' WHERE id = '" + first->id + "'");
  // Only the org's status was changed, so its directory row still answers the lookup, and the
  // import makes no new org in place of the deleted one.
  auto tomb = CreateImportedOrg(*a_, ctx, other);
  ASSERT_TRUE(tomb) << Text(tomb);
  EXPECT_EQ(tomb->id, first->id);
  EXPECT_FALSE(tomb->created);
}

// Refused, or failed after the handle claim: the directory is as before.
TEST_F(ImportedOrgTest, FailuresLeaveNoDirectoryRow) {
  int held = Serial();
  ASSERT_TRUE(CreateImportedOrg(*a_, ctx, Req(held)));
  struct Case {
    std::string name;
    std::function<void(ImportedOrgReq&)> edit;
    std::string want;  // the text, or the SQLSTATE of a database refusal
    bool refused = false;
    bool conflict = false;
  };
  // The cases stop at different steps. Bad handles and the image pin are refused before the handle
  // is claimed; the NAT region, the held /48 and the /47 fail after the claim was committed, so
  // they also exercise giving it back. 23514 is PostgreSQL's check violation, which is neither a
  // refusal nor a conflict.
  const std::vector<Case> cases = {
      {"empty", [](auto& r) { r.Handle.clear(); },
       R"(refused by policy: invalid or reserved handle "")", true},
      {"upper case", [](auto& r) { r.Handle = "Old"; },
       R"(refused by policy: invalid or reserved handle "Old")", true},
      {"leading hyphen", [](auto& r) { r.Handle = "-old"; },
       R"(refused by policy: invalid or reserved handle "-old")", true},
      {"trailing hyphen", [](auto& r) { r.Handle = "old-"; },
       R"(refused by policy: invalid or reserved handle "old-")", true},
      {"64 characters", [](auto& r) { r.Handle = std::string(64, 'a'); },
       fmt::format(R"(refused by policy: invalid or reserved handle "{}")", std::string(64, 'a')),
       true},
      {"reserved", [](auto& r) { r.Handle = "console"; },
       R"(refused by policy: invalid or reserved handle "console")", true},
      {"/48 in the NAT region",
       [](auto& r) { r.V6Prefix = *IPPrefix::Parse("fd14:4fbb:fff1:77::/48"); },
       "refused by policy: the org prefix fd14:4fbb:fff1::/48 is in the NAT region "
       "fd14:4fbb:fff0::/44",
       true},
      {"/48 another org holds", [&](auto& r) { r.V6Prefix = V6(held); },
       fmt::format("conflict: the /48 {} is held by another org", V6(held).String()), false, true},
      {"not a /48", [](auto& r) { r.V6Prefix = *IPPrefix::Parse("fd14:4fb9:fffe::/47"); }, "23514"},
      {"site-node image off the listing",
       [](auto& r) {
         r.Settings = {{"site_node_image", kPin.c_str()}};
       },
       "import: refused by policy: sha256:ff isn't the listing's gateway image", true},
  };
  std::vector<std::string> pinned;
  // Only the last case carries a site_node_image, so this must be called exactly once over the
  // whole table; the comparison after the loop checks that.
  core::ports::testing::FakeEdge(*a_).CheckSiteNodePin = [&](const Context&,
                                                             std::string_view digest) -> Status {
    pinned.emplace_back(digest);
    return Fail(Refusef("{} isn't the listing's gateway image", digest.substr(0, 9)));
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ImportedOrgReq req = Req(Serial());
    tc.edit(req);
    std::string dir = Directory();
    auto made = CreateImportedOrg(*a_, ctx, req);
    ASSERT_FALSE(made) << made->id;
    ExpectError(store::db::qtest::StatusOf(made), tc.want);
    EXPECT_EQ(Is(made.error(), kErrRefused), tc.refused);
    EXPECT_EQ(Is(made.error(), kErrConflict), tc.conflict);
    // For the later cases the row was added and deleted again, so an equal count proves the
    // release ran.
    EXPECT_EQ(Directory(), dir);
  }
  // The slot saw the digest, not its JSON text.
  EXPECT_EQ(pinned, std::vector<std::string>{kPin});

  // With no check built in, the import must fail instead of accepting the pin unchecked. The error
  // isn't a refusal, so it comes through without the "import: " prefix.
  core::ports::testing::FakeEdge(*a_).CheckSiteNodePin =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::CheckSiteNodePin);
  ImportedOrgReq req = Req(Serial());
  req.Settings = {{"site_node_image", kPin.c_str()}};
  auto unchecked = CreateImportedOrg(*a_, ctx, req);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().text(), "core: checkSiteNodePin isn't built in this build");
}

TEST_F(ImportedOrgTest, PinnedSiteNodeImageIsKept) {
  core::ports::testing::FakeEdge(*a_).CheckSiteNodePin = [](const Context&, std::string_view) {
    return Status();
  };
  ImportedOrgReq req = Req(Serial());
  req.Settings = {{"site_node_image", kPin.c_str()}};
  auto made = CreateImportedOrg(*a_, ctx, req);
  ASSERT_TRUE(made) << Text(made);
  EXPECT_EQ(SettingsOf(made->id).at("site_node_image"), json::Marshal(kPin));
}

// Without a /48 one is drawn from the org space, and drawn again while the
// draw hits one another org holds.
TEST_F(ImportedOrgTest, DrawnPrefix) {
  ImportedOrgReq req = Req(Serial());
  req.V6Prefix.reset();
  auto made = CreateImportedOrg(*a_, ctx, req);
  ASSERT_TRUE(made) << Text(made);
  auto v6 = IPPrefix::Parse(Value("SELECT v6_prefix FROM orgs WHERE id = '" + made->id + "'"));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(OrgSpace().ContainsPrefix(*v6)) << v6->String();
  EXPECT_NE(*v6, InfraPrefix());
  EXPECT_FALSE(v6->Overlaps(NATRegion())) << v6->String();

  int held = Serial(), free = Serial();
  ASSERT_TRUE(CreateImportedOrg(*a_, ctx, Req(held)));
  // The first draw hits the held /48 and its insert fails, so withFreePrefix has to draw again and
  // gets the free one.
  std::deque<IPPrefix> draws = {V6(held), V6(free)};
  drawLocalPrefix = [&]() -> Result<IPPrefix> {
    IPPrefix p = draws.front();
    draws.pop_front();
    return p;
  };
  ImportedOrgReq drawn = Req(Serial());
  drawn.V6Prefix.reset();
  auto second = CreateImportedOrg(*a_, ctx, drawn);
  ASSERT_TRUE(second) << Text(second);
  EXPECT_EQ(Value("SELECT v6_prefix FROM orgs WHERE id = '" + second->id + "'"), V6(free).String());
  // Both draws were used, so the held prefix really was tried first.
  EXPECT_TRUE(draws.empty());
}

// The predecessor's range is taken as given: another org's range is no bar.
TEST_F(ImportedOrgTest, OverlappingRangeIsAccepted) {
  int n = Serial();
  ASSERT_TRUE(CreateImportedOrg(*a_, ctx, Req(n)));
  ImportedOrgReq same = Req(Serial());
  same.V4Prefix = V4(n);
  auto made = CreateImportedOrg(*a_, ctx, same);
  ASSERT_TRUE(made) << Text(made);
  EXPECT_TRUE(made->created);
  EXPECT_EQ(Value("SELECT v4_prefix FROM orgs WHERE id = '" + made->id + "'"), V4(n).String());
}

// Two imports of one handle at once: one org, made once; the other call
// answers it or loses the handle claim with a conflict.
TEST_F(ImportedOrgTest, ConcurrentImportsOfOneHandle) {
  for (int round = 0; round < 5; ++round) {
    // The two requests differ in ranges and slug, so the handle is the only thing they can collide
    // on.
    ImportedOrgReq one = Req(Serial()), two = Req(Serial());
    two.Handle = one.Handle;
    // Each thread writes its own element, and both are read only after the join, so no lock is
    // needed.
    Result<ImportedOrg> got[2];
    std::thread t([&] { got[1] = CreateImportedOrg(*a_, ctx, two); });
    got[0] = CreateImportedOrg(*a_, ctx, one);
    t.join();
    int created = 0;
    std::string id;
    for (const auto& g : got)
      if (g && g->created) {
        ++created;
        id = g->id;
      }
    ASSERT_EQ(created, 1) << Text(got[0]) << " / " << Text(got[1]);
    for (const auto& g : got) {
      if (g) {
        EXPECT_EQ(g->id, id);
      } else {
        // Happens when both calls look the handle up before either has claimed it. The loser's
        // insert fails and it returns without releasing anything, as the directory row belongs to
        // the winner; the counts below would show 0 if it were deleted.
        EXPECT_TRUE(Is(g.error(), kErrConflict)) << Text(g);
      }
    }
    EXPECT_EQ(Value("SELECT count(*) FROM org_handles WHERE handle = '" + one.Handle + "'"), "1");
    EXPECT_EQ(Value("SELECT count(*) FROM orgs WHERE handle = '" + one.Handle + "'"), "1");
  }
}

}  // namespace
}  // namespace korvel::core
