/*
 * Answers each fleet call with a NotBuilt refusal that leaves the transaction and arguments
 * untouched, so a built class overrides just what it offers.
 */
#include "core/ports/fleet.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Result<std::string> Fleet::CheckDefaultZone(const Context&, store::Tx&, std::string_view) const {
  return Fail(NotBuilt("checkDefaultZone"));
}

Status Fleet::ApplyTechMintable(const Context&, store::Tx&, std::string_view, Time) const {
  return Fail(NotBuilt("applyTechMintable"));
}

Result<DriftReport> Fleet::Drift(const Context&, store::Tx&, Time) const {
  return Fail(NotBuilt("driftReport"));
}

std::shared_ptr<const Fleet> NoFleet() {
  // C++ initialises this once, even when threads race to the first call.
  static const std::shared_ptr<const Fleet> none = std::make_shared<Fleet>();
  return none;
}

}  // namespace korvel::core::ports
