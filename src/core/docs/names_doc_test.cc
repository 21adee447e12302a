// The names, nftables and NAT64 documents of a device from the store.
#include "core/docs/names_doc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"
#include "render/nft/testing/nft_ns.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;

// Seeds rows with direct SQL, so a test can store statuses, targets and JSON columns the renderers
// must cope with, then renders inside a snapshot through Read.
class NamesDocTest : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  // Seeds the device first and then overwrites its status in place, so that a revoked device still
  // has an overlay address to resolve to.
  std::string Dev(std::string_view org, std::string_view status) {
    std::string id = SeedDevice(ParsedOrg(org), NewID("n"));
    Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", status, id));
    return id;
  }
  // host() gives the address without a prefix length, which is the form the records use.
  std::string Addr(const std::string& dev) {
    return Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", dev));
  }
  // Inserts the target unchecked, which is how "cname:x" and a bare "aaaa:" get into the table.
  void Name(std::string_view org, std::string_view label, std::string_view target) {
    Sql(fmt::format(
        "INSERT INTO names (org_id, label, target, state, published_gen, publish_state) VALUES "
        "('{}', '{}', '{}', 'internal', 0, 'none')",
        org, label, target));
  }
  // With no prefix given, nat64_index and nat64_prefix are both NULL; otherwise both are set.
  std::string Site(std::string_view org, bool lan, std::string_view nat64_prefix = "") {
    std::string site = SeedSite(ParsedOrg(org), fmt::format("s{}", Serial()), "192.168.1.0/24");
    Sql(fmt::format(
        "UPDATE sites SET lan_iface = {}, nat64_index = {}, nat64_prefix = {} WHERE "
        "id = '{}'",
        lan ? "'eth1'" : "NULL", nat64_prefix.empty() ? "NULL" : std::to_string(Serial()),
        nat64_prefix.empty() ? "NULL" : fmt::format("'{}'", nat64_prefix), site));
    return site;
  }
  // The https and ports arguments are spliced in as SQL, so the caller brings the quotes: "'[80]'"
  // stores the JSON [80], while the default NULL stays a real NULL.
  std::string Mapping(std::string_view org, const std::string& site, std::string_view family,
                      std::string_view nat_ip, std::string_view https = "NULL",
                      std::string_view ports = "NULL") {
    std::string id = NewID("nat");
    Sql(fmt::format(
        "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, ports, https) "
        "VALUES ('{}', '{}', '{}', '{}', '{}', '192.168.1.{}', {}, {})",
        org, id, site, family, nat_ip, Serial() % 250 + 1, ports, https));
    return id;
  }
  // ASSERT_TRUE needs a function returning void, so it sits in the lambda; a failed read ends the
  // lambda and leaves a default Org to be returned.
  db::Org Org(const std::string& org) {
    db::Org o;
    InOrg(org, [&](store::Tx& tx) {
      auto got = db::GetOrg(ctx, tx, NamedOrg(org));
      ASSERT_TRUE(got) << got.error().text();
      o = *got;
    });
    return o;
  }
  template <class F>
  auto Read(const std::string& org, F f) -> decltype(f(std::declval<store::Tx&>())) {
    // Starts as a failure, so a snapshot that doesn't reach f can't pass for a result.
    decltype(f(std::declval<store::Tx&>())) out = Fail("not run");
    // The result of f is kept in out and the transaction reports Ok, so a test can inspect an
    // expected render error while the check below covers the snapshot alone.
    Status st = core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
      out = f(tx);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }
};

// Which targets resolve, for a device and for a technician (whose names
// skip retired and revoked devices); partner zones follow the own zone.
TEST_F(NamesDocTest, OwnNamesForDevicesAndTechs) {
  OrgID org = SeedOrg();
  std::string revoked = Dev(org, "revoked");
  std::string active = Dev(org, "active");
  std::string site = Site(org, true);
  std::string v4 = Mapping(org, site, "v4", "10.9.9.9");
  std::string v6 = Mapping(org, site, "v6", "fd14:4fbb:fff1::a");
  // Upper case and an odd spelling on purpose: the record must carry the stored text, not a
  // normalised address.
  Name(org, "a-raw", "aaaa:FD00:0::1");
  Name(org, "b-revoked", "device:" + revoked);
  Name(org, "c-active", "device:" + active);
  Name(org, "d-v4", "nat:" + v4);
  Name(org, "e-v6", "nat:" + v6);
  Name(org, "f-unknown", "device:dev_nobody");
  Name(org, "g-empty", "aaaa:");
  Name(org, "h-other", "cname:x");
  db::Org o = Org(org.Text());
  // Unset records, unlike an empty list, must come out as null.
  const std::vector<namesZone> partners = {{.records = std::nullopt, .zone = "p.example"}};

  auto dev = Read(org.Text(),
                  [&](store::Tx& tx) { return renderNames(ctx, tx, "o.example", partners, o); });
  ASSERT_TRUE(dev) << dev.error().text();
  auto rec = [](std::string_view n, const std::string& a) {
    return fmt::format(R"({{"name":"{}","aaaa":["{}"],"state":"internal"}})", n, a);
  };
  // Four of the eight names remain. The IPv4 mapping, the unknown device, the empty address and
  // the unknown kind drop out, while the revoked device's name stays.
  EXPECT_EQ(AsText(*dev),
            fmt::format(R"({{"ttl":300,"zones":[{{"records":[{},{},{},{}],"zone":"o.example"}},)"
                        R"({{"records":null,"zone":"p.example"}}]}})",
                        rec("a-raw", "FD00:0::1"), rec("b-revoked", Addr(revoked)),
                        rec("c-active", Addr(active)), rec("e-v6", "fd14:4fbb:fff1::a")));

  auto tech = Read(org.Text(),
                   [&](store::Tx& tx) { return renderTechNames(ctx, tx, "o.example", true, o); });
  ASSERT_TRUE(tech) << tech.error().text();
  // The same rows with the status filter on: b-revoked is now gone too, and no partner zone is
  // listed.
  EXPECT_EQ(AsText(*tech),
            fmt::format(R"({{"ttl":60,"zones":[{{"records":[{},{},{}],"zone":"o.example"}}]}})",
                        rec("a-raw", "FD00:0::1"), rec("c-active", Addr(active)),
                        rec("e-v6", "fd14:4fbb:fff1::a")));

  // The empty entry stands for a missing key, "off" is a string other than "on", and true is valid
  // JSON of the wrong type.
  for (std::string_view setting : {"", "\"off\"", "true"}) {
    SCOPED_TRACE(setting);
    SettingsMap s;
    if (!setting.empty()) s["tech_names"] = std::string(setting);
    bool on = techNamesOn(s);
    EXPECT_FALSE(on);
    auto off = Read(org.Text(),
                    [&](store::Tx& tx) { return renderTechNames(ctx, tx, "o.example", on, o); });
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_EQ(AsText(*off), R"({"ttl":60,"zones":[{"records":[],"zone":"o.example"}]})");
  }
  EXPECT_TRUE(techNamesOn({{"tech_names", "\"on\""}}));
}

// A gateway's ruleset: none without a LAN interface or with a mapping whose
// ports don't decode (the no-document error, wrapped); NAT64 rules alone in
// an org without IPv4; a ruleset even without mappings in one with IPv4.
TEST_F(NamesDocTest, GatewayRuleset) {
  OrgID v6org = SeedOrg();
  OrgID v4org = SeedOrg("10.8.0.0/24");
  std::string nat64_site = Site(v6org, true);
  // One mapping with a port list and one without, so both shapes go through the NAT64 rules.
  Mapping(v6org, nat64_site, "v6", "fd14:4fbb:fff1::a", "NULL", "'[80]'");
  Mapping(v6org, nat64_site, "v6", "fd14:4fbb:fff1::b");
  auto nft = [&](const std::string& org, const std::string& site, bool nat64) {
    db::Org o = Org(org);
    return Read(org, [&](store::Tx& tx) { return renderNft(ctx, tx, site, nat64, "ovl0", o); });
  };

  auto only64 = nft(v6org.Text(), nat64_site, true);
  ASSERT_TRUE(only64) << only64.error().text();
  EXPECT_NE(only64->find("tcp dport { 80 } accept"), std::string::npos) << *only64;
  EXPECT_EQ(only64->find("ovl0"), std::string::npos) << "no overlay interface for egress";
  // The same site with NAT64 off: the org has no IPv4 prefix, so nothing is left to render.
  auto off64 = nft(v6org.Text(), nat64_site, false);
  ASSERT_FALSE(off64);
  EXPECT_TRUE(Is(off64.error(), kErrNoNftDoc));

  // No mappings at all, so the org's IPv4 range alone must be enough for a ruleset, even with
  // NAT64 asked for.
  std::string empty_site = Site(v4org, true);
  auto plain = nft(v4org.Text(), empty_site, true);
  ASSERT_TRUE(plain) << plain.error().text();

  // A gateway's ruleset as the store gives it is one nft accepts.
  std::string full = Site(v4org, true);
  Mapping(v4org.Text(), full, "v4", "10.8.0.12", "NULL", "'[443, 8443]'");
  Mapping(v4org, full, "v4", "10.8.0.13");
  auto ruleset = nft(v4org.Text(), full, true);
  ASSERT_TRUE(ruleset) << ruleset.error().text();

  // It has a mapping, so the missing LAN interface is the sole reason for the refusal.
  std::string no_lan = Site(v4org, false);
  Mapping(v4org, no_lan, "v4", "10.8.0.9");
  auto none = nft(v4org.Text(), no_lan, false);
  ASSERT_FALSE(none);
  // Comparing the full text shows that the error comes back unwrapped here, in contrast to the
  // ports case below.
  EXPECT_EQ(none.error().text(), kErrNoNftDoc.text());

  // Added to empty_site after its good ruleset was rendered above; the same site now fails because
  // of this one row.
  std::string bad = Mapping(v4org, empty_site, "v4", "10.8.0.10", "NULL", R"('"22"')");
  std::vector<std::string> lines;
  // The sink is given its target as a void pointer, so the lambda captures nothing and casts it
  // back.
  SetLogSink(
      [](void* l, std::string_view line) {
        static_cast<std::vector<std::string>*>(l)->emplace_back(line);
      },
      &lines);
  auto unread = nft(v4org.Text(), empty_site, false);
  // Reset before the assertions: a failed ASSERT returns from the test, and the sink would
  // otherwise keep a pointer to the dead vector.
  SetLogSink(nullptr, nullptr);
  // The gateway gets no signal, so the operator's log names the fault.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN render: a NAT mapping's ports don't decode"), std::string::npos);
  EXPECT_NE(lines[0].find("site=" + empty_site), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mapping=" + bad), std::string::npos) << lines[0];
  ASSERT_FALSE(unread);
  EXPECT_TRUE(Is(unread.error(), kErrNoNftDoc));
  // The wrapped text starts with the plain error's text, then names the mapping and its raw ports;
  // the decoder's own wording is left unchecked.
  EXPECT_TRUE(unread.error().text().starts_with(
      fmt::format("core: no nft doc for this site: NAT mapping {}'s ports \"22\": ", bad)))
      << unread.error().text();

  // Last, as it may skip outside CI: nft accepts the rulesets made above.
  KORVEL_NEED_NFT();
  // Covers IPv4 with ports, NAT64 alone and a ruleset without mappings. The pointers avoid
  // copying, and the results were asserted before this point.
  for (const auto* doc : {&*ruleset, &*only64, &*plain}) {
    render::nft::testing::NsRun r = render::nft::testing::NftCheck(*doc);
    EXPECT_EQ(r.rc, 0) << r.out << "\n" << *doc;
  }
}

// A site's NAT64 document: none without a prefix or an IPv6 mapping; a
// front that doesn't decode, or that the document check refuses, fails.
TEST_F(NamesDocTest, Nat64Document) {
  OrgID org = SeedOrg();
  auto doc = [&](const std::string& site) {
    return Read(org.Text(), [&](store::Tx& tx) { return renderNat64(ctx, tx, org, site, 1300); });
  };
  // Has an IPv6 mapping but no prefix, so the first of the two empty cases is tested by itself.
  std::string no_prefix = Site(org, true);
  Mapping(org, no_prefix, "v6", "fd14:4fbb:fff1::a");
  auto a = doc(no_prefix);
  ASSERT_TRUE(a) << a.error().text();
  // Empty bytes inside a success: having no document isn't an error here, unlike with renderNft.
  EXPECT_TRUE(a->empty());

  // The other way round: the prefix is there, but an IPv4 mapping doesn't count towards NAT64.
  std::string v4_only = Site(org, true, "fd14:4fbb:fff2::/96");
  Mapping(org, v4_only, "v4", "10.8.1.1");
  auto b = doc(v4_only);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->empty());

  std::string site = Site(org, true, "fd14:4fbb:fff3::/96");
  Mapping(org, site, "v6", "fd14:4fbb:fff3::a", R"('{"lan_port":8443,"upstream":"https"}')");
  auto c = doc(site);
  ASSERT_TRUE(c) << c.error().text();
  // The front's port comes from the mapping's https column, and the MTU from the 1300 passed in by
  // the helper above.
  EXPECT_NE(AsText(*c).find(R"("lan_port":8443)"), std::string::npos) << AsText(*c);
  EXPECT_NE(AsText(*c).find(R"("mtu":1300)"), std::string::npos) << AsText(*c);

  std::string zero = Site(org, true, "fd14:4fbb:fff4::/96");
  // An empty object decodes into a front with default fields, so the refusal comes from the
  // document check; the "nft: " prefix tells it from a decode error.
  Mapping(org, zero, "v6", "fd14:4fbb:fff4::a", "'{}'");
  auto d = doc(zero);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("nft: ")) << d.error().text();

  std::string text = Site(org, true, "fd14:4fbb:fff5::/96");
  // A JSON string where an object is needed fails the decode itself, and the error has to name the
  // mapping and quote its text.
  std::string id = Mapping(org, text, "v6", "fd14:4fbb:fff5::a", R"('"front"')");
  auto e = doc(text);
  ASSERT_FALSE(e);
  EXPECT_TRUE(
      e.error().text().starts_with(fmt::format("core: NAT mapping {}'s https \"front\": ", id)))
      << e.error().text();
}

}  // namespace
}  // namespace korvel::core
