// rings.json (the canary ring) and ladder.json (the ring dates of each
// agent and engine release), both signed by a "rings" key of the trust file
// over their own domain prefix; the ladder's lookups and the ordering of
// release versions. Pure functions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "releasetrust/trust.h"

namespace korvel::releasemanifest {

extern const Error ErrRingsSignature;
extern const Error ErrRingsInvalid;
extern const Error ErrRingsBelowMirror;
extern const Error ErrRingsExpired;
extern const Error ErrRingsTooLong;
extern const Error ErrLadderSignature;
extern const Error ErrLadderMalformed;
extern const Error ErrLadderBelowMirror;
extern const Error ErrLadderExpired;
extern const Error ErrLadderTooLong;

inline constexpr std::string_view kRingsPrefix = "korvel/1/rings\n";
inline constexpr std::string_view kLadderPrefix = "korvel/1/ladder\n";
inline constexpr size_t kMaxLadderReleases = 64;

struct CanaryRing {
  std::vector<std::string> orgs;
  std::vector<std::string> devices;
};
BOOST_DESCRIBE_STRUCT(CanaryRing, (), (orgs, devices))

struct Rings {
  std::string type;
  int64_t spec = 0;
  int64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  CanaryRing canary;
  Time Expires() const;  // the zero time when expires_at does not parse
};
BOOST_DESCRIBE_STRUCT(Rings, (), (type, spec, version, issued_at, expires_at, canary))

struct LadderDates {
  std::string canary, early, main, late;
  // The ring's date; none for another name or a date that does not parse.
  std::optional<Time> At(std::string_view ring) const;
};
BOOST_DESCRIBE_STRUCT(LadderDates, (), (canary, early, main, late))

struct LadderRelease {
  std::string component;
  std::string version;
  std::string manifest_url;
  bool security = false;
  LadderDates rings;
};
BOOST_DESCRIBE_STRUCT(LadderRelease, (), (component, version, manifest_url, security, rings))

struct LadderBeta {
  std::string component;
  std::string version;
  std::string manifest_url;
};
BOOST_DESCRIBE_STRUCT(LadderBeta, (), (component, version, manifest_url))

struct Ladder {
  std::string type;
  int64_t spec = 0;
  int64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  std::vector<LadderRelease> releases;
  std::vector<LadderBeta> beta;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"beta"};

  Time Expires() const;
  // The highest release of component whose ring date is not after t.
  std::optional<LadderRelease> Reached(std::string_view component, std::string_view ring,
                                       Time t) const;
  std::optional<LadderBeta> BetaFor(std::string_view component) const;
};
BOOST_DESCRIBE_STRUCT(Ladder, (), (type, spec, version, issued_at, expires_at, releases, beta))

// What FetchRings brings; an empty pair carries its reason in *Err (none
// for a store that has no ladder).
struct RingsFetched {
  std::string Body, Sig;
  releasetrust::File Trust;
  std::string Ladder, LadderSig;
  std::optional<Error> RingsErr;
  std::optional<Error> LadderErr;
};

Result<Rings> VerifyRings(std::string_view body, std::string_view sig,
                          const releasetrust::File* trust, int64_t mirrored, Time now);
// Signature and form only: no floor and no time checks.
Result<Rings> SignedRings(std::string_view body, std::string_view sig,
                          const releasetrust::File* trust);
std::vector<std::string> NonEmpty(const std::vector<std::string>& v);

Result<Ladder> VerifyLadderAt(std::string_view body, std::string_view sig,
                              const releasetrust::File* trust, int64_t mirrored,
                              bool accept_mirrored_expired, Time now);
// Every format check of a ladder, no signature check.
Result<Ladder> parseLadder(std::string_view body);

// Whether a sorts before b; a version off the ladder pattern sorts first.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace korvel::releasemanifest

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::releasemanifest::Rings);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::releasemanifest::Ladder);
KORVEL_JSON_EXTERN(Marshal, korvel::releasemanifest::Ladder);
