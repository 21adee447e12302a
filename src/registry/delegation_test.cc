/*
 * Checks the delegation rules with keys made from fixed seeds. The fixture seals grants through
 * Del and builds chains of one or two roots; the tests then cover the rules between grants, the
 * choice of root at the rollover boundary and the path that starts from rollover envelopes. The
 * table cases compare a refusal by identity and by its full text, so a changed message fails here.
 */
#include "registry/delegation.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/errors.h"

namespace korvel::registry {
namespace {

using protocol::testing::SeededEd25519;

class DelegationTest : public ::testing::Test {
 protected:
  // alloc is the key Del grants to by default; other is on no root chain built here and serves for
  // mismatches.
  std::shared_ptr<protocol::Ed25519Signer> root1 = SeededEd25519(1), root2 = SeededEd25519(3),
                                           alloc = SeededEd25519(2), other = SeededEd25519(4);

  std::string Del(const protocol::Signer& by, int64_t seq, int64_t from,
                  std::string_view not_after = "2030-01-01T00:00:00Z",
                  const protocol::Signer* key = nullptr) {
    // The kid and the key bytes come from the same signer, so a grant made here passes the key
    // check. The mismatch case has to call SealDelegation itself.
    protocol::PublicKey k = (key ? *key : *alloc).Public();
    Result<std::string> d = SealDelegation(by, seq, k.Kid(), B64UrlEncode(k.Raw), from, not_after);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(d);
    return *d;
  }
  // The chain root1 -> root2, root2 signing from delegation seq 5.
  protocol::RootChain TwoRoots() {
    protocol::RootRollover r;
    r.seq = 1;
    r.from_delegation_seq = 5;
    r.issued_at = "2026-12-15T00:00:00Z";
    std::string roll = *protocol::SealRootRollover(*root1, *root2, r);
    // Kept in the fixture as well, for the test that passes the envelopes on instead of a built
    // chain.
    rollovers = {roll};
    Result<protocol::RootChain> c = protocol::NewRootChain(root1->Public(), rollovers);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  protocol::RootChain OneRoot() { return *protocol::NewRootChain(root1->Public(), {}); }

  std::vector<std::string> rollovers;
};

TEST_F(DelegationTest, ListRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> seq_from;
    std::string want;  // empty: accepted
  } cases[] = {
      {"gaps allowed", {{3, 10}, {1, 0}}, ""},
      {"same seq", {{1, 0}, {1, 5}}, "delegations must have increasing seq and from_gseq"},
      {"same from_gseq", {{1, 0}, {2, 0}}, "delegations must have increasing seq and from_gseq"},
      {"from_gseq going down",
       {{1, 7}, {2, 3}},
       "delegations must have increasing seq and from_gseq"},
      {"none", {}, "none supplied"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> envs;
    // Sealed in table order. In the first row that is seq 3 before seq 1, so the checks on [0] and
    // [1] below prove the sort.
    for (auto [seq, from] : c.seq_from) envs.push_back(Del(*root1, seq, from));
    Result<std::vector<VerifiedDelegation>> got = verifyDelegations(OneRoot(), envs);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // These numbers belong to the one accepted row; another accepted row would need its own.
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0].D.seq, 1) << "sorted by seq";
      EXPECT_EQ((*got)[1].D.seq, 3);
      EXPECT_EQ((*got)[0].Allocator, alloc->Public());
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrDelegation)) << c.name;
    EXPECT_EQ(got.error().text(), kErrDelegation.text() + ": " + c.want) << c.name;
  }
}

TEST_F(DelegationTest, RootInForceAndRecords) {
  protocol::RootChain chain = TwoRoots();
  // root2 takes over at seq 5, so 4 and 5 are the two sides of the boundary. The first two rows of
  // the table below swap the signers.
  EXPECT_TRUE(verifyDelegations(chain, {Del(*root1, 4, 0)})) << "before the second root";
  EXPECT_TRUE(verifyDelegations(chain, {Del(*root2, 5, 0)}));

  // The allocator key of another kid: the key check's own error is carried.
  protocol::PublicKey k = alloc->Public();
  std::string wrong_kid = *SealDelegation(*root1, 1, other->Public().Kid(), B64UrlEncode(k.Raw), 0,
                                          "2030-01-01T00:00:00Z");
  // Runs the failing conversion directly to get its text, so the table doesn't repeat wording that
  // belongs to protocol.
  Result<protocol::PublicKey> key_err =
      protocol::TrustKey{other->Public().Kid(), "ed25519", B64UrlEncode(k.Raw), {}}.PublicKey();
  ASSERT_FALSE(key_err);
  // Signed by the right root but for the purpose "trust". Its body {} decodes with seq left at 0,
  // so the refusal comes from VerifyAs and names seq 0.
  protocol::Envelope trust = *protocol::Seal(*root1, "trust", std::string_view("{}"), false);

  struct Case {
    std::string name, envelope, want;
  } cases[] = {
      {"first root at seq 5", Del(*root1, 5, 0),
       "delegation seq 5 isn't signed by the root in force for it"},
      {"second root at seq 4", Del(*root2, 4, 0),
       "delegation seq 4 isn't signed by the root in force for it"},
      {"another purpose", trust.Marshal(),
       "delegation seq 0 isn't signed by the root in force for it"},
      {"kid of another key", wrong_kid, "allocator key: " + key_err.error().text()},
      {"not_after", Del(*root1, 1, 0, "tomorrow"), "not_after"},
      {"not an envelope", "[]", "protocol: not strict JSON: the top level must be an object"},
  };
  for (const Case& c : cases) {
    Result<std::vector<VerifiedDelegation>> got = verifyDelegations(chain, {c.envelope});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrDelegation)) << c.name;
    EXPECT_EQ(got.error().text(), kErrDelegation.text() + ": " + c.want) << c.name;
  }
}

TEST_F(DelegationTest, VerifyDelegationChain) {
  // Called for its side effect of filling rollovers; the returned chain is dropped.
  TwoRoots();
  // Seq 6 lies past the rollover at 5, so root2's signature passes only if the chain was extended
  // by the envelopes.
  Result<VerifiedDelegation> v = VerifyDelegationChain(root1->Public(), rollovers,
                                                       Del(*root2, 6, 100, "2029-05-01T12:00:00Z"));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->D.allocator_kid, alloc->Public().Kid());
  EXPECT_EQ(v->D.from_gseq, 100);
  EXPECT_EQ(FormatRFC3339(v->NotAfter), "2029-05-01T12:00:00Z");

  // A chain the builder refuses: both the sentinel and the chain's error match.
  Result<VerifiedDelegation> bad =
      VerifyDelegationChain(other->Public(), rollovers, Del(*root2, 6, 100));
  // The rollover doesn't start from other, so the chain fails before the delegation is looked at.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrDelegation));
  EXPECT_TRUE(Is(bad.error(), protocol::kErrRootChain));
  EXPECT_TRUE(bad.error().text().starts_with(kErrDelegation.text() + ": protocol: root chain"))
      << bad.error().text();
}

}  // namespace
}  // namespace korvel::registry
