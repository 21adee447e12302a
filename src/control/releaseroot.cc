#include "control/releaseroot.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "core/fleet/installlines.h"
#include "core/registry/registry_config.h"
#include "protocol/rollover.h"

namespace korvel::control {
namespace releaseroot {

// The release store client (fetch and verify) isn't in this build.
Error NoStoreClient() { return Error::New("the release store client isn't part of this build"); }

}  // namespace releaseroot

Status validStore(std::string_view url) {
  auto refuse = [&] {
    return Fail(
        fmt::format("release store {}: want https://<host> (or file:///<dir> for a "
                    "standup)",
                    Quote(url)));
  };
  if (url.find('?') != std::string_view::npos || url.find('#') != std::string_view::npos)
    return refuse();
  if (url.starts_with("file://")) {
    std::string_view path = url.substr(7);
    if (path.size() < 2 || path[0] != '/') return refuse();  // a host, or no path
    return Ok();
  }
  if (!url.starts_with("https://")) return refuse();
  std::string_view rest = url.substr(8);
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "" && path != "/") return refuse();
  if (host.empty() || host.find('@') != std::string_view::npos) return refuse();
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host[0] != '[') {
    std::string_view port = host.substr(colon + 1);
    if (colon == 0 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return refuse();
  }
  return Ok();
}

Result<ReleaseRoot> releaseStoreRoot(const Config& cfg, const core::Core& c) {
  EdgeReleaseSection rel;
  if (cfg.edge && cfg.edge->release) rel = *cfg.edge->release;
  ReleaseRoot out{.store =
                      rel.store_url.empty() ? std::string(kDefaultReleaseStore) : rel.store_url};
  KORVEL_TRY(validStore(out.store));
  if (!rel.root_pub.empty()) {
    std::optional<Bytes> key = B64UrlDecode(rel.root_pub);
    if (!key || key->size() != 32)
      return Fail("edge.release.root_pub must be a base64url Ed25519 public key");
    out.key = std::move(*key);
    return out;
  }
  if (!c.Registry) return out;
  std::vector<std::string> rollovers;
  for (const Bytes& r : c.Registry->Rollovers) rollovers.emplace_back(r.begin(), r.end());
  Result<protocol::RootChain> chain = protocol::NewRootChain(c.Registry->Root, rollovers);
  if (!chain) return Fail(Error::Prefix("edge release root", chain.error()));
  if (chain->Epochs.empty()) return Fail("edge release root: the root chain has no epoch");
  out.key = chain->Epochs.back().Key.Raw;
  return out;
}

ReleaseFetch releaseFetch(const ReleaseRoot& root, std::string_view kind, bool canary) {
  if (!root.key)
    return [](const Context&,
              std::string_view) -> Result<std::shared_ptr<const core::ReleaseManifest>> {
      return Fail(std::string(kNoReleaseRoot));
    };
  // The store client would fetch kind from root.store under
  // kReleaseFetchTimeout, verifying against root.key with canary as given.
  (void)kind;
  (void)canary;
  return
      [](const Context&, std::string_view) -> Result<std::shared_ptr<const core::ReleaseManifest>> {
        return Fail(releaseroot::NoStoreClient());
      };
}

}  // namespace korvel::control
