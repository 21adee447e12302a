/*
 * Adds the org anchor's signature to a registry statement once an Owner has approved it. The
 * envelope is parsed first, and the approval is then verified against the parsed body, so what the
 * Owner approved is what the anchor signs for. The signature goes onto a copy of the parsed
 * envelope, which is returned only after the audit row is written.
 */
#include "signer/trust/statement.h"

#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "registry/statement.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"
#include "signer/trust/owner_approval.h"

namespace korvel::signer {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct StatementDetail {
  std::string approval;
  std::string hash;
  std::string statement;
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(StatementDetail, (), (approval, hash, statement, owner))

}  // namespace

Result<EnvelopeResp> SignStatement(const Service& s, const Context& ctx,
                                   const SignStatementReq& req) {
  KORVEL_TRY(s.ready());
  registry::Parsed p = KORVEL_TRY(registry::ParseStatement(req.envelope));
  // Compared before the anchor is looked up, so one org's anchor never signs a statement that
  // names another org.
  if (!ids::TextIs(p.St.org, req.org)) return Fail("signer: the statement is for another org");
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  std::string owner = KORVEL_TRY(verifyOwner(s, ctx, org, req.owner, p.Body));
  auto [ref, pub] = KORVEL_TRY(orgKey(s, ctx, org, "anchor"));
  registry::StatementEnvelope env = p.Env;
  backendSigner signer(s, ctx, org, ref, pub);
  KORVEL_TRY(registry::SignStatement(env, signer, registry::kRoleOwner));
  StatementDetail detail{.approval = req.owner->id,
                         .hash = protocol::BodyHash(p.Body),
                         .statement = p.Hash,
                         .owner = owner};
  // If the audit fails, the call fails and the signed envelope isn't handed out.
  KORVEL_TRY(s.audit(ctx, org, "SignStatement", ref, "registry", p.St.type,
                     requestID(req.request_id), json::RawJson{json::Marshal(detail)}));
  return EnvelopeResp{.envelope = ToBytes(env.Marshal())};
}

}  // namespace korvel::signer
