// Test-only: a HomeFederation port whose calls go to functions a test sets,
// each unset one answering as the default does (an unset HomeApproval or
// HomeVoucher: no Signed or Vouchers part). FakeHome(core) installs one on the Core (once)
// and hands back its functions; set them before the code under test runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "protocol/home_statement.h"

namespace korvel::core::ports::testing {

// The slots a test fills, one std::function for each call the fake forwards. All start empty, and
// the fake looks at a slot each time it is called, so assigning or clearing one takes effect on
// the next call. HomeApproval and HomeVoucher also decide whether their whole part is offered.
struct HomeFuncs {
  std::function<Result<HomeAnswer>(const Context&, const HomeAsk&)> HomeApproval;
  std::function<Result<CarriedAnswer>(const Context&, const HomeAsk&,
                                      std::span<const uint8_t> statement,
                                      std::span<const uint8_t> trust)>
      HomeCarried;
  std::function<void(const Context&, const OrgID& home, const std::optional<KeyID>& kid,
                     const std::optional<PersonID>& sub)>
      HomeNotice;
  std::function<Status(const Context&, const OrgID& org)> PurgeNotices;
  std::function<Result<RevokedGrants>(const Context&, const OrgID& org)> RevokeGrants;
  std::function<Result<protocol::HomeApprovalPolicy>(const Context&, const OrgID& org,
                                                     const OrgID& home)>
      HomePolicy;
  std::function<Status(const Context&, const OrgID& home)> HomeAskable;
  std::function<std::string(const Context&)> HomeSource;
  std::function<Result<HomeStatementAnswer>(const Context&, const OrgID& org, const PersonID& user,
                                            const KeyID& kid)>
      HomeStatement;
  std::function<Result<HomeAnswer>(const Context&, const HomeVisitAsk&)> HomeVisit;
  std::function<Result<protocol::HomeVisitVoucher>(
      const Context&, const NamedOrg& org, const NamedOrg& home, std::span<const uint8_t> voucher,
      std::span<const uint8_t> trust, const VoucherAsk&)>
      HomeVoucher;
};

// SignedHomes and VisitVouchers are private bases, so code outside the class can't convert the
// fake to either one; it gets those parts from Signed() and Vouchers(), which may return null.
class FuncHomeFederation : public HomeFederation, SignedHomes, VisitVouchers {
 public:
  // Public and read by const methods, which can call the slots because std::function's call
  // operator is const.
  HomeFuncs f;

  // Whether the part exists follows from the slot alone: with HomeVoucher set and HomeApproval
  // empty, Vouchers() returns this object and Signed() returns null.
  const SignedHomes* Signed() const override { return f.HomeApproval ? this : nullptr; }
  Result<HomeAnswer> HomeApproval(const Context& ctx, const HomeAsk& ask) const override {
    // No fallback here: Signed() gives out the part only while the slot is set. Calling an empty
    // std::function throws std::bad_function_call, so don't clear the slot while a caller still
    // holds the pointer.
    return f.HomeApproval(ctx, ask);
  }
  Result<CarriedAnswer> HomeCarried(const Context& ctx, const HomeAsk& ask,
                                    std::span<const uint8_t> statement,
                                    std::span<const uint8_t> trust) const override {
    // An empty slot asks the shared default port with the same arguments, so its answer stays the
    // default's own and isn't copied here.
    if (!f.HomeCarried) return NoHomeFederation()->HomeCarried(ctx, ask, statement, trust);
    return f.HomeCarried(ctx, ask, statement, trust);
  }
  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                  const OrgID& home) const override {
    if (!f.HomePolicy) return NoHomeFederation()->HomePolicy(ctx, org, home);
    return f.HomePolicy(ctx, org, home);
  }
  Status HomeAskable(const Context& ctx, const OrgID& home) const override {
    if (!f.HomeAskable) return NoHomeFederation()->HomeAskable(ctx, home);
    return f.HomeAskable(ctx, home);
  }
  std::string HomeSource(const Context& ctx) const override {
    if (!f.HomeSource) return NoHomeFederation()->HomeSource(ctx);
    return f.HomeSource(ctx);
  }
  Result<HomeStatementAnswer> HomeStatement(const Context& ctx, const OrgID& org,
                                            const PersonID& user, const KeyID& kid) const override {
    if (!f.HomeStatement) return NoHomeFederation()->HomeStatement(ctx, org, user, kid);
    return f.HomeStatement(ctx, org, user, kid);
  }
  Result<HomeAnswer> HomeVisit(const Context& ctx, const HomeVisitAsk& ask) const override {
    if (!f.HomeVisit) return NoHomeFederation()->HomeVisit(ctx, ask);
    return f.HomeVisit(ctx, ask);
  }
  // Tested on each call, as in Signed(); HomeVoucher below relies on it and calls its slot
  // unchecked.
  const VisitVouchers* Vouchers() const override { return f.HomeVoucher ? this : nullptr; }
  Result<protocol::HomeVisitVoucher> HomeVoucher(const Context& ctx, const NamedOrg& org,
                                                 const NamedOrg& home,
                                                 std::span<const uint8_t> voucher,
                                                 std::span<const uint8_t> trust,
                                                 const VoucherAsk& ask) const override {
    return f.HomeVoucher(ctx, org, home, voucher, trust, ask);
  }

 private:
  void homeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                  const std::optional<PersonID>& sub) const override {
    // Returns nothing, so an unset slot just drops the notice and the default isn't asked.
    if (f.HomeNotice) f.HomeNotice(ctx, home, kid, sub);
  }
  Status purgeNotices(const Context& ctx, const OrgID& org) const override {
    // The override is the lower-case hook, while the fallback enters the default through its
    // capitalised PurgeNotices; revokeGrants below does the same.
    if (!f.PurgeNotices) return NoHomeFederation()->PurgeNotices(ctx, org);
    return f.PurgeNotices(ctx, org);
  }
  Result<RevokedGrants> revokeGrants(const Context& ctx, const OrgID& org) const override {
    if (!f.RevokeGrants) return NoHomeFederation()->RevokeGrants(ctx, org);
    return f.RevokeGrants(ctx, org);
  }
};

// The functions of the core's fake home federation, installed on first use.
inline HomeFuncs& FakeHome(Core& c) {
  // A fake already in place is reused, so a second call returns the same slots with whatever was
  // set earlier still there.
  if (auto* have = dynamic_cast<const FuncHomeFederation*>(c.Home.get()))
    return const_cast<FuncHomeFederation*>(have)->f;  // made non-const below
  auto fake = std::make_shared<FuncHomeFederation>();
  // Replaces the port that was there without keeping it, so unset slots reach the default even if
  // another port had been installed. The Core's pointer then keeps the fake alive: the returned
  // reference dangles once c.Home is replaced and no other owner is left.
  c.Home = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
