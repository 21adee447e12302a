/*
 * Tests the NAT64 plan at three levels. The Nat64Plan cases call the pure functions with fixed
 * inputs. Nat64DB runs draws and site assignments in real org transactions, replacing natRandom
 * with scripted bytes where the drawn prefix must be predictable and restoring it after each test.
 * Nat64Registry adds a registry log and checks what RequestNATPrefix files for approval.
 */
#include "core/netpolicy/nat64.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/netpolicy/nat64_verbs.h"
#include "core/netpolicy/test_nat_fixture.h"
#include "core/org/create.h"
#include "core/registry/statements.h"
#include "core/registry/test_fixture.h"
#include "core/service/errors.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry/testing/log.h"
#include "store/db/core.h"
#include "store/db/models_devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace nat64_test {

using testing::Addr;
using testing::Err;
using testing::Prefix;

// A source answering the queued byte strings in turn.
ByteSource Script(std::vector<Bytes> answers) {
  // The queue sits behind a shared pointer because a std::function may be copied: every copy then
  // takes from the same queue, and no answer is given twice.
  auto q = std::make_shared<std::deque<Bytes>>(answers.begin(), answers.end());
  // The requested size is ignored, which lets a script return too few bytes and exercise the short
  // read. Running out is an error, so an unexpected extra draw shows up as a failure.
  return [q](size_t) -> Result<Bytes> {
    if (q->empty()) return Fail("script ran out");
    Bytes b = q->front();
    q->pop_front();
    return b;
  };
}

// The three bytes that draw the /64 fd14:4fbb:fffX:XXXX::/64 (20 bits).
Bytes DrawOf(uint32_t n) {
  // The top byte comes first, matching how LocalNATPrefix joins them. DrawOf(0x10001) gives 01 00
  // 01, whose low 20 bits end the prefix in fff1:1.
  return {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Covers each step of the address arithmetic without a database, including the largest index and
// an IPv4-mapped LAN address.
TEST(Nat64Plan, PrefixArithmetic) {
  struct Case {
    Bytes bytes;
    std::string want;
  };
  const std::vector<Case> draws{
      {{0x12, 0x34, 0x56}, "fd14:4fbb:fff2:3456::/64"},
      {{0xff, 0xff, 0xff}, "fd14:4fbb:ffff:ffff::/64"},
      {{0xf0, 0x00, 0x00}, "fd14:4fbb:fff0::/64"},  // the top 4 bits are dropped
      {{0x12, 0x34}, "unexpected EOF"},
  };
  for (const Case& c : draws) {
    auto p = LocalNATPrefix(Script({c.bytes}));
    // One column holds either the prefix or the error text, so good draws and the short read share
    // a table.
    EXPECT_EQ(p ? p->String() : p.error().text(), c.want);
  }
  // The source's own error must come through unchanged, not turned into the short-read message.
  auto failing = LocalNATPrefix([](size_t) -> Result<Bytes> { return Fail("no entropy"); });
  EXPECT_EQ(Err(failing), "no entropy");

  const IPPrefix p64 = Prefix("fd14:4fbb:fff2:3456::/64");
  EXPECT_EQ(NAT64SitePrefix(p64, 1).String(), "fd14:4fbb:fff2:3456:0:1::/96");
  // The largest index fills all of bits 64 to 95, showing that it doesn't spill into the /64 or
  // the IPv4 part.
  EXPECT_EQ(NAT64SitePrefix(p64, 4294967295u).String(), "fd14:4fbb:fff2:3456:ffff:ffff::/96");
  const IPPrefix p96 = NAT64SitePrefix(p64, 1);
  EXPECT_EQ(NAT64Addr(p96, Addr("192.168.1.10")).String(), "fd14:4fbb:fff2:3456:0:1:c0a8:10a");
  EXPECT_EQ(NAT64Addr(p96, Addr("10.0.0.1")).String(), "fd14:4fbb:fff2:3456:0:1:a00:1");
  EXPECT_EQ(NAT64Addr(p96, Addr("::ffff:10.0.0.1")), NAT64Addr(p96, Addr("10.0.0.1")));
}

TEST(Nat64Plan, TranslationPoolChecks) {
  store::db::Site site{.slug = "hq"};
  struct Case {
    std::string lan;
    std::vector<IPPrefix> lans;
    std::string want;
  };
  // In the second case the LAN address itself is fine and the first LAN prefix is too, so the
  // refusal has to come from the loop reaching the second prefix.
  const std::vector<Case> cases{
      {"100.120.0.0",
       {},
       "refused by policy: 100.120.0.0 is inside the NAT64 translation pool "
       "100.120.0.0/20"},
      {"192.168.1.5",
       {Prefix("192.168.1.0/24"), Prefix("100.120.15.255/32")},
       "refused by policy: site hq's LAN 100.120.15.255/32 overlaps the NAT64 translation pool "
       "100.120.0.0/20: IPv6 NAT can't serve it (use --ipv4)"},
      {"192.168.1.5", {}, "ok"},
      {"100.120.16.0", {Prefix("100.120.16.0/24")}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    site.lan_cidrs = c.lans;
    EXPECT_EQ(Err(checkNAT64LAN(Addr(c.lan), site)), c.want);
  }
}

// Each rejected device misses exactly one condition, and its id names it, so a dropped check in
// nat64Gateways lets a known id through.
TEST(Nat64Plan, GatewaysThatServe) {
  auto gw = [](std::string id, std::string kind, std::string status,
               std::optional<std::string> site, std::vector<std::string> caps, bool live) {
    store::db::Device d;
    d.id = std::move(id);
    d.kind = ParseDeviceKind(kind).value();
    d.status = ParseDeviceStatus(status).value();
    d.site_id = std::move(site);
    d.caps = std::move(caps);
    // A default time is enough, as the filter asks only whether a time is set.
    if (live) d.edge_live_since = Time{};
    return d;
  };
  const std::vector<store::db::Device> devices{
      gw("a", "gateway", "active", "s1", {"x", "nat64-v1"}, true),
      gw("never-live", "gateway", "active", "s1", {"nat64-v1"}, false),
      gw("no-cap", "gateway", "active", "s1", {"nft"}, true),
      gw("other-site", "gateway", "active", "s2", {"nat64-v1"}, true),
      gw("no-site", "gateway", "active", std::nullopt, {"nat64-v1"}, true),
      gw("suspended", "gateway", "suspended", "s1", {"nat64-v1"}, true),
      gw("relay", "relay", "active", "s1", {"nat64-v1"}, true),
      gw("b", "gateway", "active", "s1", {"nat64-v1"}, true),
  };
  std::vector<std::string> kept;
  for (const store::db::Device& d : nat64Gateways(devices, "s1")) kept.push_back(d.id);
  // Comparing the whole vector also checks that the input order is kept. Device a carries another
  // capability before the needed one, so the search must look past the first entry.
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
}

// Fixture for tests that need allocation rows. Its helpers prepare held and burnt prefixes, run
// the functions inside an org transaction and count what was recorded.
class Nat64DB : public testing::NatFixture {
 protected:
  void TearDown() override {
    // natRandom is global to the process, so a script left in place would feed later tests.
    natRandom = saved;
    NatFixture::TearDown();
  }
  int64_t Allocations(const std::string& o) {
    return Count(fmt::format("FROM nat_allocations WHERE org_id = '{}'", o));
  }
  int64_t Reserved(const std::string& o) {
    return Count(
        fmt::format("FROM prefixes WHERE org_id = '{}' AND purpose = 'nat64-reserved'", o));
  }
  // A prefix held by another org, and one burnt by a purge.
  void Hold(std::string_view p) {
    // The holder is a freshly seeded org, so its row doesn't count in Allocations for the test's
    // own org.
    OrgID other = SeedOrg();
    Sql(fmt::format("INSERT INTO nat_allocations (org_id, prefix) VALUES ('{}', '{}')", other, p));
  }
  void Burn(std::string_view p) {
    Sql(fmt::format("INSERT INTO nat_prefixes_burnt (prefix) VALUES ('{}')", p));
  }
  // Runs newNATPrefix in a transaction of its own. The result is carried out through got, and its
  // error is also returned from the callback so that the transaction fails with it.
  Result<IPPrefix> Draw() {
    Result<IPPrefix> got;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      got = newNATPrefix(ctx, tx, ParsedOrg(org));
      return got ? Ok() : Status(Fail(got.error()));
    });
    (void)st;
    return got;
  }
  // Reads the org and site afresh in each call, so siteNAT64 sees any /96 committed by an earlier
  // call.
  Result<IPPrefix> SiteP96(const std::string& site_id) {
    Result<IPPrefix> got;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto o = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(org)));
      auto s = KORVEL_TRY(store::db::GetSite(ctx, tx, {tx.Org(), site_id}));
      got = siteNAT64(ctx, tx, o, s);
      return got ? Ok() : Status(Fail(got.error()));
    });
    // The callback can succeed and the transaction still fail afterwards. Without this check the
    // caller would get a prefix that was not stored.
    if (!st && got) return Fail(st.error());
    return got;
  }

  ByteSource saved = natRandom;
};

// The first scripted draw is burnt, the second is held by another org and the third is free, so
// fff1:3 proves that both kinds of loss are skipped.
TEST_F(Nat64DB, DrawsPastBurntAndHeldPrefixes) {
  Burn("fd14:4fbb:fff1:1::/64");
  Hold("fd14:4fbb:fff1:2::/64");
  natRandom = Script({DrawOf(0x10001), DrawOf(0x10002), DrawOf(0x10003)});
  auto p = Draw();
  ASSERT_TRUE(p) << Err(p);
  EXPECT_EQ(p->String(), "fd14:4fbb:fff1:3::/64");
  EXPECT_EQ(Allocations(org), 1);
  // The mirror row in prefixes must appear together with the allocation.
  EXPECT_EQ(Reserved(org), 1);
  // A locally drawn prefix has no registry statement behind it, so the hash stays null.
  EXPECT_EQ(Value(fmt::format("SELECT statement_hash IS NULL FROM nat_allocations WHERE org_id = "
                              "'{}'",
                              org)),
            "true");
}

// Uses up the whole draw budget and checks that the failure leaves no rows for the org.
TEST_F(Nat64DB, SixteenLostDrawsRecordNothing) {
  Burn("fd14:4fbb:fff1:11::/64");
  Hold("fd14:4fbb:fff1:12::/64");
  std::vector<Bytes> script;
  // Even turns draw the held prefix and odd turns the burnt one, eight of each, so both kinds of
  // loss count toward the limit.
  for (int i = 0; i < 16; ++i) script.push_back(DrawOf(i % 2 ? 0x10011 : 0x10012));
  script.push_back(DrawOf(0x10013));  // free, but past the last draw
  natRandom = Script(script);
  auto p = Draw();
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrConflict));
  EXPECT_EQ(p.error().text(), "conflict: no free NAT /64 in 16 draws from fd14:4fbb:fff0::/44");
  EXPECT_EQ(Allocations(org), 0);
  EXPECT_EQ(Reserved(org), 0);
}

// Checks two choices in siteNAT64: which /64 is used when the org has several, and which index is
// picked when there is a gap.
TEST_F(Nat64DB, SitesTakeTheSmallestFreeIndexOfTheOldestPrefix) {
  // The older /64 sorts after the newer one: age decides, not text.
  Sql(fmt::format(
      "INSERT INTO nat_allocations (org_id, prefix, created_at) VALUES ('{0}', "
      "'fd14:4fbb:fff9:9::/64', now() - interval '1 day'), ('{0}', 'fd14:4fbb:fff8:8::/64', now())",
      org));
  // This site occupies index 2, leaving 1 free below it. Site a should fill that gap and site b
  // should skip to 3.
  const std::string busy = SeedSite(ParsedOrg(org), "busy");
  Sql(fmt::format(
      "UPDATE sites SET nat64_index = 2, nat64_prefix = 'fd14:4fbb:fff9:9:0:2::/96' WHERE id = "
      "'{}'",
      busy));
  const std::string a = SeedSite(ParsedOrg(org), "a");
  const std::string b = SeedSite(ParsedOrg(org), "b");

  auto pa = SiteP96(a);
  ASSERT_TRUE(pa) << Err(pa);
  EXPECT_EQ(pa->String(), "fd14:4fbb:fff9:9:0:1::/96");
  auto pb = SiteP96(b);
  ASSERT_TRUE(pb) << Err(pb);
  EXPECT_EQ(pb->String(), "fd14:4fbb:fff9:9:0:3::/96");
  // Asked again, a site keeps its /96.
  auto again = SiteP96(a);
  ASSERT_TRUE(again) << Err(again);
  // The stored /96 is returned before any index is searched, so a second call can't move the site
  // to index 4.
  EXPECT_EQ(*again, *pa);
  EXPECT_EQ(Value(fmt::format("SELECT nat64_index FROM sites WHERE id = '{}'", a)), "1");
}

// Makes two transactions choose an index for the same site. The second reads the site before the
// first commits, so it too finds no /96 and picks index 1, then waits on the row and finds its
// write no longer applies.
TEST_F(Nat64DB, ASiteTakenMeanwhileIsTheConflictNeverASecondIndex) {
  Sql(
      fmt::format("INSERT INTO nat_allocations (org_id, prefix) VALUES ('{}', "
                  "'fd14:4fbb:fff1:21::/64')",
                  org));
  const std::string site = SeedSite(ParsedOrg(org), "racy");
  // The first transaction writes the /96 and holds its row lock until told.
  std::promise<void> written, finish;
  std::future<void> go = finish.get_future();
  // Needs its own thread because the transaction must stay open while the main thread starts the
  // rival.
  std::thread first([&] {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto o = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(org)));
      auto s = KORVEL_TRY(store::db::GetSite(ctx, tx, {tx.Org(), site}));
      KORVEL_TRY(siteNAT64(ctx, tx, o, s));
      // Signalled only after the write, so the second transaction can't start early and win the
      // row.
      written.set_value();
      go.wait();
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
  });
  written.get_future().wait();
  // The async policy forces a new thread. A deferred call would not run until get(), and nothing
  // would be blocked in the check that follows.
  auto second = std::async(std::launch::async, [&] { return SiteP96(site); });
  EXPECT_TRUE(SomeoneBlocked());
  // Released only after a blocked session has been looked for. The first transaction then commits,
  // which lets the second one continue and lose.
  finish.set_value();
  first.join();
  auto got = second.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrConflict));
  EXPECT_EQ(got.error().text(), "conflict: site racy got a NAT /96 concurrently");
  // The winner's index is still in place, so the losing call overwrote nothing.
  EXPECT_EQ(Value(fmt::format("SELECT nat64_index FROM sites WHERE id = '{}'", site)), "1");
}

// Unlike a site's /96, an org's /64s accumulate: each call adds an allocation, a mirror row and an
// audit entry.
TEST_F(Nat64DB, AddNATPrefixRecordsAnotherPrefixEachTime) {
  // Taken before both calls and compared at the end, to show that the generation didn't move.
  const int64_t gen = Gen(ParsedOrg(org));
  auto one = AddNATPrefix(core, ctx, ParsedOrg(org), "user:u1");
  ASSERT_TRUE(one) << Err(one);
  auto two = AddNATPrefix(core, ctx, ParsedOrg(org), "user:u1");
  ASSERT_TRUE(two) << Err(two);
  EXPECT_NE(one->prefix, two->prefix);
  EXPECT_EQ(two->source, "local");
  EXPECT_EQ(Allocations(org), 2);
  EXPECT_EQ(Reserved(org), 2);
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'org.nat-prefix.add'", org)), 2);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "subject || ' ' || detail::text"),
            two->prefix + " {\"source\": \"local\"}");
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
}

// Walks through the first two checks in order: no registry at all, then a registry whose
// allocation switch is off.
TEST_F(Nat64DB, RequestNATPrefixNeedsARegistryWithTheSwitchOn) {
  auto none = RequestNATPrefix(core, ctx, ParsedOrg(org), "user:u1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoRegistry));
  core.Registry = std::make_shared<RegistryConfig>();
  auto off = RequestNATPrefix(core, ctx, ParsedOrg(org), "user:u1");
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), kErrRefused));
  // The same error must match both the general refusal and the specific cause, so callers can test
  // for either.
  EXPECT_TRUE(Is(off.error(), kErrNATAllocationsOff));
}

class Nat64Registry : public testing::RegistryFixture {};

// The registry is set up and the switch is on, but the org was never written to the log, so it has
// no chain to extend.
TEST_F(Nat64Registry, RequestNATPrefixRefusesAnOrgTheRegistryDoesNotHold) {
  reg.Genesis(true);
  core.Registry->NATAllocations = true;
  const std::string org = NewOrg();
  EXPECT_EQ(Err(RequestNATPrefix(core, ctx, ParsedOrg(org), "user:u1")),
            "refused by policy: the org isn't registered: run korvel org nat-prefix add on an "
            "unregistered org for a local prefix");
  // The refusal comes before anything is filed, so no approval is left waiting.
  EXPECT_EQ(Count("approvals"), 0);
}

// Follows a request from a registered org to the stored approval, then parses the filed envelope
// to check its place in the org's chain and its payload.
TEST_F(Nat64Registry, RequestNATPrefixFilesAChainedStatementForTheOwner) {
  reg.Genesis(true);
  core.Registry->NATAllocations = true;
  const std::string org = NewOrg();
  std::string head;
  {
    // The block limits the lock to building and appending the org's statement; it is released
    // before the request runs.
    auto lock = reg.Lock();
    std::string st = reg.log.OrgStatement(
        org, Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org)));
    // The hash of the org's latest statement is what the new one must name as its predecessor.
    head = registry::testing::MustParse(st).Hash;
    reg.log.Append(st);
  }
  auto got = RequestNATPrefix(core, ctx, ParsedOrg(org), "user:u1");
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->next, "korvel approval approve --org " + org + " --id " + got->approval_id +
                           " --assertion <passkey>; then korvel org nat-prefix add --org " + org +
                           " --approval " + got->approval_id);
  EXPECT_EQ(got->approval.id, got->approval_id);

  const std::string detail = Value(
      fmt::format("SELECT subject->'detail' FROM approvals WHERE id = '{}'", got->approval_id));
  pendingStatements filed;
  ASSERT_TRUE(json::Unmarshal(detail, &filed)) << detail;
  EXPECT_EQ(filed.purpose, "registry:nat-prefix");
  ASSERT_EQ(filed.envelopes.size(), 1u);
  auto p = registry::ParseStatement(filed.envelopes[0]);
  ASSERT_TRUE(p) << Err(p);
  EXPECT_EQ(p->St.type, "nat-allocation");
  // The org's chain holds one statement, numbered 0, so the new one is number 1.
  EXPECT_EQ(p->St.oseq, 1);
  EXPECT_EQ(p->St.oprev, std::optional<std::string>(head));
  registry::NATAllocationPayload pl;
  ASSERT_TRUE(json::Unmarshal(p->St.payload.text, &pl));
  const IPPrefix prefix = Prefix(pl.prefix);
  EXPECT_EQ(prefix.Bits(), 64);
  // The proposed /64 isn't fixed by the test, so only its length and its place inside the region
  // are checked.
  EXPECT_TRUE(NATRegion().ContainsPrefix(prefix)) << pl.prefix;
}

}  // namespace nat64_test
}  // namespace korvel::core
