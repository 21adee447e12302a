// Egress rows: declaration, the status moves with their gate, scope
// changes, the show, the lock every write takes first and the guarded
// writes against a writer that skips it.
#include "core/egress/egress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/egress_status.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/test_egress_fixture.h"
#include "core/service/errors.h"
#include "store/conn.h"

namespace korvel::core {
namespace {

constexpr std::string_view kOwn = "52.20.1.0/24";

// Adds the request, move and gateway helpers on top of EgressFixture. The tests that use it seed
// their rows straight into the database, so a row can start in a status that would otherwise take
// several moves to reach.
class EgressRowsTest : public testing::EgressFixture {
 protected:
  // The result is a request DeclareEgress accepts as it stands, and a case changes just the field
  // under test. The anchor is given by its slug, hq, while the row stores the site's id, so the
  // tests compare against site.
  DeclareEgressReq Req(std::string_view name = "out") {
    return {.Org = ParsedOrg(org),
            .Name = std::string(name),
            .CIDRs = {std::string(kOwn)},
            .AnchorSites = {"hq"},
            .Scope = {.org_wide = true},
            .Actor = "user:u1"};
  }
  // Passes the fixture's render along, which the gate uses on the way to active. The other
  // arguments stay fixed, so that a case is just a row name and a target status.
  Status Move(std::string_view name, std::string_view target) {
    return SetEgressStatus(core, ctx, ParsedOrg(org), name, target, "user:u1", render);
  }
  // A latched gateway at the site holding the row kOwn, seen from addr.
  std::string Holder(std::string_view name, std::string_view addr, std::string s = "") {
    // An empty s means the fixture's own site. Carrying kOwn is what ties the gateway to a row
    // seeded with that prefix.
    return SeedGateway(name, {.site = s.empty() ? site : s,
                              .seen_from = std::string(addr),
                              .carries = {std::string(kOwn)}});
  }
  // Turning success into "ok" lets one EXPECT_EQ cover both outcomes: an unexpected success shows
  // up as "ok" against the expected refusal text.
  std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }
};

TEST(EgressRowsPreCheck, RefusedBeforeAnyTransaction) {
  Core bare;  // no database: a check that reached one would crash
  // Each case breaks one rule and keeps the rest valid, so the text can come from one check alone.
  // The second and third take both sides of "exactly one": two sources given, then none.
  struct Case {
    std::string name;
    std::vector<std::string> cidrs;
    std::string ref;
    std::vector<std::string> anchors;
    std::string err;
  } cases[] = {
      {"Out", {"52.20.1.0/24"}, "", {"hq"}, "egress name \"Out\" isn't a lowercase slug"},
      {"out", {"52.20.1.0/24"}, "acme", {"hq"}, "give exactly one of --cidrs or --catalog_ref"},
      {"out", {}, "", {"hq"}, "give exactly one of --cidrs or --catalog_ref"},
      {"out",
       {"52.20.1.0/24"},
       "",
       {},
       "no anchor sites given: name the site whose gateways the traffic leaves through"},
  };
  for (const Case& c : cases) {
    Status st = DeclareEgress(bare, Context{},
                              {.Org = ParsedOrg("org_x"),
                               .Name = c.name,
                               .CIDRs = c.cidrs,
                               .CatalogRef = c.ref,
                               .AnchorSites = c.anchors});
    ASSERT_FALSE(st) << c.err;
    // The common prefix marks a policy refusal; err holds just the part that differs between the
    // cases.
    EXPECT_EQ(st.error().text(), "refused by policy: " + c.err);
  }
  // The target status is parsed before the row is looked up. Otherwise this call would need the
  // database that bare doesn't have.
  Status st = SetEgressStatus(bare, Context{}, ParsedOrg("org_x"), "out", "bogus", "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused by policy: status \"bogus\"");
}

TEST_F(EgressRowsTest, DeclareWritesTheRow) {
  // The tag has to exist before a scope can name it. Its flag is read back further down, where the
  // declare has turned it to false.
  SeedTag(ParsedOrg(org), "web", true);
  DeclareEgressReq r = Req();
  r.Scope = {.groups = {"web"}};
  // Read before the declare, because the check below compares the two values: a declare has to
  // raise the org's generation.
  int64_t gen = Gen(ParsedOrg(org));
  Status st = DeclareEgress(core, ctx, r);
  ASSERT_TRUE(st) << Text(st);
  store::db::EgressRow row = Row("out");
  EXPECT_EQ(row.status, EgressStatus::kDeclared);
  EXPECT_EQ(row.anchor_sites, std::vector<std::string>{site});
  ASSERT_TRUE(row.cidrs);
  EXPECT_EQ(row.cidrs->size(), 1u);
  // The row leaves the reference unset, while the audit detail further down shows it as an empty
  // string.
  EXPECT_FALSE(row.catalog_ref);
  // The stored scope keeps its empty ips list. The audit line drops it, which is why the two
  // expected texts differ.
  EXPECT_EQ(
      Value(fmt::format("SELECT device_scope::text FROM egress_rows WHERE org_id = '{}'", org)),
      R"({"ips": [], "groups": ["web"]})");
  EXPECT_EQ(ExitsOf("out"), "{}");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "egress.declare out");
  // Four JSON values joined without a separator: the prefix list, the anchor list, the scope and
  // the empty catalog reference. The anchor appears as the slug hq here, although the row holds
  // the site's id.
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "(detail->'cidrs')::text || (detail->'anchor_sites')::text || "
                      "(detail->'scope')::text || (detail->'catalog_ref')::text"),
            R"(["52.20.1.0/24"]["hq"]{"groups": ["web"]}"")");
  // A tag an egress scope uses stops being one Techs may apply.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT techs_may_apply::text FROM groups WHERE org_id = '{}' AND name = 'web'", org)),
      "false");

  // By catalog entry: the reference is stored, no prefixes.
  ASSERT_TRUE(
      AddEgressCatalog(core, ctx, ParsedOrg(org), "acme", "Acme", {"52.21.0.0/24"}, "user:u1"));
  // Starting from a new Req drops the web scope set above. The prefixes must be cleared as well,
  // since a request with both prefixes and a catalog reference is refused.
  r = Req("vendor");
  r.CIDRs.clear();
  r.CatalogRef = "acme";
  st = DeclareEgress(core, ctx, r);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(Row("vendor").catalog_ref, "acme");
  EXPECT_FALSE(Row("vendor").cidrs);
  // A new name keeps the vendor row out of it, so the refusal is about the unknown reference.
  r.Name = "nothing";
  r.CatalogRef = "nope";
  EXPECT_EQ(Text(DeclareEgress(core, ctx, r)),
            "refused by policy: 'nope' is not in the egress catalog. A Zizadi-Radudir adds it "
            "with `egress catalog-add`, then re-run.");
}

TEST_F(EgressRowsTest, DeclareRefusals) {
  std::string branch = SeedSite(ParsedOrg(org), "branch");
  // A second org without the overlay range that the fixture's org has, used by the last case.
  OrgID bare_org = SeedOrg();
  SeedRow("busy", "arming", "52.22.0.0/24", site);
  // The cases run in order against one database. "two" is refused first and then accepted under
  // the same name and prefix, which also shows that the refusal left nothing behind.
  struct Case {
    std::string name;
    DeclareEgressReq req;
    std::string err;  // empty: accepted
  } cases[] = {
      {"two anchors",
       [&] {
         auto r = Req("two");
         r.AnchorSites = {"hq", branch};
         return r;
       }(),
       "refused by policy: 2 anchor sites mean 2 public IPs the vendor must all allow: pass "
       "--any_of to mean it"},
      {"two anchors meant",
       [&] {
         auto r = Req("two");
         r.AnchorSites = {"hq", branch};
         r.AnyOf = true;
         return r;
       }(),
       ""},
      {"one site by id and by slug",
       [&] {
         auto r = Req("same");
         r.CIDRs = {"52.23.0.0/24"};
         r.AnchorSites = {site, "hq"};
         return r;
       }(),
       ""},
      {"unknown site",
       [&] {
         auto r = Req("lost");
         r.CIDRs = {"52.24.0.0/24"};
         r.AnchorSites = {"nowhere"};
         return r;
       }(),
       "not found: site nowhere"},
      {"redeclaring an arming row",
       [&] {
         auto r = Req("busy");
         r.CIDRs = {"52.25.0.0/24"};
         return r;
       }(),
       "refused by policy: egress busy is arming: deactivate it before declaring it again"},
      {"no overlay IPv4",
       [&] {
         auto r = Req();
         r.Org = bare_org;
         return r;
       }(),
       "refused by policy: egress needs the org's overlay IPv4 range, and this org has none"},
  };
  for (const Case& c : cases) {
    // Counted in the org of the request, not in the fixture's, because the last case declares in
    // bare_org.
    int64_t audits = AuditLines(c.req.Org);
    Status st = DeclareEgress(core, ctx, c.req);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << Text(st);
      // An accepted declare writes an audit line, so the unchanged count below holds for refusals
      // alone.
      continue;
    }
    EXPECT_EQ(Text(st), c.err) << c.name;
    EXPECT_EQ(AuditLines(c.req.Org), audits) << c.name;
  }
  // Both slugs and ids were given, yet the row holds ids, in the order of the request.
  EXPECT_EQ(Row("two").anchor_sites, (std::vector<std::string>{site, branch}));
  // The id and the slug name the same site and fold into one anchor. That is why this case passes
  // without AnyOf although it lists two entries.
  EXPECT_EQ(Row("same").anchor_sites, std::vector<std::string>{site});
}

// A retired row is declared again with new values; its exit addresses stay
// the empty object.
TEST_F(EgressRowsTest, RedeclareRetired) {
  std::string branch = SeedSite(ParsedOrg(org), "branch");
  SeedRow("out", "retired", "52.26.0.0/24", site);
  // Kept to tell an update from a delete and insert: a row written anew would get another creation
  // time. The org has a single row, so the query needs no name.
  std::string created =
      Value(fmt::format("SELECT created_at::text FROM egress_rows WHERE org_id = '{}'", org));
  DeclareEgressReq r = Req();
  r.AnchorSites = {"branch"};
  ASSERT_TRUE(DeclareEgress(core, ctx, r));
  store::db::EgressRow row = Row("out");
  EXPECT_EQ(row.status, EgressStatus::kDeclared);
  EXPECT_EQ(row.anchor_sites, std::vector<std::string>{branch});
  EXPECT_EQ(row.cidrs->front().String(), kOwn);
  EXPECT_EQ(ExitsOf("out"), "{}");
  EXPECT_EQ(Value(fmt::format("SELECT created_at::text FROM egress_rows WHERE org_id = '{}'", org)),
            created);
}

// One row per starting status, each with its own prefix. The wrong moves come first and leave the
// rows alone, so d is still declared when its allowed move to retired is tried.
TEST_F(EgressRowsTest, MovesAllowedFrom) {
  SeedRow("d", "declared", "52.27.0.0/24", site);
  SeedRow("a", "arming", "52.27.1.0/24", site);
  SeedRow("r", "retired", "52.27.2.0/24", site);
  struct Case {
    std::string row, target, err;
  } cases[] = {
      {"d", "active", "refused by policy: egress d is declared: arm it first (egress arm)"},
      {"a", "arming", "refused by policy: egress a is arming: only a declared row is armed"},
      {"r", "retired", "refused by policy: egress r is retired: it is already retired"},
      {"r", "active", "refused by policy: egress r is retired: arm it first (egress arm)"},
      {"missing", "retired", "not found"},
  };
  // Taken before the refused moves and compared after them, ahead of the one move that succeeds
  // and writes a line.
  int64_t audits = AuditLines(ParsedOrg(org));
  for (const Case& c : cases) EXPECT_EQ(Text(Move(c.row, c.target)), c.err) << c.row << c.target;
  // The text alone wouldn't prove the error's kind, which callers test with Is.
  EXPECT_TRUE(Is(Move("missing", "arming").error(), kErrNotFound));
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);
  // A declared row may be retired directly, without being armed first.
  ASSERT_TRUE(Move("d", "retired"));
  EXPECT_EQ(StatusOf("d"), "retired");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            "egress.retired d {}");
}

TEST_F(EgressRowsTest, ArmingNeedsAnActiveGatewayAtEveryAnchor) {
  std::string branch = SeedSite(ParsedOrg(org), "branch");
  // Anchors are seeded as site ids joined by commas, here hq and branch.
  SeedRow("out", "declared", kOwn, fmt::format("{},{}", site, branch));
  // Not latched, yet enough for arming: this step asks for an active gateway, and the latch
  // matters later, at activation.
  SeedGateway("gw-hq", {.site = site, .latched = false});
  SeedGateway("gw-b1", {.site = branch, .status = "pending"});
  // Neither pending nor suspended counts as active, so the branch has two gateways and still
  // refuses the move.
  SeedGateway("gw-b2", {.site = branch, .status = "suspended"});
  EXPECT_EQ(Text(Move("out", "arming")),
            fmt::format("refused by policy: anchor site {} has no active gateway yet", branch));
  // Just gw-b1 becomes active and gw-b2 stays suspended: one active gateway per anchor is enough.
  Sql(fmt::format("UPDATE devices SET status = 'active' WHERE org_id = '{}' AND name = 'gw-b1'",
                  org));
  ASSERT_TRUE(Move("out", "arming"));
  EXPECT_EQ(StatusOf("out"), "arming");
  EXPECT_EQ(ExitsOf("out"), "{}");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb"), "egress.arming");
}

TEST_F(EgressRowsTest, ScopeMustReadAndNameDevices) {
  SeedGateway("gw", {.site = site});
  // An empty scope and one whose ips is a number instead of a list. The first parses but names
  // nothing, the second can't be read, and the refusals differ.
  SeedRow("empty", "declared", "52.28.0.0/24", site, "{}");
  SeedRow("broken", "arming", "52.28.1.0/24", site, R"({"ips": 5})");
  EXPECT_EQ(Text(Move("empty", "arming")),
            "refused by policy: egress empty names no devices: set its scope (egress scope set) "
            "first");
  // Checked by its start and end, because the parser's own message stands in between and isn't
  // fixed here.
  std::string broken = Text(Move("broken", "active"));
  EXPECT_TRUE(
      broken.starts_with("refused by policy: egress broken's scope doesn't read "
                         "(device_scope {\"ips\": 5}: "))
      << broken;
  EXPECT_TRUE(broken.ends_with("): set it again (egress scope set)")) << broken;

  // A predecessor-imported org takes the empty scope and skips the gate:
  // activation writes no exit addresses.
  MarkV0(ParsedOrg(org));
  // With renders failing, an activation that ran the gate would be refused, so the success below
  // shows the gate was skipped.
  FailRenders(NotBuilt("RenderDevice"));
  // Plants an address in the row so that the empty object after arming proves a write, not just a
  // value that was there all along. The doubled braces are fmt's escape for single ones.
  Sql(
      fmt::format("UPDATE egress_rows SET exit_addrs = '{{\"x\": \"1.2.3.4\"}}' WHERE org_id = "
                  "'{}' AND name = 'empty'",
                  org));
  ASSERT_TRUE(Move("empty", "arming"));
  EXPECT_EQ(ExitsOf("empty"), "{}");
  Status st = Move("empty", "active");
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(StatusOf("empty"), "active");
  EXPECT_EQ(ExitsOf("empty"), "{}");
}

// Activation records the gate's exit addresses; activating again re-gates
// and replaces them; a refused re-activation leaves the row as it was.
TEST_F(EgressRowsTest, ActivationThroughTheGate) {
  SeedRow("out", "arming", kOwn, site);
  // Both gateways are seen from one address, so the site gets a single exit address, stored under
  // the site's id.
  std::string a = Holder("gw-a", "198.51.100.7");
  std::string b = Holder("gw-b", "198.51.100.7");
  Status st = Move("out", "active");
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(ExitsOf("out"), fmt::format(R"({{"{}": "198.51.100.7"}})", site));

  // Both move together to the new address, so the site still has one address and the second
  // activation can replace the old value.
  Sql(fmt::format("UPDATE devices SET seen_from = '203.0.113.5' WHERE id IN ('{}', '{}')", a, b));
  ASSERT_TRUE(Move("out", "active"));
  EXPECT_EQ(ExitsOf("out"), fmt::format(R"({{"{}": "203.0.113.5"}})", site));

  // Clearing this time unlatches gw-b alone. One gateway that isn't ready refuses the whole
  // activation, even with gw-a still fine.
  Sql(fmt::format("UPDATE devices SET edge_live_since = NULL WHERE id = '{}'", b));
  int64_t audits = AuditLines(ParsedOrg(org));
  st = Move("out", "active");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      Text(st).starts_with("refused by policy: egress out can't go active yet: gw-b (hq): "
                           "active but not latched"))
      << Text(st);
  EXPECT_EQ(StatusOf("out"), "active");
  EXPECT_EQ(ExitsOf("out"), fmt::format(R"({{"{}": "203.0.113.5"}})", site));
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audits);

  // Retiring an active row is allowed and empties its exit addresses.
  ASSERT_TRUE(Move("out", "retired"));
  EXPECT_EQ(ExitsOf("out"), "{}");
}

// A new scope of an active row takes effect without a new gate and keeps
// the exit addresses.
TEST_F(EgressRowsTest, ScopeChanges) {
  std::string laptop = SeedDevice(ParsedOrg(org), "laptop", "endpoint", "10.9.0.5");
  const std::string exits = fmt::format(R"({{"{}": "198.51.100.7"}})", site);
  // Seeded as active with an exit address, which the scope change has to leave exactly as it is.
  SeedRow("out", "active", kOwn, site, R"({"ips": [], "org_wide": true})", exits);
  SeedRow("old", "retired", "52.29.0.0/24", site);
  // A gate would fail.
  FailRenders(NotBuilt("RenderDevice"));
  Status st = SetEgressScope(core, ctx, ParsedOrg(org), "out", "user:u1", {}, {laptop}, false);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT device_scope::text FROM egress_rows WHERE org_id = '{}' AND name = 'out'", org)),
      fmt::format(R"({{"ips": ["10.9.0.5"], "devices": ["{}"]}})", laptop));
  EXPECT_EQ(ExitsOf("out"), exits);
  EXPECT_EQ(StatusOf("out"), "active");
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            fmt::format(R"(egress.scope {{"devices": ["{}"]}})", laptop));

  EXPECT_EQ(Text(SetEgressScope(core, ctx, ParsedOrg(org), "old", "user:u1", {}, {}, true)),
            "refused by policy: egress old is retired: declare it again");
  // The same call that passed above is refused once the org is marked as imported, so the mark
  // alone makes the difference.
  MarkV0(ParsedOrg(org));
  EXPECT_EQ(Text(SetEgressScope(core, ctx, ParsedOrg(org), "out", "user:u1", {}, {laptop}, false)),
            "refused by policy: egress out is active in a v0-imported org: its scope would change "
            "what the bridged devices get now; that waits for the native egress render "
            "(deactivate and declare it again meanwhile)");
}

// Every write takes the egress lock as its first statement: while another
// transaction holds it, each waits and nothing is written; the show takes
// no lock.
TEST_F(EgressRowsTest, WritesWaitForTheEgressLock) {
  SeedRow("live", "active", kOwn, site);
  // The order matters: declare creates the row fresh that the scope case then changes, and the
  // counts in before and after build on what earlier cases wrote.
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::function<std::string()> state;  // what the write changes
    std::string before, after;
  } cases[] = {
      {"declare",
       [&] {
         DeclareEgressReq r = Req("fresh");
         r.CIDRs = {"52.33.0.0/24"};
         return DeclareEgress(core, ctx, r);
       },
       [&] {
         return std::to_string(Count(fmt::format("FROM egress_rows WHERE org_id = '{}'", org)));
       },
       "1", "2"},
      {"status", [&] { return Move("live", "retired"); }, [&] { return StatusOf("live"); },
       "active", "retired"},
      {"scope",
       [&] {
         return SetEgressScope(core, ctx, ParsedOrg(org), "fresh", "user:u1", {"web"}, {}, false);
       },
       [&] {
         return Value(fmt::format(
             "SELECT device_scope::text FROM egress_rows WHERE org_id = '{}' AND name = 'fresh'",
             org));
       },
       R"({"ips": [], "org_wide": true})", R"({"ips": [], "groups": ["web"]})"},
      {"catalog",
       [&] {
         return AddEgressCatalog(core, ctx, ParsedOrg(org), "acme", "Acme", {"52.32.0.0/24"},
                                 "user:u1");
       },
       [&] {
         return std::to_string(Count(fmt::format("FROM egress_catalog WHERE org_id = '{}'", org)));
       },
       "0", "1"},
  };
  // The scope case names this tag, so it is seeded ahead of the loop.
  SeedTag(ParsedOrg(org), "web");
  for (const Case& c : cases) {
    // The key must be the one the writes lock, the prefix followed by the org id. With another key
    // no writer would wait and AwaitWaiting would fail.
    auto holder = HoldLock("korvel.egress:" + org);
    ASSERT_TRUE(holder) << c.name;
    int64_t audits = AuditLines(ParsedOrg(org));
    Status st = Ok();
    // The write blocks on the held lock, so it needs its own thread. st is read again only after
    // the join, which keeps the two threads from touching it at once.
    std::thread t([&] { st = c.op(); });
    ASSERT_TRUE(AwaitWaiting(1)) << c.name;
    // Read while the writer is waiting: the old value shows that nothing was written ahead of the
    // lock.
    EXPECT_EQ(c.state(), c.before) << c.name;
    EXPECT_EQ(AuditLines(ParsedOrg(org)), audits) << c.name;
    // Has to return while the lock is still held; a show that took it would hang here.
    auto shown = ShowEgress(core, ctx, ParsedOrg(org), "live", render);
    EXPECT_TRUE(shown) << c.name << ": " << testing::Err(shown);
    // The release must come before the join, or the join would wait for a thread that waits for
    // this lock.
    Release(*holder);
    t.join();
    EXPECT_TRUE(st) << c.name << ": " << Text(st);
    EXPECT_EQ(c.state(), c.after) << c.name;
  }
}

// A writer that skips the lock and changes the row's status between the
// read and the write is caught by the guarded statements.
TEST_F(EgressRowsTest, GuardedWritesCatchAnUnlockedWriter) {
  SeedRow("live", "active", kOwn, site);
  SeedRow("fresh", "declared", "52.30.0.0/24", site);
  // sneak is the status the other writer sets behind the operation's back, and the one that must
  // remain at the end.
  struct Case {
    std::string row, sneak;
    std::function<Status()> op;
    std::string err;
  } cases[] = {
      {"live", "retired", [&] { return Move("live", "retired"); },
       "conflict: egress live changed meanwhile"},
      {"fresh", "active",
       [&] {
         auto r = Req("fresh");
         r.CIDRs = {"52.31.0.0/24"};
         return DeclareEgress(core, ctx, r);
       },
       "conflict: egress fresh went live meanwhile: deactivate it before declaring it again"},
  };
  for (const Case& c : cases) {
    // A connection of its own, since its transaction has to stay open while the operation under
    // test runs on another.
    auto sneak = store::Conn::Connect(ctx, db().admin_url);
    ASSERT_TRUE(sneak) << testing::Err(sneak);
    // The update stays uncommitted and holds the row's lock. The operation still reads the old
    // status, passes its checks and then blocks on its own write to the row.
    ASSERT_TRUE((*sneak)->ExecSimple(
        ctx, fmt::format("BEGIN; UPDATE egress_rows SET status = '{}' WHERE org_id = '{}' AND "
                         "name = '{}'",
                         c.sneak, org, c.row)));
    Status st = Ok();
    std::thread t([&] { st = c.op(); });
    ASSERT_TRUE(SomeoneBlocked()) << c.row;
    // Once this commits, the blocked statement sees the new status, its guard no longer matches,
    // and the operation answers with a conflict instead of overwriting the row.
    ASSERT_TRUE((*sneak)->ExecSimple(ctx, "COMMIT"));
    t.join();
    EXPECT_EQ(Text(st), c.err) << c.row;
    EXPECT_TRUE(Is(st.error(), kErrConflict)) << c.row;
    EXPECT_EQ(StatusOf(c.row), c.sneak) << c.row;
  }
}

TEST_F(EgressRowsTest, ShowArmingRowWithItsGate) {
  SeedRow("out", "arming", kOwn, site);
  Holder("gw-a", "198.51.100.7");
  // Not latched, so the gate has one ready and one refused gateway to report.
  SeedGateway("gw-b", {.site = site, .latched = false});
  auto v = ShowEgress(core, ctx, ParsedOrg(org), "out", render);
  ASSERT_TRUE(v) << testing::Err(v);
  EXPECT_EQ(v->gateways, (std::vector<std::string>{"gw-a", "gw-b"}));
  ASSERT_EQ(v->gate.size(), 2u);
  EXPECT_TRUE(v->gate[0].ready);
  EXPECT_FALSE(v->gate[1].ready);
  // The show succeeds and carries the refusal as data, without the "refused by policy" prefix that
  // a failed move puts before the same text.
  EXPECT_TRUE(
      v->gate_refusal.starts_with("egress out can't go active yet: gw-b (hq): active but "
                                  "not latched"))
      << v->gate_refusal;
  EXPECT_TRUE(v->exit_addrs.empty());
  EXPECT_EQ(v->cidrs, std::vector<std::string>{std::string(kOwn)});
}

TEST_F(EgressRowsTest, ShowActiveRowMarksHeldGateways) {
  std::string alpha = SeedSite(ParsedOrg(org), "alpha");
  // Two anchors, but an exit address recorded for hq alone. The scope has an empty ips list and so
  // names nothing.
  SeedRow("out", "active", kOwn, fmt::format("{},{}", site, alpha), R"({"ips": []})",
          fmt::format(R"({{"{}": "198.51.100.7"}})", site));
  Holder("gw-a", "198.51.100.7");
  Holder("gw-b", "198.51.100.8");
  Holder("gw-c", "198.51.100.7", alpha);
  SeedDevice(ParsedOrg(org), "laptop", "endpoint", "10.9.0.5");
  SeedDevice(ParsedOrg(org), "phone", "mobile", "10.9.0.6");
  SeedDevice(ParsedOrg(org), "server", "relay", "10.9.0.8");
  auto v = ShowEgress(core, ctx, ParsedOrg(org), "out", render);
  ASSERT_TRUE(v) << testing::Err(v);
  // The row lists hq before alpha and the view gives alpha first, so the order isn't the row's.
  EXPECT_EQ(v->anchor_sites, (std::vector<std::string>{"alpha", "hq"}));
  EXPECT_EQ(v->exit_addrs, (std::map<std::string, std::string>{{"hq", "198.51.100.7"}}));
  EXPECT_EQ(v->gate_refusal, "");
  ASSERT_EQ(v->gate.size(), 3u);
  std::map<std::string, bool> held;
  for (const EgressGatewayState& g : v->gate) held[g.name] = g.held;
  EXPECT_EQ(held, (std::map<std::string, bool>{{"gw-a", false}, {"gw-b", true}, {"gw-c", true}}));
  // The laptop and the phone count; the relay and the three gateways don't.
  EXPECT_EQ(v->scoped_devices, 2) << "a scope naming nothing covers every endpoint and phone";

  // A scope of addresses only counts the active endpoints and phones listed.
  Sql(fmt::format(
      "UPDATE egress_rows SET device_scope = '{{\"ips\": [\"10.9.0.6\", \"10.9.0.8\"]}}' WHERE "
      "org_id = '{}'",
      org));
  v = ShowEgress(core, ctx, ParsedOrg(org), "out", render);
  ASSERT_TRUE(v) << testing::Err(v);
  EXPECT_EQ(v->scoped_devices, 1);

  // A predecessor-imported org shows no gate.
  MarkV0(ParsedOrg(org));
  v = ShowEgress(core, ctx, ParsedOrg(org), "out", render);
  ASSERT_TRUE(v) << testing::Err(v);
  EXPECT_EQ(v->gate_note, "ungated: a v0-imported org keeps v0's attestation until its flip");
  EXPECT_TRUE(v->gate.empty());
  // The row still stores the hq address; the view leaves it out for an imported org.
  EXPECT_TRUE(v->exit_addrs.empty());
  EXPECT_TRUE(Is(ShowEgress(core, ctx, ParsedOrg(org), "missing", render).error(), kErrNotFound));
}

// The view's JSON: lists that are empty stay, the members marked as left
// out when empty go.
TEST_F(EgressRowsTest, ShowDeclaredRowAsJSON) {
  // Seeded without anchors, so anchor_sites and gateways show how an empty list is written.
  SeedRow("out", "declared", kOwn, "", R"({"ips": [], "groups": ["web"]})");
  auto v = ShowEgress(core, ctx, ParsedOrg(org), "out", render);
  ASSERT_TRUE(v) << testing::Err(v);
  EXPECT_EQ(json::Marshal(*v),
            R"({"name":"out","status":"declared","cidrs":["52.20.1.0/24"],"anchor_sites":[],)"
            R"("scope":{"ips":[],"groups":["web"]},"scoped_devices":0,"gateways":[]})");
  // ready is written although it is false, and held appears here because it is set.
  EgressGatewayState held{.name = "gw", .site = "hq", .why = "w", .held = true};
  EXPECT_EQ(json::Marshal(held),
            R"({"name":"gw","site":"hq","ready":false,"why":"w","held":true})");
}

TEST(EgressRowsCover, ScopeCoversDevice) {
  store::db::Device laptop{.id = "dev_l", .groups = {"web"}, .v4_addr = *IPAddr::Parse("10.9.0.5")};
  // No address at all, so a scope made of addresses can't cover it, whereas a tag, its id or the
  // whole org can.
  store::db::Device bare{.id = "dev_b", .groups = {"ops"}};
  // The fourth case gives the laptop's address along with a tag the laptop lacks. The expected
  // false shows that addresses count only when the scope has no other selector.
  struct Case {
    std::string name;
    EgressScope scope;
    bool laptop, bare;
  } cases[] = {
      {"org-wide", {.org_wide = true}, true, true},
      {"by tag", {.groups = {"web"}}, true, false},
      {"by device", {.devices = {"dev_b"}}, false, true},
      {"by tag, addresses ignored", {.ips = {"10.9.0.5"}, .groups = {"ops"}}, false, true},
      {"by address", {.ips = {"10.9.0.5"}}, true, false},
      {"names nothing", {}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EgressScopeCovers(c.scope, laptop), c.laptop) << c.name;
    EXPECT_EQ(EgressScopeCovers(c.scope, bare), c.bare) << c.name;
  }
}

}  // namespace
}  // namespace korvel::core
