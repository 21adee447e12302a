// Test-only: the steps under the home client's operations and its test
// knobs, for the grants library's tests. A probe holds the client by
// reference and adds nothing of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/sleeper.h"
#include "grants/federation.h"
#include "grants/home_client.h"

namespace korvel::grants {

class HomeClientProbe {
 public:
  using HomeBase = HomeClient::HomeBase;
  using HomeTry = HomeClient::HomeTry;
  using HomePosted = HomeClient::HomePosted;
  using FirstUseState = HomeClient::firstUseState;

  explicit HomeClientProbe(HomeClient& home) : home_(home) {}

  // Replaces the back-off wait (before the first call).
  void SetHomeAfter(Sleeper after) { home_.home_after_ = std::move(after); }

  static std::optional<HomeClient::HomeReply> questionRefusal(const OrgID& org, const FedReq& q) {
    return HomeClient::questionRefusal(org, q);
  }
  static Result<protocol::HomeApproval> homeBodyOf(std::span<const uint8_t> signed_answer) {
    return HomeClient::homeBodyOf(signed_answer);
  }

  Result<HomeBase> homeURL(const registry::OrgState& org) const { return home_.homeURL(org); }
  Result<core::HomeAnswer> retryHome(const Context& ctx, const HomeTry& attempt,
                                     const core::HomeAsk& ask) {
    return home_.retryHome(ctx, attempt, ask);
  }
  Result<HomePosted> postHome(const Context& ctx, std::string_view base, bool local,
                              const FedReq& req) {
    return home_.postHome(ctx, base, local, req);
  }
  Result<std::optional<Kept>> cachedHome(const Context& ctx, const core::HomeAsk& ask) {
    return home_.cachedHome(ctx, ask);
  }
  Result<core::HomeAnswer> askHomeOnce(const Context& ctx, const core::HomeAsk& ask) {
    return home_.askHomeOnce(ctx, ask);
  }
  Result<core::HomeAnswer> askVisitOnce(const Context& ctx, const core::HomeVisitAsk& ask) {
    return home_.askVisitOnce(ctx, ask);
  }
  size_t homeFlights() { return home_.homeFlights(); }
  size_t alarmedPairs() { return home_.alarmedPairs(); }
  size_t firstUseLocks() { return home_.firstUseLocks(); }
  FirstUseState& firstUse() { return home_.firstUse(); }

 private:
  HomeClient& home_;
};

// The probe of a client, as tests write it: Probe(engine->home()).retryHome(...).
inline HomeClientProbe Probe(HomeClient& home) { return HomeClientProbe(home); }

}  // namespace korvel::grants
