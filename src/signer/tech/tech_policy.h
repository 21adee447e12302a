// What an org allows its technicians, as the signer reads it itself: one org
// setting resolved exactly as the org settings registry resolves it, and the
// tech-mint limits built from three of them. Both only read, inside a
// transaction the caller holds, and never fail: a missing or unreadable
// value falls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "store/store.h"

namespace korvel::signer {

// The longest any tech certificate may live.
inline constexpr Duration kTechMaxLifetime = std::chrono::hours(10);

// The tech-mint limits of one org.
struct TechPolicy {
  Duration SelfServe = kTechMaxLifetime;  // the longest mint without an approval
  Duration Max = kTechMaxLifetime;        // the longest mint at all; never over 10 h
  int64_t Per24h = 30;                    // mints per 24 h without an approval; 0: all need one
  bool operator==(const TechPolicy&) const = default;
};

// The effective value (raw JSON text) of the org's setting `key`, or none:
// the stored value (a failed read counts as not stored) under the org's
// security posture and the registry row's ceiling and fallback.
std::optional<std::string> orgSetting(const Context& ctx, store::Tx& tx, const OrgID& org,
                                      std::string_view key);

// The org's tech-mint limits: tech_selfserve_lifetime, tech_lifetime_max
// (each a duration above zero, else the default) and tech_mints_per_24h (a
// JSON integer); Max capped at 10 h, then SelfServe at Max.
TechPolicy techPolicy(const Context& ctx, store::Tx& tx, const OrgID& org);

}  // namespace korvel::signer
