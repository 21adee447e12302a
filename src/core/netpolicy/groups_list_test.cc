/*
 * Tests of the tag listing, the single-tag view and the findings, run against seeded orgs.
 * TagWorldTest's Seed builds one org whose devices, certificates, join codes, rules, grants and
 * egress rows name tags in overlapping ways; each of its tests calls Seed first, then compares
 * ListGroups, ShowGroup or groupFindings with literal text. The expectations therefore hang
 * together: one changed seed line can shift counts, detail lists and findings at once.
 * TagFindingsTest starts from nearly empty orgs instead, to watch single findings come and go and
 * to check that a source which can't be decoded fails the whole read.
 */
#include "core/netpolicy/groups_list.h"

#include <gtest/gtest.h>

#include "base/grant_state.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/netpolicy/test_groups_fixture.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace groups_list_test {

using testing::Err;

// One entry as a line of its set members, for tables of expectations.
std::string Line(const GroupUse& u) {
  // Flags that are off and counts of zero are left out, so an expected line names just what is
  // set, in the fixed order below. A listed tag that nothing uses comes out as "idle listed".
  std::string s = u.name;
  auto flag = [&](bool on, std::string_view w) {
    if (on) s += fmt::format(" {}", w);
  };
  // A count prints as word=number: one device gives " devices=1", and none gives no text at all,
  // not "devices=0".
  auto count = [&](int64_t n, std::string_view w) {
    if (n) s += fmt::format(" {}={}", w, n);
  };
  flag(u.built_in, "built_in");
  flag(u.listed, "listed");
  flag(u.legacy, "legacy");
  flag(u.techs_may_apply, "techs");
  flag(u.tech_mintable, "mintable");
  count(u.devices, "devices");
  count(u.codes, "codes");
  count(u.rules_from, "rules_from");
  count(u.rules_to, "rules_to");
  count(u.grants_served, "served");
  count(u.grants_received, "received");
  count(u.egress, "egress");
  flag(u.orphan, "orphan");
  flag(u.unmatched, "unmatched");
  return s;
}

// An org where every source names tags, with the dead versions of each
// (expired, revoked and used-up codes, a revoked grant, a retired egress
// row, a superseded certificate) that must count for nothing.
class TagWorldTest : public testing::GroupsFixture {
 protected:
  // Fills the members that the expectations format in, so it has to run before they are read. The
  // name "dead" appears solely in sources that must not count; if it ever shows up in a result,
  // one of those filters has failed.
  void Seed() {
    org = SeedOrg();
    // "web" is the one tag here that Techs may apply. That is why its line carries "techs
    // mintable" and why Findings expects no group_none_for_techs.
    SeedGroup(ParsedOrg(org), "web", true);
    SeedGroup(ParsedOrg(org), "db");
    // Listed but used by nothing: it must still appear in the list, without the orphan or
    // unmatched flag.
    SeedGroup(ParsedOrg(org), "idle");

    alpha = SeedDevice(ParsedOrg(org), "alpha");
    beta = SeedDevice(ParsedOrg(org), "beta");
    // gamma gets no tags of its own, so whatever it carries can come from its certificates alone.
    gamma = SeedDevice(ParsedOrg(org), "gamma");
    // The repeated "web" must count alpha once, and the korvel:share: label must produce no line
    // in the tag list.
    SetDeviceTags(ParsedDevice(alpha), {"web", "web", "korvel:share:grt_x"});
    // "relay" is built in, so it needs no row to show as listed; "Bad_Tag" breaks the naming rule
    // and gets its own wording in Findings.
    SetDeviceTags(ParsedDevice(beta), {"web", "relay", "Bad_Tag"});
    // Names "web" again and adds "db". alpha still counts once for "web", giving devices=2
    // together with beta, and it counts for "db" although that tag was never set on the device.
    SeedCert(ParsedOrg(org), ParsedDevice(alpha), {"web", "db"}, 10);
    // Loses to the staged certificate below, which expires later (20 against 10), so "old" must
    // not appear in any result.
    SeedCert(ParsedOrg(org), ParsedDevice(gamma), {"old"}, 10, "live");
    SeedCert(ParsedOrg(org), ParsedDevice(gamma), {"carried"}, 20,
             "staged");  // the later expiry stands
    // Has the latest expiry of the three, 30, yet must lose because it is superseded: state is
    // considered before expiry.
    SeedCert(ParsedOrg(org), ParsedDevice(gamma), {"ghost"}, 30, "superseded");

    // The one live code. It makes "codeonly" a carried tag, so the rule r3 that names it doesn't
    // leave it an orphan.
    SeedCode(ParsedOrg(org), {"codeonly", "web"});
    // Three dead codes follow, each failing for a single reason: this one expired an hour ago, the
    // next is revoked, and the last has used both of its 2 uses.
    SeedCode(ParsedOrg(org), {"dead"}, 5, 0, false, "now() - interval '1 hour'");
    SeedCode(ParsedOrg(org), {"dead"}, 5, 0, true);
    SeedCode(ParsedOrg(org), {"dead"}, 2, 2);

    // "srv" is given twice in the to selector and must count as one rule, rules_to=1, and be shown
    // once in the match.
    SeedRule(ParsedOrg(org), "r1", {"web", "db"}, R"({"groups":["srv","srv"]})");
    SeedRule(ParsedOrg(org), "r2", {"web"});
    // The unknown key "other" must not stop the selector from being read: "codeonly" still gets
    // rules_to=1.
    SeedRule(ParsedOrg(org), "r3", {}, R"({"groups":["codeonly"],"other":1})");

    // The org is the grantor, so "srv" and "db" count as served. Of the labels, "partnertag" is
    // reported as a partner label and the reserved "korvel:x" is dropped.
    served = SeedGrant(ParsedOrg(org), "grantor", GrantState::kActive, R"({"groups":["srv","db"]})",
                       {"partnertag", "korvel:x"});
    // The partner-picks marker on a grant the org gives is reported under the share label built
    // from the grant's own id, korvel:share:<id>.
    picks =
        SeedGrant(ParsedOrg(org), "grantor", GrantState::kOffered, "{}", {"korvel:partner-picks"});
    // On the receiving side the marker gives way to the org's own pick, so this grant counts for
    // "web" as received=1 and the marker itself is not listed.
    received = SeedGrant(ParsedOrg(org), "grantee", GrantState::kAccepted, "{}",
                         {"korvel:partner-picks"}, {"web"});
    // No marker here, so the label "recv" is itself the tag used. Nothing carries it and it isn't
    // listed, which makes it both orphan and unlisted.
    SeedGrant(ParsedOrg(org), "grantee", GrantState::kActive, "{}", {"recv"});
    SeedGrant(ParsedOrg(org), "grantor", GrantState::kRevoked, R"({"groups":["dead"]})", {"dead"});

    SeedEgress(ParsedOrg(org), "e1", "active", R"({"ips":[],"groups":["egr"]})");
    // Differs from e1 in status and in the tag it names, so "dead" staying absent shows that
    // retired rows are skipped.
    SeedEgress(ParsedOrg(org), "e2", "retired", R"({"ips":[],"groups":["dead"]})");
  }

  // Ids are kept as text because the expected JSON is formatted from them; they are parsed again
  // wherever a call needs a typed id.
  std::string org, alpha, beta, gamma, served, picks, received;
};

// The expected order is part of the contract: the org's own tags in byte order, with "Bad_Tag"
// ahead of the lowercase names, then the built-in ones. Unused built-in tags are left out, which
// is why "relay" is the sole one shown.
TEST_F(TagWorldTest, ListCountsEachThingOncePerTag) {
  Seed();
  Result<GroupList> list = ListGroups(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(list) << Err(list);
  std::vector<std::string> lines;
  for (const GroupUse& u : list->groups) lines.push_back(Line(u));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Bad_Tag devices=1 unmatched",
                       "carried devices=1 unmatched",
                       "codeonly codes=1 rules_to=1",
                       "db listed devices=1 rules_from=1 served=1",
                       "egr egress=1 orphan",
                       "idle listed",
                       "recv received=1 orphan",
                       "srv rules_to=1 served=1 orphan",
                       "web listed techs mintable devices=2 codes=1 rules_from=2 received=1",
                       "relay built_in listed devices=1",
                   }));
  // Both labels come from grants the org gives, sorted by label: "korvel:share:" comes before
  // "partnertag" although the grant behind "partnertag" was seeded first.
  EXPECT_EQ(json::Marshal(list->partner_labels),
            fmt::format(R"([{{"label":"korvel:share:{0}","grant":"{0}","partner":"org_partner"}},)"
                        R"({{"label":"partnertag","grant":"{1}","partner":"org_partner"}}])",
                        picks, served));
}

// A device is shown with two separate facts: "tagged" when the tag is set on it and "cert_carries"
// when its certificate names it. alpha has both for "web" but just the certificate for "db"; beta
// has "web" set and no certificate.
TEST_F(TagWorldTest, ShowListsWhatUsesTheTag) {
  Seed();
  // The rule matches show how selectors are put: several from tags are all_of and sorted, so
  // {"web","db"} reads db, web; a single from tag is this_tag; a to selector is any_of with
  // duplicates removed.
  struct Case {
    std::string name, devices, codes, rules, grants, egress;
  } cases[] = {
      {"db",
       fmt::format(R"([{{"id":"{}","name":"alpha","kind":"endpoint","zone":"default",)"
                   R"("tagged":false,"cert_carries":true}}])",
                   alpha),
       "[]",
       R"([{"id":"r1","ports":"443","proto":"tcp","side":"from","match":{"kind":"all_of","groups":["db","web"]}}])",
       fmt::format(R"([{{"id":"{}","partner":"org_partner","role":"serves","state":"active"}}])",
                   served),
       "[]"},
      {"web",
       fmt::format(R"([{{"id":"{}","name":"alpha","kind":"endpoint","zone":"default",)"
                   R"("tagged":true,"cert_carries":true}},)"
                   R"({{"id":"{}","name":"beta","kind":"endpoint","zone":"default",)"
                   R"("tagged":true,"cert_carries":false}}])",
                   alpha, beta),
       "",  // the code's expiry is the database's: checked below
       R"([{"id":"r1","ports":"443","proto":"tcp","side":"from","match":{"kind":"all_of","groups":["db","web"]}},)"
       R"({"id":"r2","ports":"443","proto":"tcp","side":"from","match":{"kind":"this_tag","groups":["web"]}}])",
       fmt::format(
           R"([{{"id":"{}","partner":"org_partner","role":"receives","state":"accepted"}}])",
           received),
       "[]"},
      {"srv", "[]", "[]",
       R"([{"id":"r1","ports":"443","proto":"tcp","side":"to","match":{"kind":"any_of","groups":["srv"]}}])",
       fmt::format(R"([{{"id":"{}","partner":"org_partner","role":"serves","state":"active"}}])",
                   served),
       "[]"},
      {"egr", "[]", "[]", "[]", "[]", R"([{"name":"e1","status":"active"}])"},
  };
  for (const Case& c : cases) {
    Result<GroupShow> s = ShowGroup(core, ctx, ParsedOrg(org), c.name);
    ASSERT_TRUE(s) << Err(s);
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(json::Marshal(s->device_list), c.devices) << c.name;
    // An empty string means "not compared here", unlike "[]", which demands an empty list.
    if (!c.codes.empty()) {
      EXPECT_EQ(json::Marshal(s->code_list), c.codes) << c.name;
    }
    EXPECT_EQ(json::Marshal(s->rule_list), c.rules) << c.name;
    EXPECT_EQ(json::Marshal(s->grant_list), c.grants) << c.name;
    EXPECT_EQ(json::Marshal(s->egress_list), c.egress) << c.name;
  }

  Result<GroupShow> web = ShowGroup(core, ctx, ParsedOrg(org), "web");
  ASSERT_TRUE(web) << Err(web);
  // Asserted, not merely expected, because the next lines index the first element. It also shows
  // that the dead codes don't leak in.
  ASSERT_EQ(web->code_list.size(), 1u);
  EXPECT_EQ(web->code_list[0].kind, "fleet");
  EXPECT_EQ(web->code_list[0].uses_left, 5);
  // The counts ride at the top level of the answer.
  EXPECT_TRUE(json::Marshal(*web).starts_with(
      R"({"name":"web","built_in":false,"listed":true,"legacy":false,"techs_may_apply":true,)"));

  // A built-in tag nothing uses, and a name nothing knows, are not found.
  for (std::string name : {"splash", "dead"}) {
    // "splash" shows that being built in is not enough to be found without a use; "dead" shows
    // that expired codes, revoked grants and retired egress rows are no use either.
    Result<GroupShow> none = ShowGroup(core, ctx, ParsedOrg(org), name);
    EXPECT_EQ(Err(none), fmt::format("not found: the tag \"{}\" isn't on the org's list, and no "
                                     "device, code, rule, grant or egress scope uses it",
                                     name));
    // Reading error() needs a failed result; if the call succeeded, the text comparison above has
    // already recorded the failure.
    if (!none) {
      EXPECT_TRUE(Is(none.error(), kErrNotFound));
    }
  }
}

TEST_F(TagWorldTest, Findings) {
  Seed();
  Result<std::vector<Finding>> got;
  // The callback returns Ok whatever groupFindings gave, so a failed transaction and a failed read
  // are told apart by the two assertions.
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    got = groupFindings(ctx, tx, ParsedOrg(org), Clock(core));
    return Ok();
  }));
  ASSERT_TRUE(got) << Err(got);
  std::vector<std::string> lines;
  for (const Finding& f : *got)
    lines.push_back(
        fmt::format("{} {} | {} | {} | {}", f.code, f.severity, f.detail, f.next, f.Subject));
  std::string show = "korvel group show --name {} --org " + org;
  auto unlisted = [&](std::string_view tag) {
    return fmt::format(
        "group_unlisted warning | the tag {0} is in use and isn't on the org's tag list: every "
        "write that names it is refused | korvel group create --name {0} --org {1} | ",
        tag, org);
  };
  auto orphan = [&](std::string_view tag) {
    return fmt::format(
        "group_orphan warning | the tag {0} is named by a rule, grant or egress scope, and no "
        "device or live join code carries it | korvel group show --name {0} --org {1} | ",
        tag, org);
  };
  // Of the three helpers, this is the one whose line ends in a subject, "tag" and the name; the
  // others end with an empty one.
  auto unmatched = [&](std::string_view tag) {
    return fmt::format(
        "group_unmatched info | 1 device(s) carry the tag {0}, and no rule, grant or egress "
        "scope names it | korvel group show --name {0} --org {1} | tag {0}",
        tag, org);
  };
  // Findings follow tag order, and within a tag group_unlisted precedes group_orphan or
  // group_unmatched. "codeonly" gets the first alone, since a code carries it and a rule names it;
  // "relay" gets none although a device carries it and nothing names it.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                fmt::format("group_unlisted warning | the tag Bad_Tag is in use, isn't on the "
                            "org's tag list, and fails the naming rule (lowercase letters, digits "
                            "and dashes), so it can't be added: move what uses it to a conforming "
                            "tag | korvel group show --name Bad_Tag --org {} | ",
                            org),
                unmatched("Bad_Tag"), unlisted("carried"), unmatched("carried"),
                unlisted("codeonly"), unlisted("egr"), orphan("egr"), unlisted("recv"),
                orphan("recv"), unlisted("srv"), orphan("srv")}));
}

// Fixture for tests that need just the finding codes of an org they seed step by step.
class TagFindingsTest : public testing::GroupsFixture {
 protected:
  // Returns the codes in the order they were found. If the read fails, the error text becomes the
  // single element, so callers can compare failures the same way.
  std::vector<std::string> Codes(std::string_view org) {
    Result<std::vector<Finding>> got;
    EXPECT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      got = groupFindings(ctx, tx, ParsedOrg(org), Clock(core));
      return Ok();
    }));
    std::vector<std::string> out;
    if (!got) return {Err(got)};
    for (const Finding& f : *got) out.push_back(f.code);
    return out;
  }
};

// Steps one org through its states: no tag for Techs, then a listed tag that a rule names and
// nothing carries, then a live code that carries it. The first finding stays throughout, since
// neither step lets Techs apply a tag.
TEST_F(TagFindingsTest, NoneForTechsFirstAndOrphanClearedByACode) {
  OrgID org = SeedOrg();
  EXPECT_EQ(Codes(org), std::vector<std::string>{"group_none_for_techs"});
  Result<std::vector<Finding>> got;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    got = groupFindings(ctx, tx, org, Clock(core));
    return Ok();
  }));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(json::Marshal((*got)[0]),
            fmt::format(R"({{"code":"group_none_for_techs","severity":"info","detail":"no tag )"
                        R"(here lets Techs apply it: an Admin runs `korvel group create --name )"
                        R"(\u003ctag\u003e --techs`","next":"korvel group create --name )"
                        R"(\u003ctag\u003e --techs --org {}"}})",
                        org));

  SeedGroup(org, "lonely");
  SeedRule(org, "r1", {"lonely"});
  EXPECT_EQ(Codes(org), (std::vector<std::string>{"group_none_for_techs", "group_orphan"}));
  SeedCode(org, {"lonely"});
  EXPECT_EQ(Codes(org), std::vector<std::string>{"group_none_for_techs"});
}

// One bad selector or scope must surface as an error that names its source, from the list and the
// findings alike, not as a tag quietly missing from the counts.
TEST_F(TagFindingsTest, AnUndecodableSourceFailsTheWholeRead) {
  // Each case corrupts one kind of source. In the egress case the expected text has a space after
  // the colon that the seed lacks, because the error quotes the scope as it is read back.
  struct Case {
    std::function<void(const std::string& org)> seed;
    std::string prefix;
  } cases[] = {
      {[&](const std::string& o) { SeedRule(ParsedOrg(o), "r1", {}, "[1]"); },
       "core: rule r1 to_selector: "},
      {[&](const std::string& o) {
         SeedGrant(ParsedOrg(o), "grantor", GrantState::kActive, R"({"groups":5})", {});
       },
       "core: grant grt_"},
      {[&](const std::string& o) { SeedEgress(ParsedOrg(o), "e1", "active", R"({"ips":"x"})"); },
       R"(device_scope {"ips": "x"}: )"},
  };
  for (const Case& c : cases) {
    // A fresh org for each case, so an earlier bad row can't be the one that fails the read.
    OrgID org = SeedOrg();
    SeedGroup(org, "web");
    c.seed(org.Text());
    Result<GroupList> list = ListGroups(core, ctx, org);
    EXPECT_TRUE(Err(list).starts_with(c.prefix)) << Err(list);
    std::vector<std::string> codes = Codes(org);
    // The count alone proves little, since a successful read of this org could also give one code,
    // group_none_for_techs; the prefix check below tells the two apart.
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(codes[0].starts_with(c.prefix)) << codes[0];
  }
}

}  // namespace groups_list_test
}  // namespace korvel::core
