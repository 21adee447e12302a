#include "control/console.h"

#include "core/identity/browser.h"

namespace korvel::control {

Result<core::ConsoleOrigins> consoleConfig(const Config& cfg) {
  if (!cfg.console) return core::ConsoleOrigins{};
  std::vector<std::string> rp = cfg.rp ? cfg.rp->origins : std::vector<std::string>{};
  if (Status st = core::Check(*cfg.console, rp); !st) return Fail(st.error());
  return *cfg.console;
}

}  // namespace korvel::control
