/*
 * Answers the sweep with an error that names it, from one shared object built on the first call
 * and kept until exit.
 */
#include "core/ports/outside_people.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Status OutsidePeople::SweepHomeTech(const Context&, std::string_view, std::string_view) const {
  return Fail(NotBuilt("sweepHomeTech"));
}

std::shared_ptr<const OutsidePeople> NoOutsidePeople() {
  static const std::shared_ptr<const OutsidePeople> none = std::make_shared<OutsidePeople>();
  return none;
}

}  // namespace korvel::core::ports
