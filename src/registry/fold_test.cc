/*
 * Folds logs built by the Log helper and checks the resulting State or the refusal. Genesis gives
 * several tests the same four entries, and later ones count on from there, so a change to it
 * shifts the positions those tests name. The tests go from healthy logs through faults of the log,
 * the root chain, delegations and pins to faults of single statements and single-org ranges. Many
 * alter a copy of one good Input, so that a single change separates the refused log from the
 * accepted one.
 */
#include "registry/fold.h"

#include <gtest/gtest.h>

#include "protocol/testing/signers.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/errors.h"
#include "registry/testing/log.h"

namespace korvel::registry {
namespace {

using testing::Log;
using testing::MustParse;
using testing::Payload;

std::string Alloc(std::string_view prefix) {
  return Payload(AllocationPayload{std::string(prefix)});
}

// The error's text after the sentinel's, which it must wrap.
std::string Detail(const Error& err, const Error& sentinel) {
  // A text without the expected prefix comes back whole in angle brackets, so the caller's
  // comparison fails and shows it.
  EXPECT_TRUE(Is(err, sentinel)) << err.text();
  std::string prefix = sentinel.text() + ": ";
  if (!err.text().starts_with(prefix)) return "<" + err.text() + ">";
  return err.text().substr(prefix.size());
}

// The operator's genesis block, org_a (acme) with an allocation, and org_b.
void Genesis(Log& log) {
  // On an empty log these four take gseq 0 to 3: parent block, org_a, its allocation, org_b. The
  // allocation fd14:4fb8:20::/48 lies inside fd14::/16.
  ParentBlockPayload pb{"fd14::/16", {}, {}};
  log.Append(log.Next(kTypeParentBlock, "korvel", Payload(pb)));
  log.Append(log.OrgStatement("org_a", "acme"));
  log.Append(log.Next(kTypeAllocation, "org_a", Alloc("fd14:4fb8:20::/48")));
  log.Append(log.OrgStatement("org_b", "bee"));
}

// n entries of org_a statements that need no payload, after its org statement.
void Grants(Log& log, int n) {
  for (int i = 0; i < n; ++i) log.Append(log.Next(kTypeGrantExists, "org_a", "{}"));
}

TEST(Fold, OneEntry) {
  Log log;
  log.Append(log.OrgStatement("org_a", "acme"));
  Result<State> s = Fold(log.In());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->orgs.size(), 1u);
  EXPECT_TRUE(s->orgs.at("org_a").broken.empty());
  EXPECT_EQ(s->head, (Checkpoint{0, ParseEntry(log.entries[0])->Hash}));
  EXPECT_EQ(s->roots.kids, std::vector<std::string>{log.root->Public().Kid()});
  EXPECT_FALSE(s->partial);
  EXPECT_TRUE(s->problems.empty());
  std::string j = json::Marshal(*s);
  EXPECT_NE(j.find(R"("roots":{"kids":[")"), std::string::npos) << j;
  // No problems and no allocation means the members are left out of the JSON, not written empty.
  EXPECT_EQ(j.find("problems"), std::string::npos) << j;
  EXPECT_EQ(j.find("allocated"), std::string::npos) << j;
}

TEST(Fold, HealthyLog) {
  Log log;
  Genesis(log);
  // Lands at gseq 4, right after org_b's org statement at 3, which gives the first_gseq and
  // last_gseq expected below.
  log.Append(log.Next(kTypeController, "org_b",
                      Payload(ControllerPayload{{"https://b.example"}, 3, "h"})));
  Result<State> s = Fold(log.In());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->head.gseq, 4);
  EXPECT_EQ(s->orgs.at("org_a").allocation, *IPPrefix::Parse("fd14:4fb8:20::/48"));
  EXPECT_EQ(s->orgs.at("org_b").controller->epoch, 3);
  EXPECT_EQ(s->orgs.at("org_b").first_gseq, 3);
  EXPECT_EQ(s->orgs.at("org_b").last_gseq, 4);
  EXPECT_EQ(s->handles.size(), 2u);
  // The parent block is the operator's one statement, with oseq 0; the operator's position is kept
  // outside orgs.
  EXPECT_EQ(s->korvel_oseq, 0);
  EXPECT_FALSE(s->orgs.contains("korvel")) << "operator statements make no org";
}

// Each row builds its input from a Log of its own and names the sentinel and the text expected
// after it. The rows also fix the order of checks in Fold, since some inputs would fail a later
// check too.
TEST(Fold, LogFaults) {
  auto other = protocol::testing::SeededEd25519(50);
  struct Case {
    std::string name;
    std::function<Input(Log&)> make;
    Error sentinel;
    std::string want;
  } cases[] = {
      {"no entries", [](Log& l) { return l.In(); }, kErrBrokenChain, "no entries"},
      {"entry that doesn't parse",
       [](Log& l) {
         Input in = l.In();
         // An object but no envelope. The refusal names the list index 0, because the gseq isn't
         // known until the entry parses.
         in.Entries = {"{}"};
         return in;
       },
       kErrBrokenChain,
       "entry 0: " + protocol::ParseEnvelope(std::string_view("{}"), kLimit).error().text()},
      {"gap",
       [](Log& l) {
         Genesis(l);
         Input in = l.In();
         // The real hash of gseq 1 goes into gprev, so the jump from 1 to 3 is what breaks the
         // link.
         ParsedEntry e1 = *ParseEntry(in.Entries[1]);
         in.Entries.resize(2);
         in.Entries.push_back(*SealEntry(*l.allocator, 3, e1.Hash, "x", "org_a", testing::kTs));
         return in;
       },
       kErrBrokenChain, "gseq 3 doesn't follow gseq 1"},
      {"wrong gprev",
       [](Log& l) {
         Genesis(l);
         Input in = l.In();
         // Here the number is right and gprev is wrong. The made-up statement "x" plays no part,
         // since the link check fails before the lookup.
         in.Entries[2] = *SealEntry(*l.allocator, 2, "nothash", "x", "org_a", testing::kTs);
         return in;
       },
       kErrBrokenChain, "gseq 2 doesn't follow gseq 1"},
      {"not from genesis",
       [](Log& l) {
         Genesis(l);
         Input in = l.In();
         in.Entries.erase(in.Entries.begin());
         return in;
       },
       kErrBrokenChain, "a full fold starts at genesis (gseq 0, no gprev)"},
      {"ts",
       [](Log& l) {
         // The entry is sealed and linked properly; "soon" simply isn't an RFC 3339 time.
         l.Append(l.OrgStatement("org_a", "acme"), nullptr, "soon");
         return l.In();
       },
       kErrBrokenChain, "gseq 0: ts"},
      {"signed by another key",
       [&](Log& l) {
         // A proper signature, but by a key that no delegation in this log names.
         l.Append(l.OrgStatement("org_a", "acme"), other.get());
         return l.In();
       },
       kErrBrokenChain, "gseq 0: the allocator signature doesn't verify"},
      {"past not_after",
       [](Log& l) {
         // Well formed but later than the delegation's end; allocatorFor refuses it before the
         // signature is checked.
         l.Append(l.OrgStatement("org_a", "acme"), nullptr, "2030-01-01T00:00:01Z");
         return l.In();
       },
       kErrDelegation, "gseq 0 is past its delegation's not_after"},
      {"no delegation covers it",
       [](Log& l) {
         protocol::PublicKey a = l.allocator->Public();
         // Replaces the Log's delegation with one that starts at 5, so allocatorFor finds no
         // candidate for the entry at 0.
         l.delegations = {
             *SealDelegation(*l.root, 1, a.Kid(), B64UrlEncode(a.Raw), 5, testing::kNotAfter)};
         l.Append(l.OrgStatement("org_a", "acme"));
         return l.In();
       },
       kErrDelegation, "no delegation covers gseq 0"},
      {"no delegations",
       [](Log& l) {
         l.Append(l.OrgStatement("org_a", "acme"));
         // Delegations are verified before the entries are walked, so the good entry appended
         // above doesn't change the result.
         l.delegations.clear();
         return l.In();
       },
       kErrDelegation, "none supplied"},
  };
  for (const Case& c : cases) {
    Log log;
    Result<State> s = Fold(c.make(log));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(Detail(s.error(), c.sentinel), c.want) << c.name;
  }
}

TEST(Fold, RootChainRefused) {
  Log log;
  log.Append(log.OrgStatement("org_a", "acme"));
  // A rollover between two unrelated roots: the anchor is on none of them.
  protocol::RootRollover r;
  r.seq = 1;
  r.from_delegation_seq = 1;
  r.issued_at = "2026-12-15T00:00:00Z";
  Input in = log.In();
  in.Rollovers = {*protocol::SealRootRollover(*protocol::testing::SeededEd25519(60),
                                              *protocol::testing::SeededEd25519(61), r)};
  Result<State> s = Fold(in);
  ASSERT_FALSE(s);
  // wrapBoth keeps both errors matchable: the registry's sentinel and the cause from the root
  // chain.
  EXPECT_TRUE(Is(s.error(), kErrDelegation));
  EXPECT_TRUE(Is(s.error(), protocol::kErrRootChain)) << s.error().text();
  EXPECT_TRUE(s.error().text().starts_with(kErrDelegation.text() + ": ")) << s.error().text();
}

TEST(Fold, OldLogStaysVerifiable) {
  // A delegation that ran out years ago still verifies the entries stamped
  // inside it; the reader's clock plays no part.
  Log log;
  protocol::PublicKey a = log.allocator->Public();
  log.delegations = {
      *SealDelegation(*log.root, 1, a.Kid(), B64UrlEncode(a.Raw), 0, "2020-01-01T00:00:00Z")};
  // One second before not_after. A fold that compared the current time instead would refuse this
  // log.
  log.Append(log.OrgStatement("org_a", "acme"), nullptr, "2019-12-31T23:59:59Z");
  EXPECT_TRUE(Fold(log.In()));
}

TEST(Fold, SecondDelegation) {
  auto second = protocol::testing::SeededEd25519(3);
  // Builds a log of gseq 0 to 100 in which the signer of the last entry is the one thing that
  // varies.
  auto build = [&](const protocol::Signer& signer_of_100) {
    Log log;
    protocol::PublicKey b = second->Public();
    // Joins the Log's own delegation; seq 2 and from_gseq 100 are both higher than the first
    // one's, as verifyDelegations requires.
    log.delegations.push_back(
        *SealDelegation(*log.root, 2, b.Kid(), B64UrlEncode(b.Raw), 100, testing::kNotAfter));
    log.Append(log.OrgStatement("org_a", "acme"));
    Grants(log, 99);  // entries 1..99, under the first allocator key
    log.Append(log.Next(kTypeGrantExists, "org_a", "{}"), &signer_of_100);
    return log.In();
  };
  Result<State> good = Fold(build(*second));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->head.gseq, 100);
  // oseq counts org_a's statements from 0: the org statement, 99 grants, then this one at 100. It
  // equals the gseq because no other org has entries.
  EXPECT_EQ(good->orgs.at("org_a").oseq, 100);

  Log first;  // its allocator is the first delegation's key
  // The first key stops being in force where the second grant starts; the two ranges don't
  // overlap.
  Result<State> bad = Fold(build(*first.allocator));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Detail(bad.error(), kErrBrokenChain),
            "gseq 100: the allocator signature doesn't verify");
}

TEST(Fold, Pins) {
  Log log;
  log.Append(log.OrgStatement("org_a", "acme"));
  Grants(log, 9);  // gseq 0..9
  const std::string hash5 = ParseEntry(log.entries[5])->Hash;

  Input in = log.In();
  in.Pin = Checkpoint{5, hash5};
  EXPECT_TRUE(Fold(in));

  // The same gseq with another hash means two histories, so the fold stops with kErrFork when it
  // reaches gseq 5.
  in.Pin = Checkpoint{5, "another"};
  Result<State> fork = Fold(in);
  ASSERT_FALSE(fork);
  EXPECT_EQ(Detail(fork.error(), kErrFork), "gseq 5: pinned another, got " + hash5);

  Input short_log = log.In();
  // Entries 0 to 4 remain, so the result is a head below the pin and not a range that misses it.
  short_log.Entries.resize(5);  // head 4
  short_log.Pin = Checkpoint{5, hash5};
  Result<State> below = Fold(short_log);
  ASSERT_FALSE(below);
  EXPECT_EQ(Detail(below.error(), kErrBelowPin), "head 4 < pinned 5");

  Input range = log.In();
  range.Entries.erase(range.Entries.begin(), range.Entries.begin() + 7);  // gseqs 7..9
  // Single-org mode lets the range start at 7, where a full fold would stop at the genesis check.
  // org_b has no entry in it, but the pin is judged before that.
  range.OnlyOrg = "org_b";
  range.Pin = Checkpoint{5, hash5};
  Result<State> missed = Fold(range);
  ASSERT_FALSE(missed);
  EXPECT_EQ(Detail(missed.error(), kErrBrokenChain),
            "the range doesn't reach the pinned checkpoint 5");
}

TEST(Fold, StatementFaultsBreakOnlyTheirOrg) {
  Log log;
  Genesis(log);  // gseq 0..3
  // Made without the allocator's signature on the statement. The entry around it is properly
  // signed, so the fault stays with org_b.
  log.Append(log.Next(kTypeAllocation, "org_b", Alloc("fd14:4fb8:30::/48"), {}, true, false));  // 4
  log.Append(log.Next(kTypeController, "org_b", Payload(ControllerPayload{{"u"}, 1, "h"})));    // 5
  log.Append(log.Next(kTypeGrantExists, "org_a", "{}"));                                        // 6
  Input in = log.In();
  Result<State> s = Fold(in);
  ASSERT_TRUE(s) << s.error().text();
  const OrgState& b = s->orgs.at("org_b");
  EXPECT_EQ(b.broken, "gseq 4 (allocation): missing the allocator's signature");
  EXPECT_FALSE(b.controller) << "later statements of a broken org are skipped";
  // One problem and not two: foldEntry returns early for a broken org, so gseq 5 adds none.
  EXPECT_EQ(s->problems, std::vector<std::string>{"org_b: " + b.broken});
  // Org statement 0, allocation 1, grant 2: the fault at gseq 4 doesn't keep org_a's entry at 6
  // from being applied.
  EXPECT_EQ(s->orgs.at("org_a").oseq, 2);
  EXPECT_TRUE(s->orgs.at("org_a").broken.empty());

  // A statement missing from the map, and one that isn't the entry's.
  ParsedEntry e6 = *ParseEntry(in.Entries[6]);
  Input missing = in;
  // The entry itself stays, so the log is still whole and Fold succeeds; the gap shows up as a
  // broken org_a.
  missing.Statements.erase(e6.E.statement);
  s = Fold(missing);
  ASSERT_TRUE(s) << s.error().text();
  std::string want = "gseq 6: statement " + e6.E.statement + " missing";
  EXPECT_EQ(s->orgs.at("org_a").broken, want);
  // back(), because org_b's fault at gseq 4 was listed first.
  EXPECT_EQ(s->problems.back(), "org_a: " + want);

  Input swapped = in;
  // Puts org_b's statement under the hash of org_a's. The lookup succeeds, and foldEntry's
  // comparison with the entry catches the swap.
  swapped.Statements[e6.E.statement] = in.Statements.at(ParseEntry(in.Entries[5])->E.statement);
  s = Fold(swapped);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->orgs.at("org_a").broken, "gseq 6: statement doesn't match its entry");
}

TEST(Fold, BrokenOperatorChain) {
  Log log;
  Genesis(log);
  // fd99::/48 lies outside fd14::/16. The fault goes through breakOrg, which makes an org for
  // korvel that a healthy log doesn't have.
  log.Append(log.Next(kTypeReserve, "korvel", Payload(Reserved{"fd99::/48", "x"})));  // outside
  // This one is inside the block, so an empty reserved list below shows that it was skipped and
  // not refused.
  log.Append(log.Next(kTypeReserve, "korvel", Payload(Reserved{"fd14:1::/48", "x"})));
  Result<State> s = Fold(log.In());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->orgs.at("korvel").broken, "gseq 4 (reserve): fd99::/48 isn't inside a parent block");
  EXPECT_TRUE(s->parent_blocks[0].reserved.empty())
      << "the operator's later statements are skipped";
}

TEST(Fold, SingleOrg) {
  Log log;
  Genesis(log);  // 0..3
  // Reserve over org_a's allocation: refused in a full fold only.
  log.Append(log.Next(kTypeReserve, "korvel", Payload(Reserved{"fd14:4fb8::/32", "x"})));  // 4
  log.Append(log.Next(kTypeGrantExists, "org_b", "{}"));                                   // 5

  Input full = log.In();
  Result<State> f = Fold(full);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->orgs.at("korvel").broken.empty());

  // A range from gseq 1 holding org_a's org statement folds in single-org mode.
  Input range = log.In();
  // Leaves gseq 1 to 5, beginning with org_a's org statement.
  range.Entries.erase(range.Entries.begin());
  range.OnlyOrg = "org_a";
  Result<State> s = Fold(range);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->partial);
  // Statements of org_b and korvel are skipped, yet the head still moves to 5, because their
  // entries are linked and checked like the rest.
  EXPECT_EQ(s->orgs.size(), 1u);
  EXPECT_EQ(s->head.gseq, 5);
  Input as_full = range;
  // The same entries without the org filter, to show that the mode alone allows the late start.
  as_full.OnlyOrg.clear();
  EXPECT_EQ(Fold(as_full).error().text(),
            kErrBrokenChain.text() + ": a full fold starts at genesis (gseq 0, no gprev)");

  // The range must begin at or before the org's org statement.
  Input late = log.In();
  late.Entries.erase(late.Entries.begin(), late.Entries.begin() + 2);  // from gseq 2
  late.OnlyOrg = "org_a";
  Result<State> broken = Fold(late);
  ASSERT_FALSE(broken);
  // The allocation is now org_a's first statement, so it is refused for an unknown org. breakOrg
  // then makes the org, which is why the handed state has org_a.
  EXPECT_EQ(broken.error().text(), "registry: org org_a: gseq 2 (allocation): unknown org org_a");
  const State* handed = As<State>(broken.error());
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->orgs.at("org_a").broken, "gseq 2 (allocation): unknown org org_a");

  // The chain is good from end to end, so this refusal comes after the last entry and carries a
  // detail.
  Input absent = log.In();
  absent.OnlyOrg = "org_z";
  Result<State> none = Fold(absent);
  ASSERT_FALSE(none);
  EXPECT_EQ(Detail(none.error(), kErrProofIncomplete), "org org_z isn't in the range");

  // The operator's statements make no org, so a proof "about" it is incomplete.
  Input op = log.In();
  op.OnlyOrg = "korvel";
  Result<State> bare = Fold(op);
  ASSERT_FALSE(bare);
  // Returned inside the loop at gseq 0, the operator's parent block, so it is the bare sentinel
  // without a detail.
  EXPECT_EQ(bare.error().text(), kErrProofIncomplete.text());
}

}  // namespace
}  // namespace korvel::registry
