// Test fakes of the home client's verifier: each answer given by a test's
// function (which may call the shared verifier itself).
#pragma once

#include <functional>
#include <utility>

#include "grants/federation.h"

namespace korvel::grants::testing {

class VerifyBy final : public HomeVerifier {
 public:
  using Fn = std::function<Result<HomeBody>(const Context&, const HomeCheck&)>;
  explicit VerifyBy(Fn fn) : fn_(std::move(fn)) {}
  Status Usable() const override { return Ok(); }
  Result<HomeBody> Verify(const Context& ctx, const HomeCheck& check) const override {
    return fn_(ctx, check);
  }

 private:
  Fn fn_;
};

}  // namespace korvel::grants::testing
