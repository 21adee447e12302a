/*
 * Drives SetName, RemoveName, ListNames and EnsureZone against a seeded org and compares the
 * answer, the stored row and the record-set calls that reached the fixture's publisher. A call
 * with values publishes a set, and one with an empty list withdraws it. Tests clear the recorded
 * calls after their preparation, so that each comparison covers just the step at hand. Inside a
 * shared transaction the calls have to wait for the commit, which has a test of its own.
 */
#include "core/docs/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/core.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/test_nat_fixture.h"
#include "core/registry/zone.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/zone_domain.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;
using testing::RRSetCall;

// Adds one site, two devices and helpers for changing names to the NAT fixture. The two devices
// let a test point the same label at different targets.
class NamesTest : public testing::NatFixture {
 protected:
  void SetUp() override {
    NatFixture::SetUp();
    // A failure or skip in the base SetUp returns from the base alone, so without this check the
    // seeding below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    WithPublisher();
    site = SeedSite(ParsedOrg(org), fmt::format("hq{}", Serial()));
    d1 = SeedDevice(ParsedOrg(org), "d1");
    d2 = SeedDevice(ParsedOrg(org), "d2");
  }
  std::string V6Of(const std::string& dev) {
    return Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", dev));
  }
  // An address inside (n > 0) the org's /48.
  std::string InOrg48(int n) {
    // Adding a number to the prefix counts up from its base address: n = 7 gives the address that
    // ends in ::7.
    return Value(fmt::format("SELECT host(v6_prefix + {}) FROM orgs WHERE id = '{}'", n, org));
  }
  std::string SeedNat6() {
    // Written straight to the table. The offset starts at 1000, so the address stays clear of
    // small ones such as InOrg48(7) that tests use directly.
    std::string id = NewID("nat");
    Sql(fmt::format(
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip) VALUES ('{}', "
        "'{}', '{}', 'v6', '{}', '192.168.9.{}')",
        org, id, site, InOrg48(1000 + Serial()), Serial() % 250 + 1));
    return id;
  }
  // There are two outcomes to tell apart. A refused change fails the Result, which is reported
  // here and gives an empty answer; a failed publication leaves the Result good and sits in the
  // answer's err, which the caller must check.
  Answered<NameInfo> Set(std::string_view label, std::string_view target, std::string_view state,
                         const Context* in = nullptr) {
    auto r = SetName(core, in ? *in : ctx, ParsedOrg(org),
                     {.label = label, .target = target, .state = state}, "user:u1");
    EXPECT_TRUE(r) << label << ": " << Err(r);
    return r ? std::move(*r) : Answered<NameInfo>{};
  }
  // A change that must succeed, publication included.
  void Put(std::string_view label, std::string_view target, std::string_view state,
           const Context* in = nullptr) {
    Answered<NameInfo> a = Set(label, target, state, in);
    // err is a Status, so true means that the publication went well or that there was none to
    // make.
    EXPECT_TRUE(a.err) << label << ": " << Err(a.err);
  }
  void ClearCalls() {
    // Both lists are cleared under the lock and together, because the tests read gated_flags as
    // running parallel to the calls.
    std::lock_guard lock(calls_mu);
    calls.clear();
    gated_flags.clear();
  }
  std::string Fqdn(std::string_view label) { return fmt::format("{}.{}", label, Zone()); }

  std::string site, d1, d2;
};

TEST_F(NamesTest, RefusalsAreExactAndWriteNothing) {
  const std::string v4nat = SeedNat(ParsedOrg(org), site, "user", "10.64.0.9");
  // Each want is the complete error text. 64 letters is one over DNS's limit of 63 for a label.
  // "TLS" is refused as "tls", so labels are lower-cased before the check, while the target kind
  // isn't: "AAAA" is unknown. "nothing" has no colon and gets the message about the target's form,
  // whereas ":fd00::1" splits into an empty kind.
  struct Case {
    std::string label, target, state, want;
    // Picks which error the refusal must match: kErrNotFound for a missing device or NAT resource,
    // kErrRefused for the rest.
    bool not_found = false;
  } cases[] = {
      {"-shop", "device:" + d1, "public", R"(refused by policy: label "-shop" isn't a DNS label)"},
      {"shop-", "device:" + d1, "public", R"(refused by policy: label "shop-" isn't a DNS label)"},
      {std::string(64, 'a'), "device:" + d1, "public",
       "refused by policy: label \"" + std::string(64, 'a') + "\" isn't a DNS label"},
      {"TLS", "device:" + d1, "internal",
       R"(refused by policy: label "tls" is reserved: devices' TLS labels sit under it (decision 273))"},
      {"shop", "device:" + d1, "secret",
       "refused by policy: state must be internal, gated or public"},
      {"shop", "nat:" + v4nat, "public",
       "refused by policy: a NAT resource's name can't be public: NAT is never reachable across "
       "orgs (decision 231)"},
      {"shop", "nothing", "public",
       "refused by policy: target must be device:<id>, nat:<id> or aaaa:<addr>"},
      {"shop", "host:x", "public", R"(refused by policy: target kind "host")"},
      {"shop", "AAAA:fd00::1", "public", R"(refused by policy: target kind "AAAA")"},
      {"shop", ":fd00::1", "public", R"(refused by policy: target kind "")"},
      {"shop", "aaaa:10.64.0.1", "public",
       "refused by policy: 10.64.0.1 isn't an address inside the org's /48"},
      {"shop", "aaaa:fd99::1", "public",
       "refused by policy: fd99::1 isn't an address inside the org's /48"},
      {"shop", "aaaa:", "public", "refused by policy:  isn't an address inside the org's /48"},
      {"shop", "device:dev_none", "public", "not found: device dev_none", true},
      {"shop", "nat:nat_none", "gated", "not found: nat nat_none", true},
      {"shop", "nat:" + v4nat, "gated",
       "refused by policy: nat " + v4nat +
           " is an IPv4 NAT resource: names answer AAAA only (ADR-7); add it as an IPv6 resource"},
  };
  // Read after the seeding above, so the comparison at the end covers the refused calls alone.
  const int64_t gen = Gen(ParsedOrg(org));
  for (const Case& c : cases) {
    auto r = SetName(core, ctx, ParsedOrg(org),
                     {.label = c.label, .target = c.target, .state = c.state}, "user:u1");
    ASSERT_FALSE(r) << c.label << " " << c.target;
    EXPECT_EQ(r.error().text(), c.want);
    // Callers branch on the error's identity and not on its text, so both are checked.
    EXPECT_TRUE(Is(r.error(), c.not_found ? kErrNotFound : kErrRefused)) << c.want;
  }
  // A refusal has to come before the first write: no name row, no audit line, no new generation
  // and no publisher call, after all the cases together.
  EXPECT_EQ(Count(fmt::format("FROM names WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NamesTest, PublicThenTakenThenRemovedAndSetAgain) {
  const int64_t gen = Gen(ParsedOrg(org));
  // The capital letter is deliberate: the answer, the row and the published name must all say
  // "shop".
  Answered<NameInfo> a = Set("Shop", "device:" + d1, "public");
  EXPECT_TRUE(a.err) << Err(a.err);
  EXPECT_EQ(a.answer.label, "shop");
  EXPECT_EQ(a.answer.zone, Zone());
  EXPECT_EQ(a.answer.publish_state, "published");
  EXPECT_GT(a.answer.published_gen, 0);
  EXPECT_EQ(json::Marshal(a.answer),
            fmt::format(R"({{"label":"shop","target":"device:{}","state":"public","zone":"{}",)"
                        R"("publish_state":"published","published_gen":{}}})",
                        d1, Zone(), a.answer.published_gen));
  // A new public name sends its AAAA set and nothing for A, as it had no A set to withdraw.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{Fqdn("shop"), "AAAA", {V6Of(d1)}}}));
  EXPECT_EQ(NameRow("shop", "state || ' ' || publish_state || ' ' || published_value"),
            "public published " + V6Of(d1));
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "verb || ' ' || actor || ' ' || subject || ' ' || (detail->>'target') || "
                      "' ' || (detail->>'state')"),
            fmt::format("name.set user:u1 shop device:{} public", d1));
  EXPECT_GT(Gen(ParsedOrg(org)), gen);

  // The label is held by d1, and pointing it at d2 is a conflict. Changing the state with the
  // target unchanged is allowed, as the next test does.
  auto taken = SetName(core, ctx, ParsedOrg(org),
                       {.label = "shop", .target = "device:" + d2, .state = "public"}, "user:u1");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), kErrNameTaken));
  EXPECT_EQ(taken.error().text(),
            fmt::format("conflict: name taken: the name shop is already taken (it points at "
                        "device:{}): remove it first, or pick another label",
                        d1));

  ClearCalls();
  ASSERT_TRUE(RemoveName(core, ctx, ParsedOrg(org), "shop", "user:u1"));
  // The empty value list is the withdrawal of the published set.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{Fqdn("shop"), "AAAA", {}}}));
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            "name.remove shop {}");
  // Removing twice isn't silent: the second call finds no row and says so.
  Status missing = RemoveName(core, ctx, ParsedOrg(org), "shop", "user:u1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().text(), "not found: name shop");

  Answered<NameInfo> again = Set("shop", "device:" + d2, "internal");
  EXPECT_TRUE(again.err);
  // "none" and not "withdrawn": the row made after the removal carries nothing over from the
  // published one.
  EXPECT_EQ(again.answer.publish_state, "none");
  EXPECT_EQ(NameRow("shop"), fmt::format("device:{} internal none", d2));
}

TEST_F(NamesTest, StateChangesSendWhatTheStatesMean) {
  const std::string nat = SeedNat6();
  // The addresses the fixture's DNS settings use for gated names, in place of the target's own.
  const std::vector<std::string> splash6 = {"fd00:5::1"}, splash4 = {"192.0.2.7", "192.0.2.8"};

  // Public to internal: the AAAA set is withdrawn.
  Put("web", "device:" + d1, "public");
  ClearCalls();
  Answered<NameInfo> off = Set("web", "device:" + d1, "internal");
  // "withdrawn" records that the name was once published; a name that was internal from the start
  // has "none".
  EXPECT_EQ(off.answer.publish_state, "withdrawn");
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{Fqdn("web"), "AAAA", {}}}));
  EXPECT_EQ(NameRow("web"), fmt::format("device:{} internal withdrawn", d1));
  // Internal, never published: nothing is sent.
  ClearCalls();
  Put("quiet", "device:" + d1, "internal");
  EXPECT_TRUE(Calls().empty());

  // A gated name publishes the splash addresses. Made public (an address
  // target: a NAT resource's name can't be), the A set it had while gated
  // is withdrawn with the new AAAA set.
  ClearCalls();
  EXPECT_EQ(Set("door", "nat:" + nat, "gated").answer.publish_state, "published");
  // The NAT address itself isn't sent: a gated name answers with the splash addresses, in an AAAA
  // set and an A set.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{Fqdn("door"), "AAAA", splash6},
                                             {Fqdn("door"), "A", splash4}}));
  EXPECT_EQ(gated_flags, (std::vector<bool>{true, true}));
  const std::string addr = InOrg48(7);
  // Gated first, so that an A set exists for the next step to withdraw.
  Put("shop", "aaaa:" + addr, "gated");
  ClearCalls();
  EXPECT_EQ(Set("shop", "aaaa:" + addr, "public").answer.publish_state, "published");
  EXPECT_EQ(Calls(),
            (std::vector<RRSetCall>{{Fqdn("shop"), "AAAA", {addr}}, {Fqdn("shop"), "A", {}}}));
  // The public AAAA set is not gated; the A set it withdraws always is.
  EXPECT_EQ(gated_flags, (std::vector<bool>{false, true}));
  // The stored value is now the address itself, replacing what was published while the name was
  // gated.
  EXPECT_EQ(NameRow("shop", "publish_state || ' ' || published_value"), "published " + addr);

  // Removing a published gated name withdraws both sets; a never published
  // one sends nothing.
  ClearCalls();
  ASSERT_TRUE(RemoveName(core, ctx, ParsedOrg(org), "door", "user:u1"));
  ASSERT_TRUE(RemoveName(core, ctx, ParsedOrg(org), "quiet", "user:u1"));
  // Two names were removed, but both calls belong to door; quiet had nothing published to
  // withdraw.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{Fqdn("door"), "AAAA", {}}, {Fqdn("door"), "A", {}}}));
}

TEST_F(NamesTest, PublisherFailureAndNoPublisher) {
  // Makes the publisher fail for this one name.
  failing.insert(Fqdn("shop"));
  Answered<NameInfo> a = Set("shop", "device:" + d1, "public");
  // The change itself stands and is stored as "failed"; the publisher's error comes back beside
  // the answer, not in place of it.
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.err.error().text(), "dns down for " + Fqdn("shop"));
  EXPECT_EQ(a.answer.publish_state, "failed");
  EXPECT_EQ(NameRow("shop"), fmt::format("device:{} public failed", d1));

  core.DNS->Publisher.reset();
  Answered<NameInfo> b = Set("mail", "device:" + d1, "public");
  EXPECT_TRUE(b.err);
  // Without a publisher nothing was attempted, so the answer says "none" and carries no error,
  // while the row is stored as "pending".
  EXPECT_EQ(b.answer.publish_state, "none");
  EXPECT_EQ(NameRow("mail"), fmt::format("device:{} public pending", d1));
  core.DNS = NoDNS();
  Answered<NameInfo> c = Set("gate", "device:" + d1, "gated");
  EXPECT_EQ(c.answer.publish_state, "none");
  // With no DNS configured the zone is still named, from the org's handle and the protocol's
  // built-in domain.
  EXPECT_EQ(c.answer.zone, HandleOf(ParsedOrg(org)) + "." + std::string(protocol::kOrgZoneDomain));
  EXPECT_EQ(NameRow("gate"), fmt::format("device:{} gated pending", d1));
}

TEST_F(NamesTest, SharedTransactionQueuesOneReconcilePerLabelAfterCommit) {
  // Published before the shared transaction, so its removal in there has a set to withdraw.
  Put("old", "device:" + d2, "public");
  ClearCalls();
  Status st = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    // Three changes to one label, the last spelled "Shop", must fold into a single reconcile; each
    // answers "queued" because the result isn't known before the commit.
    EXPECT_EQ(Set("shop", "device:" + d1, "public", &sctx).answer.publish_state, "queued");
    EXPECT_EQ(Set("shop", "device:" + d1, "gated", &sctx).answer.publish_state, "queued");
    EXPECT_EQ(Set("Shop", "device:" + d1, "public", &sctx).answer.publish_state, "queued");
    EXPECT_TRUE(RemoveName(core, sctx, ParsedOrg(org), "old", "user:u1"));
    // Publishing itself is refused here.
    auto direct =
        publishName(core, sctx, ParsedOrg(org), Zone(), "shop", {"fd00::1"}, {}, 1, false);
    // A direct publish could send a change that is later rolled back, so it is refused and the
    // message names the way to do it.
    EXPECT_EQ(Err(direct),
              "core: no name publish inside a shared transaction (queue reconcileName)");
    EXPECT_TRUE(Calls().empty()) << "nothing is sent before the commit";
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  // The reconcile reads the committed row, which is public. The gated state in between was never
  // sent, so there is no A set to withdraw and shop takes one call, not two.
  EXPECT_EQ(Calls(),
            (std::vector<RRSetCall>{{Fqdn("shop"), "AAAA", {V6Of(d1)}}, {Fqdn("old"), "AAAA", {}}}))
      << "each label once, from its committed row";
  EXPECT_EQ(NameRow("shop"), fmt::format("device:{} public published", d1));
  EXPECT_EQ(Count(fmt::format("FROM names WHERE org_id = '{}' AND label = 'old'", org)), 0);

  // A gated name made public there loses the A set it had while gated.
  Put("door", "device:" + d2, "gated");
  // The gated publication above did go out, unlike the one inside the shared transaction, so this
  // time an A set exists.
  ClearCalls();
  ASSERT_TRUE(core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    Put("door", "device:" + d2, "public", &sctx);
    return Ok();
  }));
  EXPECT_EQ(Calls(),
            (std::vector<RRSetCall>{{Fqdn("door"), "AAAA", {V6Of(d2)}}, {Fqdn("door"), "A", {}}}));

  // A rolled-back shared transaction publishes nothing.
  ClearCalls();
  // The change itself succeeds and is queued; the failure returned afterwards must discard the
  // queue along with the row.
  Status rolled = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    Put("gone", "device:" + d1, "public", &sctx);
    return Fail("stop");
  });
  EXPECT_FALSE(rolled);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(NamesTest, ListAndZones) {
  // Stored in the order b, a, so the list below shows sorting by label and not by insertion.
  Put("b", "device:" + d1, "internal");
  Put("a", "device:" + d2, "public");
  auto list = ListNames(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "a");
  EXPECT_EQ((*list)[0].publish_state, "published");
  EXPECT_EQ((*list)[1].label, "b");
  EXPECT_EQ((*list)[1].publish_state, "none");
  EXPECT_EQ((*list)[1].zone, Zone());
  // The zone is worked out from the handle given and the configured domain; no org called acme is
  // seeded here.
  EXPECT_EQ(ZoneOf(core, "acme"), "acme.orgs.example.test");

  // The zone row keeps the text it was made with after a handle change.
  const std::string zone = Zone();
  auto first = EnsureZone(core, ctx, ParsedOrg(org), "pending");
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(*first, zone);
  const std::string renamed = fmt::format("r{}", Serial());
  // The handle is held in two tables, org_handles and orgs, so the rename has to change both. The
  // numbered placeholders let one argument serve both statements.
  Sql(
      fmt::format("UPDATE org_handles SET handle = '{1}' WHERE org_id = '{0}';"
                  "UPDATE orgs SET handle = '{1}' WHERE id = '{0}'",
                  org, renamed));
  auto second = EnsureZone(core, ctx, ParsedOrg(org), "none");
  ASSERT_TRUE(second) << Err(second);
  // The returned zone follows the new handle, while the row below keeps its first zone text and
  // takes the new delegation state: the two differ after a rename.
  EXPECT_EQ(*second, renamed + ".orgs.example.test");
  EXPECT_EQ(Value(fmt::format("SELECT zone || ' ' || delegation_state FROM zones WHERE org_id = "
                              "'{}'",
                              org)),
            zone + " none");
}

}  // namespace
}  // namespace korvel::core
