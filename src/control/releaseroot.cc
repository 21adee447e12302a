/*
 * Settles which store and root key edge releases are checked against, then builds fetch functions
 * from that pair. releaseStoreRoot picks the key from the configuration or the registry's root
 * chain; verifiedFetch binds it into a function, and releaseFetch converts that function's result
 * for the core.
 */
#include "control/releaseroot.h"

#include <fmt/format.h>

#include <optional>

#include "base/gotext.h"
#include "base/release_kind.h"
#include "core/config/registry_config.h"
#include "core/fleet/installlines.h"
#include "protocol/rollover.h"
#include "releasemanifest/fetcher.h"

namespace korvel::control {
Status validStore(std::string_view url) { return releasemanifest::ValidStore(url); }

Result<ReleaseRoot> releaseStoreRoot(const Config& cfg, const core::Core& c) {
  // Without an edge release section rel stays empty, which selects the default store and skips the
  // configured key.
  EdgeReleaseSection rel;
  if (cfg.edge && cfg.edge->release) rel = *cfg.edge->release;
  ReleaseRoot out{.store =
                      rel.store_url.empty() ? std::string(kDefaultReleaseStore) : rel.store_url};
  KORVEL_TRY(validStore(out.store));
  // A configured key wins, and the registry's chain is then not read at all.
  if (!rel.root_pub.empty()) {
    std::optional<Bytes> key = B64UrlDecode(rel.root_pub);
    if (!key || key->size() != 32)
      return Fail("edge.release.root_pub must be a base64url Ed25519 public key");
    out.key = std::move(*key);
    return out;
  }
  // No key is still a success here; the refusal comes later, when the function from verifiedFetch
  // is called.
  if (!c.Registry->Configured()) return out;
  std::vector<std::string> rollovers;
  for (const Bytes& r : c.Registry->Rollovers) rollovers.emplace_back(r.begin(), r.end());
  Result<protocol::RootChain> chain = protocol::NewRootChain(c.Registry->Root, rollovers);
  if (!chain) return Fail(Error::Prefix("edge release root", chain.error()));
  // Guards the back() below, which is undefined on an empty vector.
  if (chain->Epochs.empty()) return Fail("edge release root: the root chain has no epoch");
  // The last epoch's key counts: with three epochs, the third.
  out.key = chain->Epochs.back().Key.Raw;
  return out;
}

VerifiedFetch verifiedFetch(const ReleaseRoot& root, std::string_view kind, bool canary) {
  if (!root.key)
    return [](const Context&, std::string_view) -> Result<releasemanifest::Verified> {
      return Fail(std::string(kNoReleaseRoot));
    };
  // Captures copies, kind as an owned string, so the function may outlive root and the caller's
  // text.
  return [store = root.store, key = *root.key, kind = std::string(kind), canary](
             const Context& ctx, std::string_view version) -> Result<releasemanifest::Verified> {
    releasemanifest::Fetcher f{.Store = store};
    return f.FetchKind(ctx.WithTimeout(kReleaseFetchTimeout), key, kind, version,
                       {.AcceptCanary = canary});
  };
}

namespace releaseroot {

// A kind this control doesn't know is none: the core refuses it as it
// refuses another kind.
std::optional<ReleaseKind> kindOf(std::string_view text) {
  Result<ReleaseKind> k = ParseEnum<ReleaseKind>(text);
  return k ? std::optional(*k) : std::nullopt;
}

}  // namespace releaseroot

ReleaseFetch releaseFetch(const ReleaseRoot& root, std::string_view kind, bool canary) {
  return [fetch = verifiedFetch(root, kind, canary)](
             const Context& ctx,
             std::string_view version) -> Result<std::shared_ptr<const core::ReleaseManifest>> {
    // A failed fetch returns here, so verified is set to true only after the fetch succeeded.
    releasemanifest::Verified v = KORVEL_TRY(fetch(ctx, version));
    return std::make_shared<const core::ReleaseManifest>(
        core::ReleaseManifest{.product = std::move(v.manifest.product),
                              .version = std::move(v.manifest.version),
                              .kind = releaseroot::kindOf(v.manifest.kind),
                              .files = std::move(v.manifest.files),
                              .verified = true,
                              .role = v.role});
  };
}

}  // namespace korvel::control
