// Release manifests: one release of one kind, signed detached by an online
// key of the release trust file. Reading and checking only; every function
// is pure and safe from any thread. Refusals wrap the sentinels below.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/release_key_role.h"
#include "releasetrust/trust.h"

namespace korvel::releasemanifest {

extern const Error
    ErrNoAcceptedKey;  // "...: the manifest's signature matches no accepted key in trust.json"
extern const Error ErrMalformed;     // "releasemanifest: manifest malformed"
extern const Error ErrKindMismatch;  // "releasemanifest: manifest kind does not match"
extern const Error ErrBelowFloor;    // "...: manifest below the counter floor, or reuses a counter"
extern const Error
    ErrSuperseded;            // "...: digest was superseded and the manifest is not a rollback_of"
extern const Error ErrFetch;  // "releasemanifest: fetch"
extern const Error ErrNotFound;  // ErrFetch wrapped as "releasemanifest: fetch: not found"
// An object over the cap its read allowed; wraps ErrFetch.
extern const Error ErrTooLarge;

inline constexpr size_t kMaxJsonBytes = 1048576;
inline constexpr size_t kMaxSigBytes = 4096;

inline constexpr std::string_view kKindEdge = "korvel-edge";
inline constexpr std::string_view kKindSiteNode = "korvel-site-node";
inline constexpr std::string_view kKindAgent = "korvel-agent";

struct Manifest {
  std::string product;
  std::string version;
  std::string kind;
  int64_t counter = 0;
  std::string channel;
  std::string signed_by;
  std::map<std::string, json::RawJson> files;
  std::map<std::string, std::string> images;
  std::map<std::string, json::RawJson> host;
  std::string rollback_of;
  std::string created_at;
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "channel", "signed_by", "files", "images", "host", "rollback_of", "created_at"};
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (product, version, kind, counter, channel, signed_by, files, images, host,
                       rollback_of, created_at))

// One recorded attempt of the edge release gate.
struct Mark {
  int64_t Counter = 0;
  std::string Version;
  std::string Digest;
  std::string Outcome;
};

// A manifest that verified, the role of the key that verified it
// (release or canary) and the trust file it verified against.
struct Verified {
  Manifest manifest;
  ReleaseKeyRole role{};
  releasetrust::File trust;
};

struct VerifyResult {
  Manifest manifest;
  ReleaseKeyRole role{};
};

// Whether s matches ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$.
bool ReleaseVersion(std::string_view s);
// Whether s is "sha256:" and 64 lower-case hex digits.
bool ImageDigest(std::string_view s);

// The 64 signature bytes of a detached signature file: 64 raw bytes, hex,
// base64url or standard base64; none for anything else.
std::optional<Bytes> DecodeSig(std::string_view sig);

// Whether sig (any form of DecodeSig) verifies msg under a trust-file key
// of role whose pubkey is hex of 32 bytes.
bool SignedByRole(const releasetrust::File& trust, ReleaseKeyRole role, std::string_view msg,
                  std::string_view sig);

// Size, then the release signature (or, when accept_canary, the canary
// one), then the form, the wanted kind and for site-node manifests the
// top-level member check. trust may be null (no key is accepted).
Result<VerifyResult> Verify(std::string_view body, std::string_view release_sig,
                            std::string_view canary_sig, const releasetrust::File* trust,
                            std::string_view kind, bool accept_canary);

Status WellFormed(const Manifest& m);
// The "korvel-edge" image digest, or empty.
std::string Digest(const Manifest& m);
Status CheckFloor(const Manifest& m, int64_t floor);
// Whether m is an accepted rollback over the earlier attempts.
Result<bool> CheckMarks(const Manifest& m, const std::vector<Mark>& marks);

// The store folder of a kind ("edge", "site-node", "agent"); empty for others.
std::string_view StoreDir(std::string_view kind);

}  // namespace korvel::releasemanifest

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::releasemanifest::Manifest);
