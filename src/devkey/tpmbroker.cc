#include "devkey/tpmbroker.h"

#include <fmt/format.h>

namespace korvel::tpmbroker {

std::string ErrLockedOut::Text() const {
  uint64_t minutes = (uint64_t{Wait} + 59) / 60;
  return fmt::format("too many wrong PINs on this computer: try again in {} minutes", minutes);
}

std::string Error::Text() const {
  if (TPMRC != 0) return fmt::format("korvel-tpmd: {} (TPM 0x{:X}): {}", Code, TPMRC, Message);
  return fmt::format("korvel-tpmd: {}: {}", Code, Message);
}

}  // namespace korvel::tpmbroker
