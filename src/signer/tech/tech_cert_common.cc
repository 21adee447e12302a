/*
 * Trims certificate times to whole seconds and to the CA's validity, and records a refused
 * operation in the service's audit log.
 */
#include "signer/tech/tech_cert_common.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/json_impl.h"

namespace korvel::signer {

namespace {

struct RefusedDetail {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(RefusedDetail, (), (error))

}  // namespace

Time wholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

Time withinCA(Time not_after, const dadaze::cert::Certificate& ca) {
  // A time equal to the CA's not-after is kept; one second past it becomes one second before it.
  if (not_after > ca.NotAfter()) return ca.NotAfter() - std::chrono::seconds(1);
  return not_after;
}

void auditRefused(const Service& s, const Context& ctx, const std::optional<OrgID>& org,
                  std::string_view op, std::string_view subject, std::string_view request_id,
                  const Error& err) {
  (void)s.audit(ctx, org, std::string(op) + ".refused", "", "cert", subject, request_id,
                {json::Marshal(RefusedDetail{.error = err.text()})});
}

}  // namespace korvel::signer
