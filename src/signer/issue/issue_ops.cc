/*
 * Binds three issuance operations to one Service: each entry is a lambda, wrapped by typed, that
 * forwards the context and the request unchanged to its operation. The lambdas capture s by
 * reference, so the Service must outlive the table.
 */
#include "signer/issue/issue_ops.h"

#include "signer/issue/create_anchor.h"
#include "signer/issue/create_ca.h"
#include "signer/issue/issue_cert.h"

namespace korvel::signer {

void AddIssueOps(Service& s, OpTable& control) {
  control.insert_or_assign("IssueCert", typed([&s](const Context& ctx, const IssueCertReq& req) {
                             return IssueCert(s, ctx, req);
                           }));
  control.insert_or_assign("CreateCA", typed([&s](const Context& ctx, const CreateCAReq& req) {
                             return CreateCA(s, ctx, req);
                           }));
  control.insert_or_assign("CreateAnchor",
                           typed([&s](const Context& ctx, const CreateAnchorReq& req) {
                             return CreateAnchor(s, ctx, req);
                           }));
}

}  // namespace korvel::signer
