/*
 * Adds the allocator's signature to a registry statement once it holds up against the registry as
 * the database has it now. The request is parsed, the stored log is folded, the checks for the
 * statement's type run on that state, and only then is the instance key fetched and a copy of the
 * envelope signed. A refused statement gets neither a signature nor an audit row here.
 */
#include "signer/allocator/cosign.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "admission/admission.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "registry/payloads.h"
#include "registry/rules.h"
#include "registry/statement.h"
#include "signer/allocator/fold.h"
#include "signer/custody/key.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"

namespace korvel::signer {

namespace {

struct CosignDetail {
  std::string hash;
};
BOOST_DESCRIBE_STRUCT(CosignDetail, (), (hash))

}  // namespace

Result<EnvelopeResp> AllocatorCosign(const Service& s, const Context& ctx,
                                     const AllocatorCosignReq& req) {
  KORVEL_TRY(s.ready());
  if (!s.Alloc) return Fail("signer: AllocatorCosign is Korvel's instance only");
  registry::Parsed p = KORVEL_TRY(registry::ParseStatement(req.envelope));
  RegistryFold f = KORVEL_TRY(foldMirror(s, ctx));
  // The log position the statement would take: with 3 entries stored, gseq 0 to 2 are used and n
  // is 3; 0 means there is no genesis yet.
  const auto n = static_cast<int64_t>(f.entries.size());
  const std::string& type = p.St.type;

  if (type == registry::kTypeParentBlock && n != 0)
    return Fail("signer: parent-block is genesis only");
  if (type == registry::kTypeOrg) {
    registry::OrgPayload org;
    // A payload that doesn't decode goes on with a cleared handle, so a half-read one is never
    // tested or quoted.
    if (!json::Unmarshal(p.St.payload.text, &org)) org.handle.clear();
    if (registry::ReservedHandle(org.handle))
      return Fail(fmt::format("signer: handle {} is reserved", Quote(org.handle)));
  }
  // The genesis parent-block has no state to follow; the allocator's own
  // signature is what this adds, so it is not looked for.
  if (type != registry::kTypeParentBlock) {
    // No allocator key is passed, unlike in AllocatorAppend, because the statement needn't carry
    // that signature yet. Admission below gets f.state as this call leaves it.
    Status applied = f.state.Apply(p, n, std::nullopt);
    if (!applied) return Fail(Error::Prefix("signer: refused to co-sign", applied.error()));
  }
  if (type == registry::kTypeCA) {
    registry::CAPayload ca;
    if (!json::Unmarshal(p.St.payload.text, &ca)) ca = {};
    admission::Verdict v = admission::Admit(ca.pem, &f.state, p.St.org, "", {}, false, s.now());
    if (!v.ok)
      return Fail(fmt::format("signer: the CA fails admission: [{}]", fmt::join(v.reasons, " ")));
  }

  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, kClassAllocator));
  registry::StatementEnvelope env = p.Env;
  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  KORVEL_TRY(registry::SignStatement(env, signer, registry::kRoleAllocator));
  // If the audit row can't be written, the caller gets that error and not the signed envelope.
  KORVEL_TRY(s.audit(ctx, std::nullopt, "AllocatorCosign", ref, "registry", type + " " + p.St.org,
                     requestID(""), json::RawJson{json::Marshal(CosignDetail{.hash = p.Hash})}));
  return EnvelopeResp{.envelope = ToBytes(env.Marshal())};
}

}  // namespace korvel::signer
