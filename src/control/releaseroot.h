// The release root of the control role: the release store location and the
// Ed25519 key release files are verified against, from edge.release or the
// registry's root chain; and the fetches the release constructors bind to
// it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "control/config.h"
#include "core/core.h"
#include "releasemanifest/manifest.h"

namespace korvel::control {

// Where releases are fetched from when edge.release.store_url is empty.
inline constexpr std::string_view kDefaultReleaseStore = "https://get.korvel.dev";
// Every release fetch is limited to this long.
inline constexpr std::chrono::seconds kReleaseFetchTimeout{30};

// The text of a fetch that has no root key to verify against.
inline constexpr std::string_view kNoReleaseRoot =
    "no release root (no registry and no edge.release.root_pub)";

struct ReleaseRoot {
  std::string store;
  std::optional<Bytes> key;  // 32 bytes; none: releases can't be verified
};

// The release store check: file:///<dir> (no host, a path, no query) or
// https://<host>[:port] with an empty or "/" path, no query and no user
// information; else "release store %q: want https://<host> (or
// file:///<dir> for a standup)".
Status validStore(std::string_view url);

// From edge.release (every key empty when edge or edge.release is absent):
// the store (store_url or the default), which must pass validStore (its
// refusal unchanged); the key from root_pub (strict unpadded base64url of
// 32 bytes, else "edge.release.root_pub must be a base64url Ed25519 public
// key"), else with a registry client the key of the root chain's last
// epoch (a chain error "edge release root: %w"), else none.
Result<ReleaseRoot> releaseStoreRoot(const Config& cfg, const core::Core& c);

// A verified release of one kind and version, with the trust file it
// verified against (what the release gates read).
using VerifiedFetch =
    std::function<Result<releasemanifest::Verified>(const Context&, std::string_view version)>;

// The fetch of the releases of kind from root's store, verified against
// root's key, with canary signatures accepted only when canary; each call
// under kReleaseFetchTimeout. Without a key every call fails with
// kNoReleaseRoot.
VerifiedFetch verifiedFetch(const ReleaseRoot& root, std::string_view kind, bool canary);

// A verified release of one kind and version.
using ReleaseFetch = std::function<Result<std::shared_ptr<const core::ReleaseManifest>>(
    const Context&, std::string_view version)>;

// verifiedFetch's answer as core's release manifest.
ReleaseFetch releaseFetch(const ReleaseRoot& root, std::string_view kind, bool canary);

}  // namespace korvel::control
