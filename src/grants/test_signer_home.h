// A test home for the core's home port that answers as a real home on
// another controller would: each ask is signed by the core's own signer
// (SignHomeApproval over a new request hash) and the signed answer is
// checked against the registry's record of the home and the home's current
// trust document, so what comes back is the verified status and policy.
// For tests and benchmarks whose one core holds both the home and the
// asking org; safe from any thread the signer and the store are.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/registry/registry.h"
#include "fedtrust/fedtrust.h"
#include "protocol/keys.h"
#include "registry/state.h"
#include "signer/home/sign_home_approval.h"
#include "signer/rpc/controller_signer.h"
#include "store/store.h"

namespace korvel::grants::testing {

// The public key of the asked computer's key (the answer is checked to
// name it).
using KeyOf = std::function<Result<protocol::PublicKey>(const KeyID&)>;

// The home's answers for FakeHome(c).HomeApproval. in_signer, when given,
// is added the time each signer call took.
inline std::function<Result<core::HomeAnswer>(const Context&, const core::HomeAsk&)> SignerHome(
    core::Core& c, KeyOf key_of, Duration* in_signer = nullptr) {
  return [&c, key_of = std::move(key_of), in_signer](
             const Context& ctx, const core::HomeAsk& ask) -> Result<core::HomeAnswer> {
    if (!ask.Org || !ask.Home || !ask.Kid || !ask.UserID)
      return Fail("the ask names no asking org, home, key or person");
    // The asking side's hash of its question, which the answer repeats.
    const std::string req = B64UrlEncode(RandomBytes(32));
    signer::EnvelopeResp resp;
    const auto t0 = std::chrono::steady_clock::now();
    Status signed_ = c.Signer->Call(ctx, "SignHomeApproval",
                                    signer::SignHomeApprovalReq{.home = ask.Home->Text(),
                                                                .aud = ask.Org->Text(),
                                                                .kid = *ask.Kid,
                                                                .sub = ask.UserID->Text(),
                                                                .kind = Text(ask.Kind),
                                                                .req = req},
                                    &resp);
    if (in_signer) *in_signer += std::chrono::steady_clock::now() - t0;
    KORVEL_TRY(std::move(signed_));
    std::shared_ptr<const registry::State> state = KORVEL_TRY(core::RegistryState(c, ctx));
    auto home = state->orgs.find(ask.Home->Text());
    if (home == state->orgs.end()) return Fail("the registry doesn't hold the home");
    Bytes trust;
    KORVEL_TRY(c.DB->InOrg(ctx, *ask.Home, [&](store::Tx& tx) -> Status {
      trust = KORVEL_TRY(core::currentTrust(ctx, tx)).envelope;
      return Ok();
    }));
    fedtrust::Answer ans =
        KORVEL_TRY(fedtrust::VerifyHomeApproval(&home->second, AsText(resp.envelope), AsText(trust),
                                                {.Aud = ask.Org->Text(),
                                                 .Home = ask.Home->Text(),
                                                 .Sub = ask.UserID->Text(),
                                                 .Key = KORVEL_TRY(key_of(*ask.Kid)),
                                                 .Kind = Text(ask.Kind),
                                                 .Req = req,
                                                 .TTL = std::chrono::minutes(10),
                                                 .Fresh = true,
                                                 .Now = korvel::Now()}));
    return core::HomeAnswer{.Status = KORVEL_TRY(ParseEnum<HomeStatus>(ans.Body.status)),
                            .Policy = ans.Body.policy};
  };
}

}  // namespace korvel::grants::testing
