// The two failures of the local TPM broker service that the passkey code
// recognises by type (a PIN lock-out, and a broker error whose code is
// "backoff"), carried as payloads of korvel::Error and found with
// korvel::As. The client makes neither.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korvel::tpmbroker {

// Too many wrong PINs: wait Wait seconds before the next try.
struct ErrLockedOut {
  uint32_t Wait = 0;
  // "too many wrong PINs on this computer: try again in %d minutes", the
  // minutes rounded up.
  std::string Text() const;
  korvel::Error AsError() const { return korvel::Error::Typed(Text(), *this); }
};

// A broker refusal: its code, words, the TPM's response code (0: none) and
// the seconds to wait before retrying.
struct Error {
  std::string Code;
  std::string Message;
  uint32_t TPMRC = 0;
  int64_t RetryAfter = 0;
  // "korvel-tpmd: %s (TPM 0x%X): %s" with a response code, else
  // "korvel-tpmd: %s: %s".
  std::string Text() const;
  korvel::Error AsError() const { return korvel::Error::Typed(Text(), *this); }
};

}  // namespace korvel::tpmbroker
