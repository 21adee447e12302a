/*
 * Builds one names::TLSIssuer from the ACME settings and wraps it in two thin adapters, one for
 * the admin API and one for the job runner. Both adapters hold the same issuer through a
 * shared_ptr and forward to its reconcileOrg. They differ in how they report a pass that ended in
 * an error: one returns the partial result beside the error, the other drops it.
 */
#include "control/tlsissuer.h"

#include <chrono>

#include "net/client.h"

namespace korvel::control {

std::shared_ptr<names::TLSIssuer> buildTLSIssuer(core::Core& c, const ACMESettings& acme,
                                                 std::shared_ptr<dnsauth::Server> dns) {
  auto issuer =
      std::make_shared<names::TLSIssuer>(names::ACME{.Core = c, .Directory = acme.Directory});
  // With no CA given, ACME.HTTP keeps the default that names::ACME gives it.
  if (!acme.CAPEM.empty())
    issuer->ACME.HTTP = std::make_shared<const net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(30), .tls = {.ca_pem = acme.CAPEM}});
  issuer->DNS = std::move(dns);
  issuer->MaxNewPerDay = acme.MaxNewPerDay;
  issuer->MaxNewPerOrgPerDay = acme.MaxNewPerOrgPerDay;
  return issuer;
}

namespace {

class adminTLS : public adminapi::TLSIssuer {
 public:
  explicit adminTLS(std::shared_ptr<names::TLSIssuer> i) : i_(std::move(i)) {}
  core::Answered<adminapi::TLSResult> ReconcileOrg(const Context& ctx, const OrgID& org,
                                                   std::string_view device, bool force,
                                                   bool due_check,
                                                   std::string_view actor) override {
    names::TLSPass p = i_->reconcileOrg(ctx, org, device, force, due_check, actor);
    // The error travels beside the answer, not in place of it, so whatever the pass put in its
    // result still reaches the caller when the pass fails.
    return {.answer = {.issued = std::move(p.result.issued),
                       .renewed = std::move(p.result.renewed),
                       .held = std::move(p.result.held),
                       .failed = std::move(p.result.failed)},
            .err = std::move(p.err)};
  }

 private:
  std::shared_ptr<names::TLSIssuer> i_;
};

}  // namespace

std::shared_ptr<adminapi::TLSIssuer> AdminTLS(std::shared_ptr<names::TLSIssuer> issuer) {
  return std::make_shared<adminTLS>(std::move(issuer));
}

namespace {

class jobTLS final : public jobs::TLSRenewer {
 public:
  explicit jobTLS(std::shared_ptr<names::TLSIssuer> issuer) : i_(std::move(issuer)) {}
  Result<std::map<std::string, std::string>> Reconcile(
      const Context& ctx, const OrgID& org, const jobs::TLSReconcile& how) const override {
    names::TLSPass p = i_->reconcileOrg(ctx, org, how.device, how.force, how.window, how.actor);
    if (!p.err) return Fail(p.err.error());
    // A successful pass can still return entries here: single failures are the value, not an
    // error. The move is needed because a member of a local isn't moved implicitly on return.
    return std::move(p.result.failed);
  }

 private:
  std::shared_ptr<names::TLSIssuer> i_;
};

}  // namespace

std::shared_ptr<const jobs::TLSRenewer> JobTLS(std::shared_ptr<names::TLSIssuer> issuer) {
  return std::make_shared<jobTLS>(std::move(issuer));
}

}  // namespace korvel::control
