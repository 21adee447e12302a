/*
 * Takes the first head as it comes and tests each later one against the stored checkpoint before
 * overwriting it, so both early returns leave the pin as it was.
 */
#include "registry/pin.h"

#include <fmt/format.h>

#include <string>

#include "base/mutex.h"
#include "registry/errors.h"

namespace korvel::registry {

Status Pin::Observe(int64_t gseq, std::string_view hash) {
  MutexLock lock(mu);
  if (cp) {
    if (gseq == cp->gseq && hash != cp->hash)
      return Fail(
          fmtErr(kErrFork, fmt::format("gseq {}: pinned {}, seen {}", gseq, cp->hash, hash)));
    if (gseq < cp->gseq)
      return Fail(fmtErr(kErrBelowPin, fmt::format("head {} < pinned {}", gseq, cp->gseq)));
  }
  cp = Checkpoint{.gseq = gseq, .hash = std::string(hash)};
  return Ok();
}

}  // namespace korvel::registry
