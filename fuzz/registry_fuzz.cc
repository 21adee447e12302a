// Feeds outside bytes to the registry's readers: statements (the envelope
// that travels between orgs, the registry and its mirrors), log entries and
// allocator delegations (verified under the harness's root), and each
// statement's payload as the registry API reads it for its type.
// The input is read as a whole envelope, then as a body the harness signs,
// so that the checks after the form are reached too. A statement that
// parses parses again from its own marshalled envelope to the same value
// and hash; an entry that parses re-seals to the same entry; a statement
// the harness signed is signed by it; a delegation that verifies re-seals
// to the same delegation. Every statement that parses is applied under the
// statement rules, as the registry API applies what it is sent, to an
// empty registry and to one that holds the harness's org: a refusal leaves
// the registry as it was.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fixed_signer.h"
#include "harness.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "registry_base.h"
#include "strict_round_trip.h"

namespace {

using namespace korvel;

const protocol::Ed25519Signer& Owner() {
  static const auto kKey = fuzz::FixedSigner(41);
  return *kKey;
}

// A statement's payload as the registry API decodes it for its type.
void Payload(const registry::Statement& st) {
  const std::string_view text = st.payload.text;
  auto read = [&](auto record) {
    if (fuzz::StrictRoundTrip(text, registry::kLimit, &record))
      fuzz::Reached("registry payload round trip");
  };
  using namespace registry;
  if (st.type == kTypeOrg) read(OrgPayload{});
  if (st.type == kTypeAllocation) read(AllocationPayload{});
  if (st.type == kTypeCA) read(CAPayload{});
  if (st.type == kTypeCARetire) read(CARetirePayload{});
  if (st.type == kTypeZone) read(ZonePayload{});
  if (st.type == kTypeOwnerRotate) read(OwnerRotatePayload{});
  if (st.type == kTypeReserve) read(Reserved{});
  if (st.type == kTypeParentBlock) read(ParentBlockPayload{});
  if (st.type == kTypeNATAllocation) read(NATAllocationPayload{});
  if (st.type == kTypeController) read(ControllerPayload{});
}

// The registry that holds the harness's org (its first statement, at gseq 1).
const registry::State& Base() {
  static const registry::State* s = [] {
    auto* st = new registry::State;
    registry::StatementEnvelope env = registry::NewStatementEnvelope(fuzz::BaseOrgBody(Owner()));
    if (!registry::SignStatement(env, Owner(), registry::kRoleOwner)) __builtin_trap();
    Result<registry::Parsed> p = registry::ParseStatement(env.Marshal());
    if (!p || !st->Apply(*p, 1, std::nullopt)) __builtin_trap();
    st->head.gseq = 1;
    return st;
  }();
  return *s;
}

void Applied(const registry::Parsed& p) {
  static const registry::State kEmpty;
  for (const registry::State* from : {&kEmpty, &Base()}) {
    registry::State st = *from;
    if (st.Apply(p, from->head.gseq + 1, std::nullopt))
      fuzz::Reached("registry statement applied");
    else if (!(st == *from))
      __builtin_trap();
  }
}

void Statement(std::string_view raw) {
  Result<registry::Parsed> p = registry::ParseStatement(raw);
  if (!p) return;
  Result<registry::Parsed> back = registry::ParseStatement(p->Env.Marshal());
  if (!back || !(back->St == p->St) || back->Hash != p->Hash || back->Body != p->Body)
    __builtin_trap();
  fuzz::Reached("registry statement round trip");
  Payload(p->St);
  Applied(*p);
  (void)p->SigBy(registry::kRoleOwner, Owner().Public());
}

void Entry(std::string_view raw) {
  Result<registry::ParsedEntry> e = registry::ParseEntry(raw);
  if (!e) return;
  Result<std::string> resealed =
      registry::SealEntry(Owner(), e->E.gseq, e->E.gprev, e->E.statement, e->E.org, e->E.ts);
  if (!resealed) __builtin_trap();
  Result<registry::ParsedEntry> back = registry::ParseEntry(*resealed);
  if (!back || !(back->E == e->E)) __builtin_trap();
  fuzz::Reached("registry entry round trip");
}

void Delegation(std::string_view raw) {
  Result<registry::VerifiedDelegation> v =
      registry::VerifyDelegationChain(Owner().Public(), {}, raw);
  if (!v) return;
  const registry::Delegation& d = v->D;
  Result<std::string> resealed = registry::SealDelegation(
      Owner(), d.seq, d.allocator_kid, d.allocator_pub, d.from_gseq, d.not_after);
  if (!resealed) __builtin_trap();
  Result<registry::VerifiedDelegation> back =
      registry::VerifyDelegationChain(Owner().Public(), {}, *resealed);
  if (!back || !(back->D == d) || back->Allocator.Kid() != v->Allocator.Kid()) __builtin_trap();
  fuzz::Reached("registry delegation round trip");
}

}  // namespace

KORVEL_FUZZ_TARGET(registry) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Statement(in);
  Entry(in);

  // The input as a statement body the owner signs.
  registry::StatementEnvelope env = registry::NewStatementEnvelope(in);
  if (registry::SignStatement(env, Owner(), registry::kRoleOwner)) {
    Result<registry::Parsed> p = registry::ParseStatement(env.Marshal());
    if (p) {
      if (!p->SigBy(registry::kRoleOwner, Owner().Public())) __builtin_trap();
      fuzz::Reached("registry statement signed");
      Statement(env.Marshal());
    }
  }
  // And as an entry body, and a delegation body under the root.
  if (Result<protocol::Envelope> e = protocol::Seal(Owner(), registry::kPurposeEntry, in, false))
    Entry(e->Marshal());
  Delegation(in);
  if (Result<protocol::Envelope> e =
          protocol::Seal(Owner(), registry::kPurposeDelegation, in, false))
    Delegation(e->Marshal());
  return 0;
}
