/*
 * Binds four operation names in the control table to the functions that answer them. Each entry
 * wraps a lambda that holds s by reference and hands the context and request on unchanged, so
 * nothing is checked or decided here.
 */
#include "signer/home/home_ops.h"

#include "signer/home/sign_home_approval.h"
#include "signer/home/sign_home_statement.h"
#include "signer/home/sign_home_visit.h"
#include "signer/home/sign_home_visit_voucher.h"

namespace korvel::signer {

void AddHomeOps(Service& s, OpTable& control) {
  // The lambda's request parameter tells typed which request type the entry takes, so name,
  // request type and function must be changed together.
  control.insert_or_assign("SignHomeApproval",
                           typed([&s](const Context& ctx, const SignHomeApprovalReq& r) {
                             return SignHomeApproval(s, ctx, r);
                           }));
  control.insert_or_assign("SignHomeVisit",
                           typed([&s](const Context& ctx, const SignHomeVisitReq& r) {
                             return SignHomeVisit(s, ctx, r);
                           }));
  control.insert_or_assign("SignHomeStatement",
                           typed([&s](const Context& ctx, const SignHomeStatementReq& r) {
                             return SignHomeStatement(s, ctx, r);
                           }));
  control.insert_or_assign("SignHomeVisitVoucher",
                           typed([&s](const Context& ctx, const SignHomeVisitVoucherReq& r) {
                             return SignHomeVisitVoucher(s, ctx, r);
                           }));
}

}  // namespace korvel::signer
