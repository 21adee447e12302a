/*
 * Seals a root's grant to an allocator key and turns a list of such grants back into checked,
 * ordered records. Each envelope passes through VerifyOne, which picks the root by the seq the
 * body claims, checks the signature with that root and then reads the body again from the verified
 * bytes. verifyDelegations adds the rules between grants that allocatorFor in fold.cc builds on.
 */
#include "registry/delegation.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"
#include "registry/errors.h"
#include "registry/statement.h"

namespace korvel::registry {
namespace {

// The key of the last epoch whose from_delegation_seq is at most seq; the
// chain's first epoch when none is.
const protocol::PublicKey& RootFor(const protocol::RootChain& chain, int64_t seq) {
  // front() needs a chain with at least one epoch, which verifyDelegations checks first. A seq
  // below the start of every epoch stays with this one.
  const protocol::RootEpoch* in_force = &chain.Epochs.front();
  // The last match in list order wins, so the epochs must stand in ascending FromDelegationSeq.
  // With a second epoch from 5, seq 4 keeps the first key and seq 5 takes the second.
  for (const protocol::RootEpoch& e : chain.Epochs)
    if (e.FromDelegationSeq <= seq) in_force = &e;
  return in_force->Key;
}

Result<VerifiedDelegation> VerifyOne(const protocol::RootChain& chain, std::string_view data) {
  auto refuse = [](std::string_view detail) { return Fail(fmtErr(kErrDelegation, detail)); };
  Result<protocol::Envelope> env = protocol::ParseEnvelope(data, kLimit);
  if (!env) return refuse(env.error().text());
  Result<Bytes> body = env->Body();
  if (!body) return refuse(body.error().text());
  // Not verified yet: claimed.seq picks the root and names the failure, and no other member is
  // read.
  Delegation claimed;
  if (Status st = protocol::DecodeStrict(*body, kLimit, &claimed); !st)
    return refuse(st.error().text());

  const protocol::PublicKey& root = RootFor(chain, claimed.seq);
  Result<Bytes> verified = env->VerifyAs(kPurposeDelegation, root);
  if (!verified)
    return refuse(
        fmt::format("delegation seq {} isn't signed by the root in force for it", claimed.seq));

  // Filled from the bytes VerifyAs returned, not from claimed, so the fields handed out are the
  // signed ones.
  VerifiedDelegation v;
  if (Status st = protocol::DecodeStrict(*verified, kLimit, &v.D); !st)
    return refuse(st.error().text());
  // The conversion refuses a kid that doesn't belong to allocator_pub, so a grant can't name one
  // key and carry another.
  Result<protocol::PublicKey> key = protocol::TrustKey{
      v.D.allocator_kid,
      std::string(protocol::kAlgEd25519),
      v.D.allocator_pub,
      {}}.PublicKey();
  if (!key) return refuse("allocator key: " + key.error().text());
  v.Allocator = std::move(*key);
  Result<Time> not_after = ParseRFC3339(v.D.not_after);
  if (!not_after) return refuse("not_after");
  v.NotAfter = *not_after;
  return v;
}

}  // namespace

Result<std::string> SealDelegation(const protocol::Signer& root, int64_t seq,
                                   std::string_view allocator_kid, std::string_view allocator_pub,
                                   int64_t from_gseq, std::string_view not_after) {
  Delegation d{seq, std::string(allocator_kid), std::string(allocator_pub), from_gseq,
               std::string(not_after)};
  protocol::Envelope env =
      KORVEL_TRY(protocol::Seal(root, kPurposeDelegation, json::Marshal(d), /*with_pub=*/false));
  return env.Marshal();
}

Result<std::vector<VerifiedDelegation>> verifyDelegations(
    const protocol::RootChain& chain, const std::vector<std::string>& delegations) {
  if (delegations.empty()) return Fail(fmtErr(kErrDelegation, "none supplied"));
  if (chain.Epochs.empty()) return Fail(fmtErr(kErrDelegation, "the root chain is empty"));
  std::vector<VerifiedDelegation> out;
  out.reserve(delegations.size());
  for (const std::string& data : delegations) out.push_back(KORVEL_TRY(VerifyOne(chain, data)));
  std::stable_sort(
      out.begin(), out.end(),
      [](const VerifiedDelegation& a, const VerifiedDelegation& b) { return a.D.seq < b.D.seq; });
  // Sorting put equal seqs side by side, so comparing neighbours finds duplicates. As (seq,
  // from_gseq), (1,7) (2,3) fails since 3 <= 7, while (3,10) (1,0) passes as 1 then 3.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].D.seq == out[i - 1].D.seq || out[i].D.from_gseq <= out[i - 1].D.from_gseq)
      return Fail(fmtErr(kErrDelegation, "delegations must have increasing seq and from_gseq"));
  return out;
}

Result<VerifiedDelegation> VerifyDelegationChain(const protocol::PublicKey& root,
                                                 const std::vector<std::string>& rollovers,
                                                 std::string_view delegation) {
  Result<protocol::RootChain> chain = protocol::NewRootChain(root, rollovers, nullptr);
  if (!chain) return Fail(wrapBoth(kErrDelegation, chain.error()));
  std::vector<VerifiedDelegation> one =
      KORVEL_TRY(verifyDelegations(*chain, {std::string(delegation)}));
  return std::move(one.front());
}

}  // namespace korvel::registry
