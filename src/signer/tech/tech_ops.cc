/*
 * Binds the two certificate operations to their names in the control table; each handler captures
 * s by reference, so s must outlive the entries.
 */
#include "signer/tech/tech_ops.h"

#include "signer/tech/bridge_tech_cert.h"
#include "signer/tech/probe_cert.h"

namespace korvel::signer {

void AddTechOps(Service& s, OpTable& control) {
  control["IssueProbeCert"] = typed([&s](const Context& ctx, const IssueProbeCertReq& req) {
    return IssueProbeCert(s, ctx, req.org, req.host_pub, req.request_id);
  });
  control["IssueBridgeTechCert"] =
      typed([&s](const Context& ctx, const IssueBridgeTechCertReq& req) {
        return IssueBridgeTechCert(s, ctx, req);
      });
}

}  // namespace korvel::signer
