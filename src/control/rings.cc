#include "control/rings.h"

#include "control/releaseroot.h"

namespace korvel::control {

Result<RingsFetch> ringsFetch(const Config& cfg, const core::Core& c) {
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  if (!root.key) return RingsFetch{};
  // The store client would read the trust file, rings and ladder from
  // root.store under kReleaseFetchTimeout.
  return RingsFetch([](const Context&) -> Result<std::shared_ptr<const RingsLadder>> {
    return Fail("the release store client isn't part of this build");
  });
}

}  // namespace korvel::control
