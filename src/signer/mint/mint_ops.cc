/*
 * Registers the IssueTechCert operation through a typed handler that captures the Service by
 * reference, so s must outlive the entry.
 */
#include "signer/mint/mint_ops.h"

#include "signer/mint/issue_tech_cert.h"

namespace korvel::signer {

void AddMintOps(Service& s, OpTable& control) {
  control.insert_or_assign("IssueTechCert",
                           typed([&s](const Context& ctx, const IssueTechCertReq& req) {
                             return IssueTechCert(s, ctx, req);
                           }));
}

}  // namespace korvel::signer
