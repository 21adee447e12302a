// The release store client: reads store objects (https or, for a standup,
// a local folder) with a size cap per object and a same-origin redirect
// rule, verifies trust.json against the offline root and manifests against
// trust.json, and downloads site-node files through their size and SHA-256.
// A Fetcher holds only its settings: calls may run at once from any number
// of threads, each building its own HTTP client.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "releasemanifest/manifest.h"
#include "releasemanifest/rings.h"
#include "releasemanifest/sitenode.h"

namespace korvel::releasemanifest {

struct Options {
  bool AcceptCanary = false;
};

// Where bytes of a download go; an error ends the download.
using Writer = std::function<Status(std::string_view)>;
// Reads up to n bytes into buf; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// "release store %q: want https://<host> (or file:///<dir> for a standup)"
// unless url is file:///<dir> (no host, a path, no query) or https://<host>
// with an optional port, an empty or "/" path, no query and no user.
Status ValidStore(std::string_view url);

class Fetcher {
 public:
  std::string Store;
  // The settings every request's client copies (its time-out included);
  // none: default settings with a 30 s time-out. base_url is ignored.
  std::optional<net::ClientOptions> HTTP;
  Clock Now;  // default: the system clock
  // Replaces the built-in upstream host table when set.
  std::optional<UpstreamTable> upstream;

  // FetchKind of "korvel-edge".
  Result<Verified> Fetch(const Context& ctx, std::span<const uint8_t> root,
                         std::string_view version, Options opts) const;
  // Checks kind and version before any read, then reads and verifies
  // trust.json, the manifest and its signatures.
  Result<Verified> FetchKind(const Context& ctx, std::span<const uint8_t> root,
                             std::string_view kind, std::string_view version, Options opts) const;
  // trust.json (whose failure fails the whole call), then the rings and
  // ladder pairs, whose failures are kept in the record.
  Result<RingsFetched> FetchRings(const Context& ctx, std::span<const uint8_t> root) const;

  // One object of at most cap bytes; a missing one wraps ErrNotFound.
  Result<std::string> get(const Context& ctx, const std::string& url, size_t cap) const;

  // Streams files[key] of the listing into w through CopyVerified; ctx must
  // carry a deadline. w holds unverified bytes until this returns Ok.
  Status Download(const Context& ctx, const SiteNode& sn, std::string_view key,
                  const Writer& w) const;
  // The same into path, which appears only once size and digest matched.
  Status DownloadFile(const Context& ctx, const SiteNode& sn, std::string_view key,
                      const std::string& path) const;

 private:
  std::string Base() const;
  const UpstreamTable& hosts() const;
};

// Copies at most size + 1 bytes of r into w, hashing them: fails when the
// source is longer or shorter than size or its SHA-256 is not sha256.
Status CopyVerified(const Writer& w, const Reader& r, std::string_view name, int64_t size,
                    std::string_view sha256);
Status CopyVerifiedFile(const std::string& path, const Reader& r, std::string_view name,
                        int64_t size, std::string_view sha256);
// Runs write into path + ".partial" (created exclusively, 0644), then syncs
// and renames it to path; on any failure the partial file is removed.
Status writeVerified(const std::string& path, const std::function<Status(const Writer&)>& write);

}  // namespace korvel::releasemanifest
