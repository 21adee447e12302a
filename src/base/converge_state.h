// An edge node document's convergence verdict as a value: what the
// convergence check answers for one document (in the convergence job's
// report, its alerts and a site node's Ignition), written as the same text
// wherever a verdict goes out. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// The node applied what control renders now; it applied something else; its
// receipt is too old; its last apply failed; the configuration was never
// applied; it sent no receipt; control renders nothing for it; or control
// could not render it.
enum class ConvergeState : uint8_t {
  kConverged,
  kDrift,
  kStale,
  kApplyFailed,
  kNotDeployed,
  kNoReceipt,
  kNoConfig,
  kRenderFailed,
};

inline const Error kErrUnknownConvergeState = NewError("unknown convergence state");

// Each enumerator beside its text, in declared order.
template <>
struct EnumTexts<ConvergeState> {
  static constexpr auto kList =
      std::to_array<EnumText<ConvergeState>>({{ConvergeState::kConverged, "CONVERGED"},
                                              {ConvergeState::kDrift, "DRIFT"},
                                              {ConvergeState::kStale, "STALE"},
                                              {ConvergeState::kApplyFailed, "APPLY-FAILED"},
                                              {ConvergeState::kNotDeployed, "NOT-DEPLOYED"},
                                              {ConvergeState::kNoReceipt, "NO-RECEIPT"},
                                              {ConvergeState::kNoConfig, "NO-CONFIG"},
                                              {ConvergeState::kRenderFailed, "RENDER-FAILED"}});
  static const Error& Unknown() { return kErrUnknownConvergeState; }
};

}  // namespace korvel
