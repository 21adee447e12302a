/*
 * Checks the choice of a free NAT /64 on hand-made states, and the gathering of a CA proof on a
 * generated log in which two orgs alternate. The first group uses regions small enough to make the
 * random result certain, and one wide region where only its bounds can be checked.
 */
#include "registry/proof.h"

#include <gtest/gtest.h>

#include "registry/entry.h"
#include "registry/testing/log.h"

namespace korvel::registry {
namespace {

using testing::Log;
using testing::Payload;

IPPrefix P(std::string_view s) { return IPPrefix::Parse(s).value(); }

TEST(ProposeNATAllocation, Regions) {
  State none;
  auto r = ProposeNATAllocation(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "registry: no NAT region is reserved");

  State narrow;
  // A /96 is longer than /64 and can't hold one, so it is skipped without a draw.
  narrow.nat_regions = {P("fd14:1::/96")};
  r = ProposeNATAllocation(narrow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "registry: no free /64 in any NAT region");

  State one;
  one.nat_regions = {P("fd14:2:0:7::/64")};
  // The region is itself a /64, which leaves no random bits: the answer is the same each time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ProposeNATAllocation(one).value(), P("fd14:2:0:7::/64"));
  // The key must be the prefix's canonical text, as the lookup goes by String().
  one.nat_allocated["fd14:2:0:7::/64"] = "org_a";
  r = ProposeNATAllocation(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "registry: no free /64 in any NAT region");

  // A taken or unusable region is passed over for the next one.
  one.nat_regions = {P("fd14:1::/96"), P("fd14:2:0:7::/64"), P("fd14:3:0:9::/64")};
  EXPECT_EQ(ProposeNATAllocation(one).value(), P("fd14:3:0:9::/64"));

  State wide;
  wide.nat_regions = {P("fd14:4fbb:fff0::/44")};
  for (int i = 0; i < 200; ++i) {
    IPPrefix got = ProposeNATAllocation(wide).value();
    EXPECT_EQ(got.Bits(), 64);
    EXPECT_TRUE(got.IsCanonical()) << got.String();
    EXPECT_TRUE(wide.nat_regions[0].ContainsPrefix(got)) << got.String();
  }
}

// A log of 100 entries whose org_p starts at gseq 40, the others between.
struct ProofLog {
  Log log;
  ProofLog() {
    log.Append(
        log.Next(kTypeParentBlock, "korvel", Payload(ParentBlockPayload{"fd14::/16", {}, {}})));
    log.Append(log.OrgStatement("org_a", "acme"));
    // Fills gseq 2 to 39 with org_a's statements, so that org_p starts at exactly 40.
    while (log.entries.size() < 40)
      log.Append(
          log.Next(kTypeController, "org_a", Payload(ControllerPayload{{"https://a"}, 1, "h"})));
    log.Append(log.OrgStatement("org_p", "pea"));
    // Starting with false gives 41 to org_a and 42 to org_p: from 40 on, the even gseqs are
    // org_p's and the odd ones org_a's.
    bool p = false;
    while (log.entries.size() < 100) {
      std::string org = p ? "org_p" : "org_a";
      log.Append(log.Next(kTypeController, org, Payload(ControllerPayload{{"https://x"}, 1, "h"})));
      p = !p;
    }
  }
};

TEST(BuildCAProof, GathersFromTheOrgsFirstEntry) {
  ProofLog pl;
  Input in = pl.log.In();
  CAProof proof = BuildCAProof("org_p", "sha", in).value();
  EXPECT_EQ(proof.org, "org_p");
  EXPECT_EQ(proof.ca_sha, "sha");
  // 100 entries less the 40 before org_p's first.
  ASSERT_EQ(proof.entries.size(), 60u);
  EXPECT_EQ(ParseEntry(proof.entries.front().text).value().E.gseq, 40);
  // Entry 99 is org_a's, which shows that the run goes to the log's end and not just to org_p's
  // last entry.
  EXPECT_EQ(ParseEntry(proof.entries.back().text).value().E.gseq, 99);
  size_t own = 0;
  for (const auto& e : proof.entries) {
    ParsedEntry pe = ParseEntry(e.text).value();
    if (pe.E.org != "org_p") continue;
    // Checked before the index is used, so a proof with too few statements fails here instead of
    // reading past the end.
    ASSERT_LT(own, proof.statements.size());
    EXPECT_EQ(proof.statements[own++].text, in.Statements.at(pe.E.statement));
  }
  EXPECT_EQ(own, proof.statements.size());
  EXPECT_EQ(proof.delegations.size(), in.Delegations.size());
  // No rollovers: the member is left out.
  EXPECT_EQ(json::Marshal(proof).find("\"rollovers\""), std::string::npos);

  // The statements start at the org's first one.
  EXPECT_EQ(ParseStatement(proof.statements.front().text)->St.oseq, 0);
}

TEST(BuildCAProof, Refusals) {
  ProofLog pl;
  Input in = pl.log.In();
  auto none = BuildCAProof("org_z", "sha", in);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "registry: org_z has no entries");

  // Entry 42 is org_p's second, so its statement is one the proof has to carry.
  std::string missing = ParseEntry(in.Entries[42]).value().E.statement;
  in.Statements.erase(missing);
  auto gone = BuildCAProof("org_p", "sha", in);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "registry: statement " + missing + " is missing");

  // This entry lies before org_p's first, but the search for that one parses from entry 0 and
  // stops here with the parse error.
  in.Entries[10] = "not an entry";
  EXPECT_FALSE(BuildCAProof("org_p", "sha", in));
}

}  // namespace
}  // namespace korvel::registry
