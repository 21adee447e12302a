/*
 * Builds signed, chained registry logs for tests from fixed seeds. Next makes a statement, links
 * it to its org's chain and moves that chain on; Append then seals an entry for it and moves the
 * log-wide chain on. Both work from state held in the Log, so the order of calls decides sequence
 * numbers and links.
 */
#include "registry/testing/log.h"

#include <gtest/gtest.h>

#include "protocol/testing/signers.h"
#include "registry/delegation.h"
#include "registry/entry.h"

namespace korvel::registry::testing {

std::string Signed(Statement st, const Signers& sigs) {
  StatementEnvelope env = NewStatementEnvelope(NewStatementBody(std::move(st)));
  for (const auto& [signer, role] : sigs) EXPECT_TRUE(SignStatement(env, *signer, role));
  return env.Marshal();
}

Parsed MustParse(std::string_view envelope) {
  Result<Parsed> p = ParseStatement(envelope);
  EXPECT_TRUE(p) << p.error().text();
  // After a failed parse the test is marked failed but goes on, with an empty Parsed in place of a
  // missing value.
  return p ? *p : Parsed{};
}

Owner OwnerOf(const protocol::Signer& s) {
  protocol::PublicKey k = s.Public();
  return Owner{k.Kid(), k.Alg, B64UrlEncode(k.Raw)};
}

Log::Log()
    : root(protocol::testing::SeededEd25519(1)), allocator(protocol::testing::SeededEd25519(2)) {
  protocol::PublicKey a = allocator->Public();
  Result<std::string> d = SealDelegation(*root, 1, a.Kid(), B64UrlEncode(a.Raw), 0, kNotAfter);
  EXPECT_TRUE(d);
  delegations.push_back(*d);
}

const protocol::Signer& Log::OwnerKey(const std::string& org) {
  auto& s = owners_[org];
  // The first org asked for gets seed 100 and the next 101, so an org's key depends on the order
  // of first use.
  if (!s) s = protocol::testing::SeededEd25519(next_seed_++);
  return *s;
}

std::string Log::Next(std::string_view type, const std::string& org, std::string payload,
                      const Signers& extra, bool by_owner, bool by_allocator) {
  Statement st;
  st.type = std::string(type);
  st.org = org;
  st.ts = std::string(kTs);
  st.payload.text = std::move(payload);
  // After a statement with oseq 4, the next one gets oseq 5 and the earlier one's hash as oprev.
  if (auto it = chains_.find(org); it != chains_.end()) {
    st.oseq = it->second.first + 1;
    st.oprev = it->second.second;
  }
  Signers sigs;
  if (by_owner) sigs.emplace_back(&OwnerKey(org), std::string(kRoleOwner));
  if (by_allocator && AllocatorCosigned(type))
    sigs.emplace_back(allocator.get(), std::string(kRoleAllocator));
  sigs.insert(sigs.end(), extra.begin(), extra.end());
  std::string env = Signed(st, sigs);
  // The chain moves on here, not in Append, so a statement that is made but not appended leaves a
  // gap in the org's sequence.
  chains_[org] = {st.oseq, MustParse(env).Hash};
  return env;
}

std::string Log::OrgStatement(const std::string& org, std::string_view handle) {
  OrgPayload p;
  p.handle = std::string(handle);
  p.display_name = "Org " + std::string(handle);
  p.owner = OwnerOf(OwnerKey(org));
  p.policy = Policy{1, {p.owner.kid}};
  return Next(kTypeOrg, org, Payload(p));
}

std::string Log::OperatorGenesis() {
  return Next(kTypeParentBlock, std::string(kOperatorOrg),
              Payload(ParentBlockPayload{"fd14::/16", {}, {}}), {}, true, false);
}

void Log::Append(const std::string& statement, const protocol::Signer* signer,
                 std::string_view ts) {
  Parsed p = MustParse(statement);
  Result<std::string> e =
      SealEntry(signer ? *signer : *allocator, next_gseq_, last_entry_, p.Hash, p.St.org, ts);
  // A failed seal returns here, before the statement is kept or a gseq used up.
  ASSERT_TRUE(e);
  statements[p.Hash] = statement;
  entries.push_back(*e);
  last_entry_ = ParseEntry(*e)->Hash;
  ++next_gseq_;
}

Input Log::In() const {
  Input in;
  in.Root = root->Public();
  in.Delegations = delegations;
  in.Entries = entries;
  in.Statements = statements;
  return in;
}

}  // namespace korvel::registry::testing
