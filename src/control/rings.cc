/*
 * Resolves the release root once, when the fetch is built, so a refused configuration shows up
 * then and not on the first fetch.
 */
#include "control/rings.h"

#include "control/releaseroot.h"
#include "releasemanifest/fetcher.h"

namespace korvel::control {

Result<RingsFetch> ringsFetch(const Config& cfg, const core::Core& c) {
  ReleaseRoot root = KORVEL_TRY(releaseStoreRoot(cfg, c));
  if (!root.key) return RingsFetch{};
  // Store and key are captured by value because root is gone once this function returns.
  return RingsFetch([store = root.store, key = *root.key](
                        const Context& ctx) -> Result<std::shared_ptr<const RingsLadder>> {
    releasemanifest::Fetcher f{.Store = store};
    Context bounded = ctx.WithTimeout(kReleaseFetchTimeout);
    releasemanifest::RingsFetched got = KORVEL_TRY(f.FetchRings(bounded, key));
    return std::make_shared<const RingsLadder>(RingsLadder{.fetched = std::move(got)});
  });
}

}  // namespace korvel::control
