/*
 * Takes seeded orgs from instance a to instance b through JSON text and compares what arrives.
 * ExportedJSON exports and parses, a case edits the object in place, and Decoded and Import turn
 * it back into text, read that and import it, so hand edits pass through the same reader as a real
 * bundle. Results are then read from b with SQL or by a second export. The failure tests follow
 * the import's order: refusals before the directory row leave no identity keys, failures among the
 * rows leave the keys and nothing else. Test loops seed a new org for each case, so imports into
 * the shared b don't collide.
 */
#include "core/bundle/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/org_status.h"
#include "base/test_ids.h"
#include "core/bundle/bundle_testing.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/service/errors.h"
#include "store/conn.h"

namespace korvel::core {
namespace {

using bundletest::ExpectError;
using bundletest::TwoInstances;
using store::db::qtest::Text;

// The bundle without the columns an import doesn't carry: what export,
// import and export again must give back.
OrgBundle Carried(OrgBundle b) {
  // Both sides of a comparison go through here, so the values set don't matter, only that they are
  // equal. A column missing from this list is thereby claimed to be carried: ring and
  // render_profile aren't reset and must survive the move.
  b.org.status = OrgStatus{};
  b.org.registry_state = {};
  b.org.created_at = b.org.updated_at = {};
  b.org.handle_released_at.reset();
  b.org.handle_release_after.reset();
  b.org.owner_less = false;
  for (auto& r : b.rules) r.created_at = r.updated_at = {};
  for (auto& s : b.sites) s.created_at = s.updated_at = {};
  for (auto& m : b.nat) m.created_at = m.updated_at = {};
  for (auto& ca : b.cas) {
    // Curve and origin are set anew by the import, so a CA whose origin on a was something else
    // still compares equal.
    ca.curve.clear();
    ca.origin.clear();
    ca.created_at = ca.updated_at = {};
  }
  for (auto& bd : b.devices) {
    store::db::Device& d = bd.row;
    d.host_pub_next.reset();
    d.allow_rekey = false;
    d.health = {};
    d.last_claim.reset();
    d.status_at = {};
    // The interval is in the bundle but the import drops it, so the first export may have a value
    // where the second has none.
    d.dormant_after.reset();
    d.created_at = d.updated_at = {};
    d.transport.clear();
    d.handoff_ready = false;
    d.have.reset();
    d.edge_live_since.reset();
    d.seen_from.reset();
    d.seen_from_at.reset();
  }
  // Only the key's status is dropped; its other columns have to match.
  for (auto& k : b.identity_keys) k.status = {};
  for (auto& l : b.leases) {
    l.held_until.reset();
    l.created_at = l.updated_at = {};
  }
  for (auto& a : b.nat_allocations) a.created_at = {};
  for (auto& z : b.zones) z.created_at = z.updated_at = {};
  // The list is optional. An absent one stays absent here, so a bundle with no list still differs
  // from one with an empty list.
  if (b.groups)
    for (auto& g : *b.groups) g.created_at = g.updated_at = {};
  for (auto& r : b.reservations) r.created_at = r.updated_at = {};
  return b;
}

class BundleTest : public TwoInstances {
 protected:
  void SetUp() override {
    TwoInstances::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // The org's bundle as it travels: exported on a, written and read as JSON.
  boost::json::object ExportedJSON(const std::string& org) {
    // ASSERT macros can't be used in a function that returns a value, so a failed export is
    // recorded with EXPECT and the caller gets an empty object.
    auto b = ExportOrg(*a_, ctx, ParsedOrg(org));
    EXPECT_TRUE(b) << Text(b);
    if (!b) return {};
    auto v = json::Parse(json::Marshal(*b));
    EXPECT_TRUE(v);
    return v ? v->as_object() : boost::json::object();
  }
  // A seeded org of a, and its bundle.
  Seeded RichBundle(boost::json::object* b) {
    Seeded s = RichOrg();
    // RichOrg reports trouble as a fatal failure, which ends only RichOrg itself. On failure the
    // bundle is left untouched, and callers must check HasFatalFailure before they use it.
    if (!HasFatalFailure()) *b = ExportedJSON(s.org);
    return s;
  }
  static OrgBundle Decoded(const boost::json::object& o) {
    // A decoding error is recorded but doesn't stop the test, so an edit in a case must keep the
    // bundle decodable; what it breaks has to be found by the import.
    OrgBundle b;
    Status st = json::Unmarshal(json::Marshal(boost::json::value(o)), &b);
    EXPECT_TRUE(st) << Text(st);
    return b;
  }
  // The actor is fixed because the audit line on b is compared with this text.
  Status Import(const boost::json::object& o) {
    return ImportOrg(*b_, ctx, Decoded(o), "operator:local");
  }
};

// Returns a reference into the bundle, so an assignment through it edits the bundle itself. A
// missing key is first inserted as null and as_array then throws; the index isn't checked and must
// be within the list.
boost::json::object& Member(boost::json::object& o, std::string_view key, size_t i) {
  return o[key].as_array()[i].as_object();
}

// Every table of the org comes back as it was, but for the columns that
// aren't carried, which take the new rows' defaults.
TEST_F(BundleTest, ExportImportExportGivesTheSameBundle) {
  auto s = RichOrg();
  // An ASSERT that fails inside RichOrg returns only from RichOrg, so each test has to stop by
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  auto first = ExportOrg(*a_, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(first) << Text(first);
  const std::string text = json::Marshal(*first);
  OrgBundle moved;
  ASSERT_TRUE(json::Unmarshal(text, &moved));
  // Checks the codec alone, before any import, so that a difference found further down comes from
  // the import or the second export.
  EXPECT_EQ(json::Marshal(moved), text) << "the bundle reads back as written";

  // Imports the bundle read back from text, not the exported struct, so a value lost in the JSON
  // would show on b.
  ASSERT_TRUE(ImportOrg(*b_, ctx, moved, "operator:local"));
  auto again = ExportOrg(*b_, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(again) << Text(again);

  // Every table took part.
  EXPECT_EQ(first->devices.size(), 2u);
  // One key per device, hence the same count as the devices. The counts matter because two empty
  // lists would compare equal and prove nothing about their table.
  EXPECT_EQ(first->identity_keys.size(), 2u);
  EXPECT_EQ(first->sites.size(), 2u);
  EXPECT_EQ(first->nat.size(), 2u);
  EXPECT_EQ(first->cas.size(), 2u);
  EXPECT_EQ(first->leases.size(), 3u);
  EXPECT_EQ(first->trust_docs.size(), 2u);
  EXPECT_EQ(first->nat_allocations.size(), 2u);
  EXPECT_EQ(first->zones.size(), 4u);
  EXPECT_EQ(first->profiles.size(), 1u);
  // Has to hold before the list's size is read, since reading an unset optional is undefined.
  ASSERT_TRUE(first->groups);
  EXPECT_EQ(first->groups->size(), 2u);
  EXPECT_EQ(first->reservations.size(), 2u);
  EXPECT_EQ(first->rules.size(), 4u);
  EXPECT_EQ(first->prefixes.size(), 3u);

  OrgBundle x = Carried(*first), y = Carried(*again);
// Compares member by member as JSON, so a failure prints the rows and, through #m, the name of the
// member.
#define KORVEL_SAME(m) EXPECT_EQ(json::Marshal(x.m), json::Marshal(y.m)) << #m
  KORVEL_SAME(v);
  KORVEL_SAME(org);
  KORVEL_SAME(settings);
  KORVEL_SAME(prefixes);
  KORVEL_SAME(rules);
  KORVEL_SAME(sites);
  KORVEL_SAME(nat);
  KORVEL_SAME(cas);
  KORVEL_SAME(devices);
  KORVEL_SAME(identity_keys);
  KORVEL_SAME(leases);
  KORVEL_SAME(trust_docs);
  KORVEL_SAME(nat_allocations);
  KORVEL_SAME(zones);
  KORVEL_SAME(profiles);
  KORVEL_SAME(groups);
  KORVEL_SAME(reservations);
#undef KORVEL_SAME
  // The whole bundle once more, which also catches a member of OrgBundle that has no line of its
  // own above.
  EXPECT_EQ(json::Marshal(x), json::Marshal(y));

  // What isn't carried starts afresh on b.
  std::string o = s.org, d = s.dev_a;
  // The first three values are the new row's defaults; early and v0compat are carried from the
  // seeded org.
  EXPECT_EQ(ValueB("SELECT status || ' ' || registry_state || ' ' || owner_less || ' ' || ring || "
                   "' ' || render_profile FROM orgs WHERE id = '" +
                   o + "'"),
            "active unregistered false early v0compat");
  // The bundle has no member for the generation, so the new org starts at 0.
  EXPECT_EQ(ValueB("SELECT gen FROM generations WHERE org_id = '" + o + "'"), "0");
  // concat_ws prints booleans as t and f, while the || above prints true and false. It also skips
  // NULL arguments, which would shift the text, so nullable columns are asked for with IS NULL and
  // give t when empty.
  EXPECT_EQ(ValueB("SELECT concat_ws(' ', health, allow_rekey, host_pub_next IS NULL, "
                   "last_claim IS NULL, dormant_after IS NULL, transport, handoff_ready, "
                   "have IS NULL, edge_live_since IS NULL, seen_from IS NULL) FROM devices "
                   "WHERE id = '" +
                   d + "'"),
            "{} f t t t v1 f t t t");
  // The three leases do arrive on b, but none of them with its hold.
  EXPECT_EQ(ValueB("SELECT count(*) FROM addr_leases WHERE org_id = '" + o +
                   "' AND held_until IS NOT NULL"),
            "0");
  EXPECT_EQ(ValueB("SELECT string_agg(origin, ',') FROM cas WHERE org_id = '" + o + "'"),
            "korvel,korvel");
  // The one audit line of the new org.
  EXPECT_EQ(ValueB("SELECT actor || ' ' || verb || ' ' || subject || ' ' || detail::text FROM "
                   "audit WHERE org_id = '" +
                   o + "'"),
            "operator:local org.import " + o + R"( {"cas": 2, "devices": 2, "trust_docs": 2})");
}

TEST_F(BundleTest, BundleFormat) {
  boost::json::object b;
  auto s = RichBundle(&b);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> keys;
  // A boost::json::object iterates in insertion order, which after a parse is the order of the
  // text, so this fixes the order of the members as well as their names.
  for (const auto& kv : b) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "org", "settings", "prefixes", "rules", "sites",
                                            "nat", "cas", "devices", "identity_keys", "leases",
                                            "trust_docs", "nat_allocations", "zones", "profiles",
                                            "groups", "reservations"}));
  EXPECT_EQ(json::Marshal(b["v"]), "1");
  const auto& alpha = Member(b, "devices", 0);
  // 7200000000 microseconds are two hours; the 30 days stay in their own field and aren't folded
  // into the microseconds.
  EXPECT_EQ(json::Marshal(alpha.at("dormant_after")),
            R"({"Microseconds":7200000000,"Days":30,"Months":0,"Valid":true})");
  // An unset interval is still written as an object with Valid false, not as null.
  EXPECT_EQ(json::Marshal(Member(b, "devices", 1).at("dormant_after")),
            R"({"Microseconds":0,"Days":0,"Months":0,"Valid":false})");
  EXPECT_EQ(json::Marshal(alpha.at("host_pub")), R"("AQ==")");
  // Fractions of a second are kept to the microsecond and lose trailing zeros: .123456 here, .5
  // for the CA below.
  EXPECT_EQ(json::Marshal(alpha.at("last_seen")), R"("2026-12-01T10:00:00.123456Z")");
  // The agent column holds JSON and is written as a nested object, not as a quoted string.
  EXPECT_EQ(json::Marshal(alpha.at("agent")), R"({"v":3,"os":"linux"})");
  // An empty column is written as null and not left out, so a row always shows this member.
  EXPECT_EQ(json::Marshal(Member(b, "devices", 1).at("v4_addr")), "null");
  EXPECT_EQ(json::Marshal(Member(b, "cas", 1).at("not_before")), R"("2026-06-01T00:00:00.5Z")");
  EXPECT_EQ(json::Marshal(b["org"].as_object().at("v6_prefix")), json::Marshal(V6(s.n).String()));
  EXPECT_EQ(json::Marshal(b["org"].as_object().at("v4_prefix")), json::Marshal(V4(s.n).String()));
  // An org without the optional lists leaves them out, but lists its tags.
  boost::json::object plain = ExportedJSON(PlainOrg(*a_, Serial()));
  // Zones are also left out when empty but aren't looked for here: the database creates zones for
  // an org by itself, as the case without zones further down shows.
  for (std::string_view k : {"nat_allocations", "profiles", "reservations"})
    EXPECT_FALSE(plain.contains(k)) << k;
  // The empty list must be written out, because for the import an absent one means seeding the
  // tags from those in use.
  EXPECT_EQ(json::Marshal(plain["groups"]), "[]");
  // A null list reads as an empty one.
  plain["devices"] = nullptr;
  // This holds for plain lists. For groups, null leaves the optional unset, which asks for
  // seeding.
  EXPECT_TRUE(Decoded(plain).devices.empty());
}

// Says outright that the braces mean an object; a bare brace list becomes an array or an object
// depending on how its elements look.
boost::json::object Row(
    std::initializer_list<std::pair<boost::json::string_view, boost::json::value_ref>> kv) {
  // value_ref only refers to the caller's values, so the object is built here, while they are
  // still alive.
  return boost::json::object(kv);
}

// The tag rows: n ordinary ones after the given names.
boost::json::array Tags(int n, std::vector<std::string> names = {}) {
  // The number is padded to three digits: Tags(501) ends with t000 to t500, and such names match
  // the pattern the 500-tag case filters on.
  for (int i = 0; i < n; ++i) names.push_back(fmt::format("t{:03}", i));
  boost::json::array out;
  for (const std::string& name : names)
    out.push_back(Row({{"name", name},
                       {"description", ""},
                       {"seeded_from", nullptr},
                       {"created_by", "user:ann"}}));
  return out;
}

// Refusals and failures before the directory row: nothing is written, the
// identity keys included.
TEST_F(BundleTest, RefusedBeforeAnythingIsWritten) {
  // A null setup leaves b's edge plane alone. The refused flag tells a policy refusal from a plain
  // error, which the text alone wouldn't prove.
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> edit;
    std::function<void(Core&)> setup;
    std::string want;
    bool refused;
  };
  // siteNodePinOnImport unwraps a value that is a JSON string and passes other text on as it is,
  // so the check gets the digest without quotes in either form.
  auto pin = [](boost::json::object& b) {
    b["settings"].as_array().push_back(
        Row({{"key", "site_node_image"}, {"value", "sha256:" + std::string(64, 'e')}}));
  };
  // Declared before the cases because a setup lambda refers to it.
  std::vector<std::string> pinned;
  const std::vector<Case> cases = {
      {"version 2", [](auto& b) { b["v"] = 2; }, nullptr, "import: bundle version 2", false},
      {"no version", [](auto& b) { b.erase("v"); }, nullptr, "import: bundle version 0", false},
      {"reserved handle", [](auto& b) { b["org"].as_object()["handle"] = "infra"; }, nullptr,
       R"(refused by policy: import: the handle "infra" is reserved)", true},
      {"site-node image off the listing", pin,
       [&](Core& c) {
         core::ports::testing::FakeEdge(c).CheckSiteNodePin =
             [&](const Context&, std::string_view digest) -> Status {
           // Copied into a string, since the view points into a local of siteNodePinOnImport that
           // is gone after the call.
           pinned.emplace_back(digest);
           // The first nine characters are "sha256:" and two of the 64 e's, hence sha256:ee in the
           // expected text; siteNodePinOnImport puts "import: " in front.
           return Fail(Refusef("{} isn't the listing's gateway image", digest.substr(0, 9)));
         };
       },
       "import: refused by policy: sha256:ee isn't the listing's gateway image", true},
      {"site-node image without a listing check", pin,
       [](Core& c) {
         // An error of the kErrNotBuilt kind is handed on without the "import: " prefix, so the
         // expected text starts with "core: ".
         core::ports::testing::FakeEdge(c).CheckSiteNodePin =
             core::ports::testing::Unbuilt(&core::ports::EdgePlane::CheckSiteNodePin);
       },
       "core: checkSiteNodePin isn't built in this build", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::json::object b;
    auto s = RichBundle(&b);
    ASSERT_FALSE(HasFatalFailure());
    tc.edit(b);
    if (tc.setup) tc.setup(*b_);
    Status st = Import(b);
    // Put back before the ASSERT below, which may leave the test while the fake still holds a
    // lambda that refers to pinned.
    core::ports::testing::FakeEdge(*b_).CheckSiteNodePin =
        core::ports::testing::Unbuilt(&core::ports::EdgePlane::CheckSiteNodePin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
    EXPECT_EQ(Is(st.error(), kErrRefused), tc.refused);
    EXPECT_EQ(RowsOnB(ParsedOrg(s.org)), "0");
    // Asked for separately because RowsOnB doesn't count identity keys: after a failure among the
    // rows it gives 0 while both keys are there.
    EXPECT_EQ(ValueB("SELECT count(*) FROM identity_keys WHERE kid IN ('" + s.kid_a + "', '" +
                     s.kid_b + "')"),
              "0");
  }
  // One entry shows that the check ran once in the listing case and was given the whole digest.
  EXPECT_EQ(pinned, std::vector<std::string>{"sha256:" + std::string(64, 'e')});
}

TEST_F(BundleTest, RangeHeldByAnotherOrgIsRefused) {
  boost::json::object b;
  auto s = RichBundle(&b);
  ASSERT_FALSE(HasFatalFailure());
  int m = Serial();
  ASSERT_FALSE(PlainOrg(*b_, m).empty());
  // A /26 inside the other org's /24.
  std::string v4 = V4(m).String();
  // The last three characters, "/24", are replaced by "/26". The range then covers the first 64 of
  // the other org's 256 addresses, so a check for equal ranges alone would let it through.
  b["org"].as_object()["v4_prefix"] = v4.substr(0, v4.size() - 3) + "/26";
  Status st = Import(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("refused by policy: v4_prefix {} overlaps org acme{}'s range {}",
                        v4.substr(0, v4.size() - 3) + "/26", m, v4));
  EXPECT_EQ(RowsOnB(ParsedOrg(s.org)), "0");
}

// A failure among the rows leaves nothing of the org but the identity keys,
// and a later import of the whole bundle starts afresh.
TEST_F(BundleTest, RowsAreAllOrNothing) {
  // Conflict defaults to false, so only the /48 case has to set it.
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> edit;
    std::string want;  // the text, or the SQLSTATE of a database refusal
    bool conflict = false;
  };
  // One org on b that stays for all the cases; its /48 is the one the conflict case asks for.
  int held = Serial();
  ASSERT_FALSE(PlainOrg(*b_, held).empty());
  const std::vector<Case> cases = {
      {"selector that doesn't decode",
       [](auto& b) {
         // The bundle still decodes with this selector. Its content is read only when the rows are
         // written, and an unknown field there fails the import.
         b["rules"].as_array().push_back(Row({{"id", "r-bad"},
                                              {"direction", "inbound"},
                                              {"ports", "22"},
                                              {"proto", "tcp"},
                                              {"from_ca", "own"},
                                              {"to_selector", Row({{"bad", true}})},
                                              {"source", "admin"}}));
       },
       R"(refused by policy: import: firewall rule r-bad to_selector: render input doesn't decode: json: unknown field "bad")"},
      {"icon not a glyph name", [](auto& b) { Member(b, "nat", 0)["icon"] = "Printer"; },
       R"(nat nat_a: refused by policy: icon "Printer": a glyph name such as printer or scale (lower-case letters, digits and -, at most 32))"},
      {"profile ports not a list",
       [](auto& b) {
         Member(b, "profiles", 0)["ports"] = Row({{"a", 1}});
       },
       "refused by policy: profile web: ports aren't a list"},
      {"profile port out of range",
       [](auto& b) {
         // 443 is a valid port and 70000 is over 65535, so one bad entry refuses the whole
         // profile.
         Member(b, "profiles", 0)["ports"] = boost::json::array{443, 70000};
       },
       "profile web: refused by policy: port 70000: a profile's ports are numbers or lo-hi ranges, "
       "1-65535 (no protocol: the rule using the profile sets it)"},
      {"501 tags", [](auto& b) { b["groups"] = Tags(501); },
       "refused by policy: the bundle lists more than 500 tags, the most an org may"},
      {"tags in use over the cap",
       [](auto& b) {
         // Without the list the import collects the names in use on the rows, so the cap has to
         // hold for that collected set too, not just for a list the bundle brings.
         b.erase("groups");
         boost::json::array many;
         for (int i = 0; i < 500; ++i) many.push_back(boost::json::value(fmt::format("u{:03}", i)));
         Member(b, "devices", 1)["groups"] = std::move(many);
       },
       // The 500, and web and Servers already in use.
       "refused by policy: the import would list 502 tags, over the org's cap of 500"},
      {"/48 held by another org",
       [&](auto& b) { b["org"].as_object()["v6_prefix"] = V6(held).String(); },
       fmt::format("conflict: the /48 {} is held by another org", V6(held).String()), true},
      {"device at a site the bundle lacks",
       [](auto& b) { Member(b, "devices", 1)["site_id"] = "site_gone"; }, "23503"},
      // The directory row is written under the bundle's text; the rows'
      // store refuses it, and the row goes back under that same text.
      {"org id not of its form",
       [](auto& b) { b["org"].as_object()["id"] = "org-not of its form"; },
       "store: an org id is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::json::object whole;
    auto s = RichBundle(&whole);
    ASSERT_FALSE(HasFatalFailure());
    // The edit goes to a copy, because the unedited bundle is imported afterwards.
    auto b = whole;
    tc.edit(b);
    Status st = Import(b);
    // The wanted text may be a SQLSTATE: 23503 is PostgreSQL's foreign key violation, here from a
    // device that names a site the bundle doesn't bring.
    ExpectError(st, tc.want);
    EXPECT_EQ(Is(st.error(), kErrConflict), tc.conflict);
    EXPECT_EQ(RowsOnB(ParsedOrg(s.org)), "0");
    // The keys went in with the directory row, in a transaction that had already committed when
    // the rows failed, so both are still there.
    EXPECT_EQ(ValueB("SELECT count(*) FROM identity_keys WHERE kid IN ('" + s.kid_a + "', '" +
                     s.kid_b + "')"),
              "2");
    // Uses the same handle and range again, so it passes only if the failed import removed its
    // directory row, also where that row stood under an edited id. The identity keys left behind
    // must not get in its way.
    Status again = Import(whole);
    EXPECT_TRUE(again) << Text(again);
  }
}

// A second import of one bundle writes nothing: without an IPv4 range it
// fails at the directory row, with one at the range's overlap check.
TEST_F(BundleTest, SecondImportOfTheSameBundleWritesNothing) {
  for (bool v4 : {false, true}) {
    SCOPED_TRACE(v4 ? "with a range" : "without a range");
    boost::json::object b;
    auto s = RichBundle(&b);
    ASSERT_FALSE(HasFatalFailure());
    // The range is checked before the directory row is written and would be refused first, so the
    // directory clash is reached only without a range.
    if (!v4) b["org"].as_object()["v4_prefix"] = nullptr;
    ASSERT_TRUE(Import(b));
    // Taken after the first import, as the rows must stay as they are and not go to 0: a cleanup
    // by org id after the second failure would remove the org that the first import wrote.
    std::string before = RowsOnB(ParsedOrg(s.org));
    Status st = Import(b);
    ASSERT_FALSE(st);
    if (v4) {
      EXPECT_EQ(st.error().text(),
                fmt::format("refused by policy: v4_prefix {0} overlaps org acme{1}'s range {0}",
                            V4(s.n).String(), s.n));
    } else {
      EXPECT_TRUE(Is(st.error(), kErrConflict)) << Text(st);
      EXPECT_TRUE(st.error().text().starts_with("conflict: ")) << Text(st);
    }
    EXPECT_EQ(RowsOnB(ParsedOrg(s.org)), before);
  }
}

// What the import makes of tag rows, tag lists, rings and zones.
TEST_F(BundleTest, ImportedTagsRingsAndZones) {
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> edit;
    std::string query;  // over org {0} and device {1} on b
    std::string want;
  };
  // A star marks a legacy row. The expected order has Servers before db, capitals before lower
  // case.
  const std::string names =
      "SELECT string_agg(name || CASE WHEN legacy THEN '*' ELSE '' END, ',' "
      "ORDER BY name) FROM groups WHERE org_id = '{0}'";
  const std::string mintable =
      "SELECT value::text FROM org_settings WHERE org_id = '{0}' AND key = 'tech_mintable'";
  const std::vector<Case> cases = {
      {"500 tags, the system's not counted",
       [](auto& b) {
         // 505 rows are listed, but the five system names are skipped before counting, so the 500
         // left are exactly at the cap and pass; one more would be refused.
         b["groups"] = Tags(500, {"tech", "gateway", "korvel:edge", "korvel-probe", "splash"});
       },
       "SELECT count(*) || ' ' || count(*) FILTER (WHERE name !~ '^t[0-9]{{3}}$') FROM groups "
       "WHERE org_id = '{0}'",
       "500 0"},
      {"a name outside the tag form is legacy",
       [](auto& b) {
         b["groups"] = Tags(0, {"Servers", "db"});
       },
       names, "Servers*,db"},
      {"an empty list writes no tags", [](auto& b) { b["groups"] = boost::json::array(); },
       "SELECT count(*) FROM groups WHERE org_id = '{0}'", "0"},
      {"an empty list rewrites tech_mintable", [](auto& b) { b["groups"] = boost::json::array(); },
       mintable, "[]"},
      {"no list: seeded from the tags in use", [](auto& b) { b.erase("groups"); }, names,
       "Servers*,web"},
      {"a null list: seeded from the tags in use", [](auto& b) { b["groups"] = nullptr; }, names,
       "Servers*,web"},
      {"device tags lose the system's names",
       [](auto& b) {
         // Only korvel:edge is taken off the device. The name gateway stays on it, although a tag
         // row of that name is skipped.
         Member(b, "devices", 0)["groups"] = boost::json::array{"gateway", "korvel:edge", "web"};
       },
       "SELECT array_to_string(groups, ',') FROM devices WHERE id = '{1}'", "gateway,web"},
      {"org ring default is main", [](auto& b) { b["org"].as_object()["ring"] = "default"; },
       "SELECT ring FROM orgs WHERE id = '{0}'", "main"},
      {"org ring unknown is not carried", [](auto& b) { b["org"].as_object()["ring"] = "nightly"; },
       "SELECT ring FROM orgs WHERE id = '{0}'", "main"},
      {"device ring default is none", [](auto& b) { Member(b, "devices", 0)["ring"] = "default"; },
       "SELECT coalesce(ring, '<none>') FROM devices WHERE id = '{1}'", "<none>"},
      {"device ring empty is none", [](auto& b) { Member(b, "devices", 0)["ring"] = ""; },
       "SELECT coalesce(ring, '<none>') FROM devices WHERE id = '{1}'", "<none>"},
      {"device ring kept", [](auto& b) { Member(b, "devices", 0)["ring"] = "late"; },
       "SELECT coalesce(ring, '<none>') FROM devices WHERE id = '{1}'", "late"},
      {"no zones: the database's four", [](auto& b) { b.erase("zones"); },
       "SELECT string_agg(name, ',' ORDER BY name) FROM net_zones WHERE org_id = '{0}'",
       // Without a v0_orgs row the native names, and the resource zone the
       // NAT mappings name.
       "infra,resource,resource-external,resource-internal,user"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::json::object b;
    auto s = RichBundle(&b);
    ASSERT_FALSE(HasFatalFailure());
    tc.edit(b);
    Status st = Import(b);
    ASSERT_TRUE(st) << Text(st);
    // The query is a format string, so a literal brace is doubled: {{3}} in the 500-tag query
    // reaches the database as {3}. A query that doesn't use the device id just ignores that
    // argument.
    EXPECT_EQ(ValueB(fmt::format(fmt::runtime(tc.query), s.org, s.dev_a)), tc.want);
  }
}

// The keys stand in device order, one per device, so a list that skipped a missing key would no
// longer line up with the devices. The export has to fail as a whole instead.
TEST_F(BundleTest, ExportNeedsEveryDevicesIdentityKey) {
  auto s = RichOrg();
  ASSERT_FALSE(HasFatalFailure());
  // The foreign key keeps the row; only a replica session gets past it.
  Sql("SET session_replication_role = replica; DELETE FROM identity_keys WHERE kid = '" + s.kid_b +
      "'; SET session_replication_role = DEFAULT");
  auto b = ExportOrg(*a_, ctx, ParsedOrg(s.org));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), store::kErrNoRows)) << Text(b);
}
}  // namespace
}  // namespace korvel::core
