/*
 * Seals and parses the doubly signed records that replace one root key by another, and links them
 * into a gapless list of roots. Text from outside goes through ParseRootRollover, which checks the
 * envelope, the field rules, the keys and then both signatures, so the chain code works on
 * verified records only. NewRootChain files these by seq, finds the anchor's epoch, walks down to
 * epoch 0 and up to the newest root, and then compares the result with the pin. Nothing is kept
 * between calls, so the caller has to store the pin and the rollovers.
 */
#include "protocol/rollover.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"

namespace korvel::protocol {

// This has to be defined before kErrRootChainPinned, which wraps it: objects in one translation
// unit are initialised in the order of their definitions.
const Error kErrRootChain = NewError("protocol: root chain");
const Error kErrRootChainPinned =
    Error::Wrap(kErrRootChain, "behind or conflicting with the pinned chain");

namespace {

constexpr std::string_view kRolloverType = "korvel-root-rollover";
// The purpose stands in the envelope and also enters the signing input, so changing it makes
// existing records unreadable and their signatures fail.
constexpr std::string_view kRolloverPurpose = "root-rollover";
constexpr size_t kRolloverLimit = 4'194'304;

Error Reason(std::string_view reason) { return Error::Wrap(kErrRootChain, reason); }

}  // namespace

Status RootRollover::check() const {
  if (type != kRolloverType || spec != 1)
    return Fail(Reason(fmt::format("not a {} spec 1", kRolloverType)));
  if (seq < 1) return Fail(Reason("seq must be at least 1"));
  if (from_delegation_seq < 1) return Fail(Reason("from_delegation_seq must be at least 1"));
  if (root_kid == new_root_kid) return Fail(Reason("a rollover must change the root"));
  return Ok();
}

// The record is taken by value and its type, spec and key fields are overwritten from the signers,
// so whatever the caller put there is ignored. The check has to follow, since it compares the two
// key ids.
Result<std::string> SealRootRollover(const Signer& root, const Signer& newRoot, RootRollover r) {
  PublicKey oldKey = root.Public(), newKey = newRoot.Public();
  if (oldKey.Alg != kAlgEd25519 || newKey.Alg != kAlgEd25519)
    return Fail(Reason("roots are Ed25519"));
  r.type = kRolloverType;
  r.spec = 1;
  r.root_kid = oldKey.Kid();
  r.root_pub = B64UrlEncode(oldKey.Raw);
  r.new_root_kid = newKey.Kid();
  r.new_root_pub = B64UrlEncode(newKey.Raw);
  KORVEL_TRY(r.check());
  std::string body = json::Marshal(r);
  RolloverEnvelope env{1, std::string(kRolloverPurpose), B64UrlEncode(body), {}};
  // The signatures cover the JSON bytes of the body, not their base64url form.
  Bytes input = SigningInput(kRolloverPurpose, AsBytes(body));
  for (auto [signer, key, role] :
       {std::tuple{&root, &oldKey, "root"}, std::tuple{&newRoot, &newKey, "new-root"}}) {
    Bytes sig = KORVEL_TRY(signer->Sign(input));
    env.sigs.push_back({key->Kid(), key->Alg, role, B64UrlEncode(sig)});
  }
  return json::Marshal(env);
}

Result<ParsedRollover> ParseRootRollover(std::string_view data) {
  RolloverEnvelope env;
  if (Status s = DecodeStrict(data, kRolloverLimit, &env); !s)
    return Fail(Reason(s.error().text()));
  if (env.tv != 1 || env.p != kRolloverPurpose) return Fail(Reason("not a root-rollover envelope"));
  std::optional<Bytes> body = B64UrlDecode(env.b);
  if (!body) return Fail(Reason("body isn't base64url"));
  ParsedRollover out;
  // The body is JSON inside JSON and needs a strict decode of its own; the first one saw it only
  // as a string.
  if (Status s = DecodeStrict(AsText(*body), kRolloverLimit, &out.R); !s)
    return Fail(Reason(s.error().text()));
  KORVEL_TRY(out.R.check());
  Result<PublicKey> oldKey =
      TrustKey{out.R.root_kid, std::string(kAlgEd25519), out.R.root_pub, ""}.PublicKey();
  if (!oldKey) return Fail(Reason("root: " + oldKey.error().text()));
  Result<PublicKey> newKey =
      TrustKey{out.R.new_root_kid, std::string(kAlgEd25519), out.R.new_root_pub, ""}.PublicKey();
  if (!newKey) return Fail(Reason("new root: " + newKey.error().text()));
  out.Root = std::move(*oldKey);
  out.NewRoot = std::move(*newKey);
  if (env.sigs.size() != 2)
    return Fail(Reason("needs exactly the root's and the new root's signatures"));
  Bytes input = SigningInput(kRolloverPurpose, *body);
  std::set<std::string> roles;
  for (const RolloverSig& sig : env.sigs) {
    const PublicKey* key = sig.role == "root"       ? &out.Root
                           : sig.role == "new-root" ? &out.NewRoot
                                                    : nullptr;
    // With exactly two signatures, two known roles and no role allowed twice, both roots must have
    // signed, in either order. The null test comes first because key is dereferenced last.
    if (!key || !roles.insert(sig.role).second || sig.alg != kAlgEd25519 || sig.kid != key->Kid())
      return Fail(
          Reason(fmt::format("signature role {} doesn't match the record", Quote(sig.role))));
    std::optional<Bytes> s = B64UrlDecode(sig.s);
    if (!s || !key->VerifySig(input, *s))
      return Fail(Reason(fmt::format("the {} signature doesn't verify", sig.role)));
  }
  // The hash covers the body alone, so two envelopes that differ only in signature order count as
  // the same rollover.
  out.BodyHash = protocol::BodyHash(*body);
  return out;
}

std::vector<std::string> RootChain::Pin() const {
  std::vector<std::string> kids;
  for (const RootEpoch& e : Epochs) kids.push_back(e.Key.Kid());
  return kids;
}

// The pin has to be a prefix of the chain, which may be longer. Three pinned roots need a last Seq
// of at least 2; this test also keeps Epochs[i] below in range.
Status RootChain::checkPin(const RootPin& pin) const {
  int64_t k = static_cast<int64_t>(pin.kids.size());
  if (Epochs.empty() || Epochs.back().Seq < k - 1) return Fail(kErrRootChainPinned);
  for (int64_t i = 0; i < k; ++i)
    if (Epochs[i].Key.Kid() != pin.kids[i])
      return Fail(Error::Wrap(kErrRootChainPinned, fmt::format("another root at seq {}", i)));
  return Ok();
}

Result<RootChain> NewRootChain(const PublicKey& anchor, const std::vector<std::string>& rollovers,
                               const RootPin* pin) {
  if (anchor.Alg != kAlgEd25519 || !anchor.Validate())
    return Fail(Reason("the anchor isn't an Ed25519 key"));
  std::map<int64_t, ParsedRollover> bySeq;
  for (const std::string& data : rollovers) {
    ParsedRollover r = KORVEL_TRY(ParseRootRollover(data));
    // On a repeated seq the first record stays in the map and the newcomer is only compared with
    // it.
    auto [it, fresh] = bySeq.try_emplace(r.R.seq, r);
    if (!fresh && it->second.BodyHash != r.BodyHash)
      return Fail(Reason(fmt::format("FORK: two different rollovers at seq {}", r.R.seq)));
  }

  const std::string anchorKid = anchor.Kid();
  // The anchor's epoch is the seq of the rollover that hands over to it. The loop runs on after a
  // match, so the highest such seq wins.
  int64_t n = -1;
  for (const auto& [seq, r] : bySeq)
    if (r.NewRoot.Kid() == anchorKid) n = seq;
  if (n < 0) {
    // If no rollover leads to the anchor, it can only be epoch 0, and the lowest rollover must
    // then start from it. Without rollovers the anchor alone is the chain.
    if (!bySeq.empty() && bySeq.begin()->second.Root.Kid() != anchorKid)
      return Fail(
          Reason(fmt::format("the anchor {} is on none of the supplied rollovers", anchorKid)));
    n = 0;
  }

  std::deque<RootEpoch> chain;
  std::set<std::string> kidsOnChain{anchorKid};
  std::set<int64_t> onChain;
  chain.push_back({anchor, n, n > 0 ? bySeq.at(n).R.from_delegation_seq : 0});
  if (n > 0) onChain.insert(n);

  // Rollover a names the root of epoch a - 1 as its old root, but the delegation number of that
  // epoch stands in rollover a - 1. With n = 2, rollover 2 gives root 1 and rollover 1 its number;
  // epoch 0 gets 0.
  for (int64_t a = n; a > 0; --a) {
    auto it = bySeq.find(a);
    if (it == bySeq.end()) return Fail(Reason(fmt::format("rollover seq {} is missing", a)));
    const ParsedRollover& r = it->second;
    if (r.NewRoot.Kid() != chain.front().Key.Kid())
      return Fail(Reason(fmt::format("rollover seq {} doesn't hand to the root after it", a)));
    onChain.insert(a);
    if (!kidsOnChain.insert(r.Root.Kid()).second)
      return Fail(Reason(fmt::format("rollover seq {} reuses a root already on the chain", a)));
    int64_t fds = 0;
    if (a - 1 > 0) {
      auto prev = bySeq.find(a - 1);
      if (prev == bySeq.end())
        return Fail(Reason(fmt::format("rollover seq {} is missing", a - 1)));
      fds = prev->second.R.from_delegation_seq;
    }
    chain.push_front({r.Root, a - 1, fds});
  }

  // Stops at the first missing seq; records beyond the gap are reported by the leftover check
  // below.
  for (int64_t m = n + 1;; ++m) {
    auto it = bySeq.find(m);
    if (it == bySeq.end()) break;
    const ParsedRollover& r = it->second;
    if (r.Root.Kid() != chain.back().Key.Kid())
      return Fail(Reason(fmt::format("rollover seq {} isn't signed by the root in force", m)));
    onChain.insert(m);
    if (!kidsOnChain.insert(r.NewRoot.Kid()).second)
      return Fail(Reason(fmt::format("rollover seq {} reuses a root already on the chain", m)));
    chain.push_back({r.NewRoot, m, r.R.from_delegation_seq});
  }

  for (const auto& [seq, r] : bySeq)
    if (!onChain.contains(seq))
      return Fail(Reason(fmt::format("rollover seq {} is off the chain", seq)));
  for (size_t i = 1; i < chain.size(); ++i)
    if (chain[i].FromDelegationSeq <= chain[i - 1].FromDelegationSeq)
      return Fail(Reason("from_delegation_seq must increase with each rollover"));

  RootChain out{std::vector<RootEpoch>(chain.begin(), chain.end())};
  // A pin that doesn't list the anchor is skipped, not treated as a conflict.
  if (pin && !pin->kids.empty() &&
      std::find(pin->kids.begin(), pin->kids.end(), anchorKid) != pin->kids.end())
    KORVEL_TRY(out.checkPin(*pin));
  return out;
}

// Compares sets of (seq, body hash) and doesn't check that either list forms a chain. One
// unreadable record on either side makes the answer false.
bool ExtendsRollovers(const std::vector<std::string>& held,
                      const std::vector<std::string>& served) {
  std::set<std::pair<int64_t, std::string>> servedSet;
  for (const std::string& s : served) {
    Result<ParsedRollover> r = ParseRootRollover(s);
    if (!r) return false;
    servedSet.emplace(r->R.seq, r->BodyHash);
  }
  for (const std::string& h : held) {
    Result<ParsedRollover> r = ParseRootRollover(h);
    if (!r || !servedSet.contains({r->R.seq, r->BodyHash})) return false;
  }
  return true;
}

}  // namespace korvel::protocol
