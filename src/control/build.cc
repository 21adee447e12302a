// Only this file sees the source revision, so a new commit rebuilds one file.
#include <fmt/format.h>

#include "base/version.h"
#include "control/serve.h"

namespace korvel::control {

std::string LongBuild() { return fmt::format("{} ({})", kRelease, KORVEL_COMMIT); }

}  // namespace korvel::control
