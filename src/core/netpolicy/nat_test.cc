/*
 * Drives the NAT resource verbs (add, set, remove, list) against a seeded org and compares
 * answers, error texts, table rows, audit lines and generation numbers. IPv6 resources go through
 * AddNat64, take an address under their site's /96 and own a DNS name; IPv4 ones go through AddNat
 * and take an address from the site's slice. The tests share the fixture's recorded publisher
 * calls, so a test that counts calls either starts from none or clears them first. Refusals are
 * compared as text, which makes the wording part of what is pinned. Within a test the steps build
 * on the rows left by earlier steps, so their order matters.
 */
#include "core/netpolicy/nat.h"

#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "core/netpolicy/nat64.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/test_nat_fixture.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace nat_test {

using testing::Addr;
using testing::Err;
using testing::Prefix;
using testing::RRSetCall;

// Adds one site and two request builders to the NAT fixture, so that a test spells out only the
// field it is about.
class NatRes : public testing::NatFixture {
 protected:
  void SetUp() override {
    NatFixture::SetUp();
    // A fatal failure or a skip inside the base SetUp returns from that function alone. Without
    // this check the seeding below would run on a fixture that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The LAN and slice that the expected values below rest on: 192.168.1.x hosts are inside hq's
    // LAN, and 100.116.4.x is what its IPv4 resources are given.
    site = SeedSite(ParsedOrg(org), "hq", "192.168.1.0/24", "100.116.4.0/24");
  }
  // An IPv6 request for hq. Fields not listed keep their defaults, so no NAT IP, HTTPS front or
  // icon is asked for; with an empty state the name comes out internal.
  AddNatReq V6(std::string_view lan, std::string_view name, std::string_view state = "") {
    return {.org = ParsedOrg(org),
            .site = "hq",
            .lan_ip = Addr(lan),
            .zone = "resource-internal",
            .name = std::string(name),
            .state = std::string(state),
            .Actor = "user:u1"};
  }
  // An IPv4 request, with neither name nor state: giving a state is itself refused on this path,
  // as the end of IPv4AddressesComeFromTheSlice shows.
  AddNatReq V4(std::string_view lan, std::string_view site_ref = "hq") {
    return {.org = ParsedOrg(org),
            .site = std::string(site_ref),
            .lan_ip = Addr(lan),
            .zone = "resource-internal",
            .Actor = "user:u1"};
  }
  // The id of hq, used in SQL and for the list order. Requests name the site by its slug instead.
  std::string site;
};

// Gives each request one fault and expects the refusal for exactly that fault, then checks that
// the whole batch left no trace.
TEST_F(NatRes, IPv6RequestsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string what;
    AddNatReq req;
    std::string want;
  };
  // The address lies inside hq's slice, so the refusal can only come from giving an address at
  // all, not from its range.
  AddNatReq natip = V6("192.168.1.5", "web");
  natip.nat_ip = Addr("100.116.4.9");
  // The upstream is a valid one, which leaves port 0 as the sole reason to refuse.
  AddNatReq port = V6("192.168.1.5", "web");
  port.https = HTTPSFront{.lan_port = 0, .upstream = "http"};
  AddNatReq scheme = V6("192.168.1.5", "web");
  // Upper case is deliberate input: the scheme is compared as written, so HTTPS is not taken for
  // https.
  scheme.https = HTTPSFront{.lan_port = 8443, .upstream = "HTTPS"};
  AddNatReq icon = V6("192.168.1.5", "web");
  icon.icon = "Printer";
  // An org that doesn't exist: a read would fail differently.
  AddNatReq nowhere = V6("192.168.1.5", "");
  nowhere.org = ParsedOrg("org_none");
  const std::vector<Case> cases{
      {"nat ip", natip,
       "refused by policy: --nat-ip is the IPv4 path's: an IPv6 resource's address is its site's "
       "/96 plus its LAN IPv4"},
      {"no name", nowhere,
       "refused by policy: an IPv6 NAT resource needs --name: it is reached by name"},
      {"not a label", V6("192.168.1.5", "Web_1"),
       "refused by policy: name \"Web_1\" isn't a DNS label"},
      {"public", V6("192.168.1.5", "web", "public"),
       "refused by policy: a NAT resource's name is internal or gated, never public: NAT is "
       "never reachable across orgs (decision 231)"},
      {"IPv6 LAN", V6("fd00::5", "web"), "refused by policy: lan_ip fd00::5 isn't IPv4"},
      {"mapped LAN", V6("::ffff:192.168.1.5", "web"),
       "refused by policy: lan_ip ::ffff:192.168.1.5 isn't IPv4"},
      {"port", port, "refused by policy: https: LAN port 0 out of range"},
      {"scheme", scheme, "refused by policy: https: upstream must be http or https"},
      {"icon", icon,
       "refused by policy: icon \"Printer\": a glyph name such as printer or scale (lower-case "
       "letters, digits and -, at most 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // err is a Status; Err turns it into text, so a request that wrongly succeeded would show up
    // as "ok" against the expected refusal.
    EXPECT_EQ(Err(AddNat64(core, ctx, c.req).err), c.want);
  }
  // Counted once after the loop, so a row or audit line left by any of the cases fails here.
  EXPECT_EQ(NatRows(), 0);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
}

// Follows one IPv6 add through its answer, the site row, the name row, the generation and the
// audit line, then adds a second resource to the same site.
TEST_F(NatRes, IPv6ResourceTakesTheSitesNAT96AndAnInternalName) {
  WithPublisher();
  // Taken before the add and compared with greater-than below: the test requires a bump but does
  // not fix its size.
  const int64_t gen = Gen(ParsedOrg(org));
  // WEB is folded to web before it is stored. Folding is all that is forgiven: an underscore, as
  // in Web_1, is refused.
  auto first = AddNat64(core, ctx, V6("192.168.1.10", "WEB"));
  // A Status converts to true on success, so a true err means that nothing went wrong.
  ASSERT_TRUE(first.err) << Err(first.err);
  EXPECT_EQ(first.answer.family, "v6");
  EXPECT_EQ(first.answer.name, "web");
  EXPECT_EQ(first.answer.warning,
            "site hq has no active gateway with nat64-v1: the resource renders once one checks in");
  // The /96 is read back rather than written out here, and the expected addresses are computed
  // from it with NAT64Addr. The test therefore holds whatever prefix the org was given.
  const IPPrefix p96 =
      Prefix(Value(fmt::format("SELECT nat64_prefix FROM sites WHERE id = '{}'", site)));
  EXPECT_EQ(Value(fmt::format("SELECT nat64_index FROM sites WHERE id = '{}'", site)), "1");
  EXPECT_EQ(first.answer.nat_ip, NAT64Addr(p96, Addr("192.168.1.10")).String());
  // By default NameRow gives the target, the state and the publish state, separated by spaces.
  EXPECT_EQ(NameRow("web"), "nat:" + first.answer.nat + " internal none");
  EXPECT_TRUE(Calls().empty());  // an internal name is never published
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "nat.add " + first.answer.nat);

  // The next resource of the site reuses the /96; a serving gateway silences
  // the warning.
  SeedGateway(site);
  auto second = AddNat64(core, ctx, V6("192.168.1.11", "db"));
  ASSERT_TRUE(second.err) << Err(second.err);
  EXPECT_EQ(second.answer.warning, "");
  // p96 was read before this add, so a site that was given a new /96 for its second resource would
  // fail here.
  EXPECT_EQ(second.answer.nat_ip, NAT64Addr(p96, Addr("192.168.1.11")).String());
}

// Walks a gated name through four situations: a plain add, an add inside a shared transaction, a
// dry run, and a core without a publisher.
TEST_F(NatRes, GatedNameIsPublishedAfterCommitOnly) {
  WithPublisher();
  auto added = AddNat64(core, ctx, V6("192.168.1.20", "cam", "gated"));
  ASSERT_TRUE(added.err) << Err(added.err);
  const std::string fqdn = "cam." + Zone();
  // Vector equality pins the order as well as the content: the AAAA set goes out first, then the A
  // set with both addresses. The stored published_value joins the values in that same order.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{fqdn, "AAAA", {"fd00:5::1"}},
                                             {fqdn, "A", {"192.0.2.7", "192.0.2.8"}}}));
  EXPECT_EQ(NameRow("cam", "state || ' ' || publish_state || ' ' || published_value"),
            "gated published fd00:5::1,192.0.2.7,192.0.2.8");

  // Inside a shared transaction nothing goes out: the refusal comes back
  // with the result.
  Answered<AddNatResult> batched;
  // The callback returns Ok whatever AddNat64 reported, so the transaction commits and the
  // resource stays despite the refused publication.
  Status st = core.DB->Shared(ctx, org, [&](const Context& shared) -> Status {
    batched = AddNat64(core, shared, V6("192.168.1.21", "door", "gated"));
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(Err(batched.err),
            "core: no name publish inside a shared transaction (queue reconcileName)");
  // Error and answer are both filled here: a set err does not mean that no resource was created,
  // so a caller has to look at both.
  EXPECT_FALSE(batched.answer.nat.empty());
  // Still the two calls made for cam; door added none.
  EXPECT_EQ(Calls().size(), 2u);
  // The committed row keeps the state pending, which records that its publication is still to be
  // done.
  EXPECT_EQ(NameRow("door", "publish_state"), "pending");

  // A dry run writes nothing, so there is nothing to publish.
  auto dry = AddNat64(core, store::WithDryRun(ctx), V6("192.168.1.22", "gate", "gated"));
  EXPECT_TRUE(dry.err) << Err(dry.err);
  EXPECT_EQ(Calls().size(), 2u);

  // Without a publisher nothing is published and nothing fails.
  core.DNS->Publisher.reset();
  auto quiet = AddNat64(core, ctx, V6("192.168.1.23", "bell", "gated"));
  EXPECT_TRUE(quiet.err) << Err(quiet.err);
  // Having no publisher leaves the same pending state as the shared transaction did, but without
  // an error.
  EXPECT_EQ(NameRow("bell", "publish_state"), "pending");
}

// Covers the two kinds of conflict: a LAN host that is already mapped in the same family, and a
// DNS label that is already held.
TEST_F(NatRes, ConflictsOfLANHostsAndNames) {
  ASSERT_TRUE(AddNat64(core, ctx, V6("192.168.1.30", "nas")).err);
  // One IPv4 and one IPv6 resource may share a LAN host, never two of a family.
  auto v4 = AddNat(core, ctx, V4("192.168.1.30"));
  ASSERT_TRUE(v4) << Err(v4);
  auto twice = AddNat64(core, ctx, V6("192.168.1.30", "nas2"));
  // Has to be a fatal assertion, because error() may only be read from a failed Status.
  ASSERT_FALSE(twice.err);
  EXPECT_TRUE(Is(twice.err.error(), kErrConflict));
  // The id of the first resource was not kept, so only the text up to it is compared. The IPv4
  // case below has v4->id and checks the whole message.
  EXPECT_TRUE(twice.err.error().text().starts_with(
      "conflict: 192.168.1.30 is already mapped at site hq (nat"))
      << Err(twice.err);
  auto v4twice = AddNat(core, ctx, V4("192.168.1.30"));
  ASSERT_FALSE(v4twice);
  EXPECT_EQ(v4twice.error().text(),
            "conflict: 192.168.1.30 is already mapped at site hq (" + v4->id + ")");

  // The row goes in directly with a device as its target, so the label is held by something that
  // is not a NAT resource.
  SeedName({.label = "www",
            .target = "device:dev_x",
            .state = NameState::kInternal,
            .published_gen = 1,
            .publish_state = "none"});
  auto taken = AddNat64(core, ctx, V6("192.168.1.31", "www"));
  ASSERT_FALSE(taken.err);
  EXPECT_TRUE(Is(taken.err.error(), kErrNameTaken));
  // AddNat64 says only that the label exists, while writeName, called directly below, also names
  // the holder. Both texts start with the same conflict prefix.
  EXPECT_EQ(taken.err.error().text(), "conflict: name taken: the name www already exists");

  // Calls writeName in a transaction of its own, with a target that differs from the holder's.
  // That leads to the message that tells the user what the label points at.
  Status pointed = AttemptInOrg(org, [&](store::Tx& tx) {
    return writeName(ctx, tx, ParsedOrg(org),
                     {.label = "www",
                      .target = "nat:nat_y",
                      .state = NameState::kInternal,
                      .publish_state = "none"});
  });
  EXPECT_EQ(Err(pointed),
            "conflict: name taken: the name www is already taken (it points at device:dev_x): "
            "remove it first, or pick another label");
  // The IPv6 and the IPv4 resource on 192.168.1.30. The request for www had a free LAN host, so
  // its absence shows that a name conflict takes the resource row down with it.
  EXPECT_EQ(NatRows(), 2);
}

// Checks which addresses of a slice can be handed out, chosen by AddNat or asked for, and the
// refusals around them.
TEST_F(NatRes, IPv4AddressesComeFromTheSlice) {
  const std::string wide = SeedSite(ParsedOrg(org), "wide", "192.168.2.0/24", "100.116.6.0/23");
  const std::string pair = SeedSite(ParsedOrg(org), "pair", "192.168.3.0/24", "100.116.8.0/31");
  const std::string one = SeedSite(ParsedOrg(org), "one", "192.168.4.0/24", "100.116.9.7/32");
  SeedSite(ParsedOrg(org), "bare", "192.168.5.0/24");
  struct Case {
    std::string what, site, lan, nat_ip, want;
  };
  // The rows run in order against one database and depend on it. hq gives .1 and then .2 because
  // the first row took .1, and the full slice is full only because the row before it in site one
  // took 100.116.9.7. Reordering or dropping a row changes later results.
  const std::vector<Case> cases{
      {"a /24 starts at .1", "hq", "192.168.1.40", "", "100.116.4.1"},
      {"then the next", "hq", "192.168.1.41", "", "100.116.4.2"},
      {"a /23 takes the .0 of its upper half", "wide", "192.168.2.1", "", "100.116.7.0"},
      {"a /31 hands out its first address", "pair", "192.168.3.1", "", "100.116.8.0"},
      {"and its second", "pair", "192.168.3.2", "100.116.8.1", "100.116.8.1"},
      {"a /32's one address", "one", "192.168.4.1", "100.116.9.7", "100.116.9.7"},
      {"the slice's first address", "hq", "192.168.1.42", "100.116.4.0",
       "refused by policy: NAT IP 100.116.4.0 isn't a host address in site hq's NAT slice "
       "100.116.4.0/24"},
      {"the slice's last address", "hq", "192.168.1.42", "100.116.4.255",
       "refused by policy: NAT IP 100.116.4.255 isn't a host address in site hq's NAT slice "
       "100.116.4.0/24"},
      {"a full slice", "one", "192.168.4.2", "",
       "refused by policy: no free NAT IP in slice 100.116.9.7/32"},
      {"outside the LANs", "hq", "192.168.9.1", "",
       "refused by policy: 192.168.9.1 isn't in the site's LAN CIDRs"},
      {"no slice", "bare", "192.168.5.1", "", "refused by policy: the site has no NAT slice"},
      {"no site", "nowhere", "192.168.5.1", "", "not found: site nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddNatReq req = V4(c.lan, c.site);
    // An empty column leaves nat_ip unset, which makes AddNat choose the address; otherwise the
    // request asks for that very address.
    if (!c.nat_ip.empty()) req.nat_ip = Addr(c.nat_ip);
    auto got = AddNat(core, ctx, req);
    // One column holds either outcome: the address on success, the error text on failure. A
    // success where a refusal was expected therefore fails with the address in the message.
    EXPECT_EQ(got ? got->nat_ip.String() : got.error().text(), c.want);
  }
  // The LAN host is inside hq's LAN and unused so far, so the state is the only thing to refuse.
  AddNatReq gated = V4("192.168.1.43");
  gated.state = "gated";
  EXPECT_EQ(Err(AddNat(core, ctx, gated)),
            "refused by policy: --https and --state are for IPv6 NAT resources (an IPv4 one has "
            "no name)");
}

// Changes one IPv6 and one IPv4 resource step by step: first the refusals and their order, then
// renames, then setting and clearing the optional fields.
TEST_F(NatRes, SetNatChecksAndRenames) {
  auto v6 = AddNat64(core, ctx, V6("192.168.1.50", "printer"));
  ASSERT_TRUE(v6.err) << Err(v6.err);
  auto v4 = AddNat(core, ctx, V4("192.168.1.51"));
  ASSERT_TRUE(v4) << Err(v4);
  const std::string v6id = v6.answer.nat;

  // Stamps the actor and turns the result into text, so success reads "ok" and a refusal reads as
  // its message.
  auto set = [&](SetNatReq r) {
    r.Actor = "user:u1";
    return Err(SetNat(core, ctx, r));
  };
  // The count before the contradictory request; the same count afterwards shows that the refusal
  // left no audit line.
  const int64_t lines = AuditLines(ParsedOrg(org));
  EXPECT_EQ(set({.org = ParsedOrg(org),
                 .id = v4->id,
                 .https = HTTPSFront{8443, "https"},
                 .no_https = true}),
            "refused by policy: --https and --no-https together");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  // The front is refused only after the other changes were checked.
  EXPECT_EQ(
      set({.org = ParsedOrg(org), .id = v4->id, .https = HTTPSFront{8443, "https"}, .icon = "Bad"}),
      "refused by policy: icon \"Bad\": a glyph name such as printer or scale (lower-case "
      "letters, digits and -, at most 32)");
  EXPECT_EQ(set({.org = ParsedOrg(org),
                 .id = v4->id,
                 .zone = "nowhere",
                 .https = HTTPSFront{8443, "https"}}),
            "refused by policy: the org has no zone \"nowhere\"");
  // The same front as in the two requests above, now with nothing else wrong, so at last its own
  // refusal comes out. Moving that check earlier would change the two answers above.
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v4->id, .https = HTTPSFront{8443, "https"}}),
            "refused by policy: an IPv4 NAT resource has no HTTPS front");
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = "nat_none", .icon = ""}), "not found: nat nat_none");

  // The same name: the DNS name stays, the row, audit line and bump happen.
  const std::string born = NameRow("printer", "created_at");
  // Read just before the set, so the bump seen below belongs to it and not to the two adds.
  const int64_t gen = Gen(ParsedOrg(org));
  EXPECT_EQ(set({.org = ParsedOrg(org),
                 .id = v6id,
                 .name = "Printer",
                 .ports = std::optional<std::vector<int64_t>>(std::vector<int64_t>{80, 443})}),
            "ok");
  // Printer folds to the current label and counts as no rename. An unchanged created_at shows that
  // the row was kept, not deleted and written again.
  EXPECT_EQ(NameRow("printer", "created_at"), born);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "nat.set " + v6id);
  EXPECT_EQ(Value(fmt::format("SELECT ports::text FROM nat_mappings WHERE id = '{}'", v6id)),
            "[80, 443]");

  // A rename moves an internal name; a taken label is a conflict.
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v6id, .name = "Scanner"}), "ok");
  // NameRow answers "<null>" when no row has the label: the old name is gone, not left beside the
  // new one.
  EXPECT_EQ(NameRow("printer"), "<null>");
  EXPECT_EQ(NameRow("scanner"), "nat:" + v6id + " internal none");
  SeedName({.label = "taken",
            .target = "device:dev_z",
            .state = NameState::kInternal,
            .published_gen = 1,
            .publish_state = "none"});
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v6id, .name = "taken"}),
            "conflict: name taken: the name taken already exists");
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v6id, .name = "no_label"}),
            "refused by policy: name \"no_label\" isn't a DNS label");
  // A gated name moves through the name verbs only.
  Sql(fmt::format("UPDATE names SET state = 'gated' WHERE org_id = '{}' AND label = 'scanner'",
                  org));
  // The state was changed straight in the table, so nothing was published. The label copier is
  // valid and free, which leaves the gated state as the only reason to refuse.
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v6id, .name = "copier"}),
            "refused by policy: the name scanner is gated: rename it with korvel name set and "
            "name remove (its publication moves too)");

  // An IPv4 resource's name is a plain label: kept as typed, no DNS name.
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v4->id, .name = "Front Desk"}), "ok");
  // Front Desk has capitals and a space and could not be a DNS label, yet it is stored unchanged.
  EXPECT_EQ(Value(fmt::format("SELECT name FROM nat_mappings WHERE id = '{}'", v4->id)),
            "Front Desk");
  EXPECT_EQ(Count(fmt::format("FROM names WHERE org_id = '{}' AND target = 'nat:{}'", org, v4->id)),
            0);
  // Given empty, the icon and the profiles are cleared; absent ports clear them.
  EXPECT_EQ(set({.org = ParsedOrg(org),
                 .id = v6id,
                 .ports = std::optional<std::vector<int64_t>>(),
                 .profiles = std::vector<std::string>{},
                 .https = HTTPSFront{8443, "https"},
                 .icon = "printer"}),
            "ok");
  // In SQL, joining text with a NULL gives NULL, so coalesce stands in for the cleared ports. They
  // were [80, 443] before and now read as none.
  EXPECT_EQ(Value(fmt::format("SELECT coalesce(ports::text, 'none') || ' ' || https::text || ' ' "
                              "|| icon FROM nat_mappings WHERE id = '{}'",
                              v6id)),
            "none {\"lan_port\": 8443, \"upstream\": \"https\"} printer");
  // no_https removes the front and an empty icon removes the icon; the query below checks that
  // both columns are NULL, not empty values.
  EXPECT_EQ(set({.org = ParsedOrg(org), .id = v6id, .no_https = true, .icon = ""}), "ok");
  EXPECT_EQ(Value(fmt::format("SELECT (https IS NULL AND icon IS NULL)::text FROM nat_mappings "
                              "WHERE id = '{}'",
                              v6id)),
            "true");
}

// Removing a resource has to withdraw its published names even when one withdrawal fails, and the
// rows must go regardless.
TEST_F(NatRes, RemoveWithdrawsEveryPublishedName) {
  WithPublisher();
  auto added = AddNat64(core, ctx, V6("192.168.1.60", "cam", "gated"));
  ASSERT_TRUE(added.err) << Err(added.err);
  const std::string id = added.answer.nat;
  // A second published name of the resource, and a publisher failing for
  // the first: the second is still withdrawn.
  SeedName({.label = "cam2",
            .target = "nat:" + id,
            .state = NameState::kInternal,
            .published_gen = 1,
            .publish_state = "published"});
  // Keyed by full name, so only cam fails and cam2 still works. The calls recorded for the add are
  // cleared next, leaving those of the removal.
  failing.insert("cam." + Zone());
  calls.clear();

  // An unknown id gives a bare "not found", without the id that SetNat adds, and reaches no
  // publisher.
  EXPECT_EQ(Err(RemoveNat(core, ctx, ParsedOrg(org), "nat_none", "user:u1")), "not found");
  EXPECT_TRUE(Calls().empty());

  Status st = RemoveNat(core, ctx, ParsedOrg(org), id, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "dns down for cam." + Zone());
  // An empty value list is a withdrawal. The failure on cam's AAAA set ends the work on that name,
  // so its A set is not tried; cam2 is internal and has an AAAA withdrawal only.
  EXPECT_EQ(Calls(), (std::vector<RRSetCall>{{"cam." + Zone(), "AAAA", {}},
                                             {"cam2." + Zone(), "AAAA", {}}}));
  // The error above came from the publisher, after the removal itself: the resource and both names
  // are gone from the database although RemoveNat did not return ok.
  EXPECT_EQ(NatRows(), 0);
  EXPECT_EQ(Count(fmt::format("FROM names WHERE org_id = '{}'", org)), 0);

  // With the publisher working, a gated name loses both record sets.
  failing.clear();
  auto again = AddNat64(core, ctx, V6("192.168.1.61", "door", "gated"));
  ASSERT_TRUE(again.err) << Err(again.err);
  // Drops the two calls that published door, so the comparison below sees the withdrawals alone.
  calls.clear();
  ASSERT_TRUE(RemoveNat(core, ctx, ParsedOrg(org), again.answer.nat, "user:u1"));
  EXPECT_EQ(Calls(),
            (std::vector<RRSetCall>{{"door." + Zone(), "AAAA", {}}, {"door." + Zone(), "A", {}}}));
}

// Lists resources of two sites and checks order, slugs and the JSON form of one row.
TEST_F(NatRes, ListNatShowsSlugsInSiteAndAddressOrder) {
  ASSERT_TRUE(AddNat64(core, ctx, V6("192.168.1.70", "alpha")).err);
  auto v4 = AddNat(core, ctx, V4("192.168.1.71"));
  ASSERT_TRUE(v4) << Err(v4);
  const std::string annex = SeedSite(ParsedOrg(org), "annex", "192.168.9.0/24", "100.116.10.0/24");
  auto other = AddNat(core, ctx, V4("192.168.9.1", "annex"));
  ASSERT_TRUE(other) << Err(other);
  auto list = ListNat(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 3u);
  // By site id, then address: a site's IPv4 row sorts before its IPv6 one.
  const size_t at = site < annex ? 0 : 1;
  // Site ids are generated, so the order of the two sites is not known beforehand. If hq sorts
  // first, its rows are at 0 and 1 and annex's is at 2; otherwise annex's is at 0 and hq's are at
  // 1 and 2.
  EXPECT_EQ((*list)[at].id, v4->id);
  EXPECT_EQ((*list)[at + 1].family, "v6");
  EXPECT_EQ((*list)[at + 1].name, std::optional<std::string>("alpha"));
  EXPECT_EQ((*list)[at == 0 ? 2 : 0].site, "annex");
  // The pointers refer to elements of list, so list must stay alive and unchanged while the map is
  // used.
  std::map<std::string, const NatInfo*> by_id;
  for (const NatInfo& n : *list) by_id[n.id] = &n;
  // Pins field order and spelling too: an unnamed IPv4 resource shows name as null and its
  // profiles as an empty array. Doubled braces are how fmt writes a literal one.
  EXPECT_EQ(json::Marshal(*by_id[v4->id]),
            fmt::format("{{\"id\":\"{}\",\"family\":\"v4\",\"nat_ip\":\"100.116.4.1\",\"lan_ip\":"
                        "\"192.168.1.71\",\"name\":null,\"site\":\"hq\",\"site_id\":\"{}\","
                        "\"zone\":\"resource-internal\",\"profiles\":[]}}",
                        v4->id, site));
}

}  // namespace nat_test
}  // namespace korvel::core
