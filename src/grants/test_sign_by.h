// A test fake of the home client's signer: it always signs, each answer
// given by a test's function (which may call the suite's signer itself).
#pragma once

#include <functional>
#include <utility>

#include "grants/home_client.h"
#include "signer/home/sign_home_approval.h"

namespace korvel::grants::testing {

class SignBy final : public HomeApprovalSigner {
 public:
  using Fn = std::function<Result<Bytes>(const Context&, const signer::SignHomeApprovalReq&)>;
  explicit SignBy(Fn fn) : fn_(std::move(fn)) {}
  bool Signs(const Context&) override { return true; }
  Result<Bytes> Sign(const Context& ctx, const signer::SignHomeApprovalReq& req) override {
    return fn_(ctx, req);
  }

 private:
  Fn fn_;
};

}  // namespace korvel::grants::testing
