/*
 * Verifies two signed documents, the rings and the ladder, and answers which ladder release a ring
 * has reached. Both take the same path: signature over a prefix plus the body, parse, fixed type
 * and spec, comparison with the mirrored version, then the dates. The mirrored version and the
 * current time come from the caller, and nothing is stored here. parseLadder checks a ladder's
 * entries in full, and the lookups at the end build on what it has established.
 */
#include "releasemanifest/rings.h"

#include <fmt/format.h>

#include <set>

#include "base/gotext.h"
#include "base/semver.h"
#include "releasemanifest/manifest.h"
#include "releasemanifest/sitenode.h"

namespace korvel::releasemanifest {

const Error ErrRingsSignature =
    NewError("rings.json: the signature matches no rings key in trust.json");
const Error ErrRingsInvalid = NewError("rings.json: type/spec/version/dates invalid");
const Error ErrRingsBelowMirror = NewError("rings.json: version is below the mirrored version");
const Error ErrRingsExpired = NewError("rings.json: expired (no device is canary)");
const Error ErrRingsTooLong = NewError("rings.json: lives longer than 90 days");
const Error ErrLadderSignature =
    NewError("ladder.json: the signature matches no rings key in trust.json");
const Error ErrLadderMalformed = NewError("ladder.json: malformed");
const Error ErrLadderBelowMirror = NewError("ladder.json: version is below the mirrored version");
const Error ErrLadderExpired = NewError("ladder.json: expired");
const Error ErrLadderTooLong = NewError("ladder.json: lives longer than 90 days");

namespace {

// Measured from issued_at to expires_at, not from now; a life of exactly 90 days passes.
constexpr auto kMaxLife = std::chrono::days(90);
// How far issued_at may lie ahead of now, which leaves room for a local clock that runs behind.
constexpr auto kAhead = std::chrono::hours(24);

// Rings and ladder are signed under the same key role, and the prefix is part of the signed
// message, so a signature over the bare body does not match. A missing trust file or an oversized
// body also gives false, which callers report as a signature error. The size test comes before the
// body is copied.
bool SignedWith(std::string_view prefix, std::string_view body, std::string_view sig,
                const releasetrust::File* trust) {
  if (!trust || body.size() > kMaxJsonBytes) return false;
  std::string msg(prefix);
  msg += body;
  return SignedByRole(*trust, ReleaseKeyRole::kRings, msg, sig);
}

// Demands the letter Z itself: a time ending in +00:00 is the same instant but is refused.
Result<Time> UtcZ(std::string_view s) {
  if (!s.ends_with("Z")) return Fail(fmt::format("{} is not UTC (Z)", Quote(s)));
  return ParseRFC3339(s);
}

// The errors carry no position; parseLadder adds the list name and index.
Status EntryCheck(std::string_view component, std::string_view version, std::string_view url) {
  if (component != "agent" && component != "dadaze")
    return Fail(fmt::format("component {} (agent | dadaze)", Quote(component)));
  if (!Version::ParseLadder(version))
    return Fail(
        fmt::format("version {} (MAJOR.MINOR.PATCH, dadaze with -korvel.N)", Quote(version)));
  if (!url.starts_with("https://") || url.size() <= 8 ||
      url.find_first_of(" \t\r\n") != std::string_view::npos)
    return Fail(fmt::format("manifest_url {} (https://)", Quote(url)));
  return Ok();
}

Error LadderBad(std::string_view d) { return Error::Wrap(ErrLadderMalformed, d); }

// Text that does not parse gives a default Time instead of an error. After VerifyRings or
// parseLadder has accepted a document its dates are known to parse, so the fallback does not
// arise.
Time ParseOrZero(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  return t ? *t : Time{};
}

}  // namespace

Time Rings::Expires() const { return ParseOrZero(expires_at); }
Time Ladder::Expires() const { return ParseOrZero(expires_at); }

// An unknown ring name and a date that does not parse both give none, which Reached treats as not
// reached.
std::optional<Time> LadderDates::At(std::string_view ring) const {
  const std::string* d = ring == "canary"  ? &canary
                         : ring == "early" ? &early
                         : ring == "main"  ? &main
                         : ring == "late"  ? &late
                                           : nullptr;
  if (!d) return std::nullopt;
  Result<Time> t = ParseRFC3339(*d);
  if (!t) return std::nullopt;
  return *t;
}

// Drops blank strings; the others keep their order and are not trimmed.
std::vector<std::string> NonEmpty(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const std::string& s : v)
    if (!IsBlank(s)) out.push_back(s);
  return out;
}

// Checks signature and header only. An expired document, or one older than the mirrored version,
// still passes here; VerifyRings adds those checks.
Result<Rings> SignedRings(std::string_view body, std::string_view sig,
                          const releasetrust::File* trust) {
  if (!SignedWith(kRingsPrefix, body, sig, trust)) return Fail(ErrRingsSignature);
  Rings r;
  if (Status st = json::Unmarshal(body, &r); !st)
    return Fail(Error::Wrap(ErrRingsInvalid, st.error().text()));
  if (r.type != "korvel-rings" || r.spec != 1 || r.version <= 0) return Fail(ErrRingsInvalid);
  return r;
}

Result<Rings> VerifyRings(std::string_view body, std::string_view sig,
                          const releasetrust::File* trust, int64_t mirrored, Time now) {
  Rings r = KORVEL_TRY(SignedRings(body, sig, trust));
  // The mirrored version itself is accepted again; only a lower one is refused.
  if (r.version < mirrored)
    return Fail(Error::Wrap(ErrRingsBelowMirror, fmt::format("{} < {}", r.version, mirrored)));
  // These dates may carry an offset, unlike the ladder's, which go through UtcZ.
  Result<Time> iss = ParseRFC3339(r.issued_at), exp = ParseRFC3339(r.expires_at);
  if (!iss || !exp || *exp <= *iss) return Fail(ErrRingsInvalid);
  if (*exp - *iss > kMaxLife) return Fail(ErrRingsTooLong);
  if (*iss > now + kAhead) return Fail(Error::Wrap(ErrRingsInvalid, "issued in the future"));
  // The moment of expiry already counts as expired.
  if (*exp <= now) return Fail(ErrRingsExpired);
  return r;
}

// Checks everything that needs neither key nor clock: an expired ladder parses without error.
// VerifyLadderAt must deal with signature, mirrored version and current time.
Result<Ladder> parseLadder(std::string_view body) {
  if (body.size() > kMaxJsonBytes)
    return Fail(LadderBad(fmt::format("over {} bytes", kMaxJsonBytes)));
  Ladder l;
  if (Status st = strictJSON(body, &l); !st) return Fail(LadderBad(st.error().text()));
  if (l.type != "korvel-ladder" || l.spec != 1 || l.version <= 0)
    return Fail(LadderBad("type/spec/version"));
  Result<Time> iss = UtcZ(l.issued_at), exp = UtcZ(l.expires_at);
  if (!iss || !exp || *exp <= *iss) return Fail(LadderBad("issued_at/expires_at"));
  // This refusal has its own sentinel and does not wrap ErrLadderMalformed.
  if (*exp - *iss > kMaxLife) return Fail(ErrLadderTooLong);
  if (l.releases.size() > kMaxLadderReleases)
    return Fail(
        LadderBad(fmt::format("{} releases (at most {})", l.releases.size(), kMaxLadderReleases)));
  std::set<std::pair<std::string, std::string>> seen;
  static constexpr std::string_view kRings[] = {"canary", "early", "main", "late"};
  for (size_t i = 0; i < l.releases.size(); ++i) {
    const LadderRelease& r = l.releases[i];
    if (Status st = EntryCheck(r.component, r.version, r.manifest_url); !st)
      return Fail(LadderBad(fmt::format("releases[{}]: {}", i, st.error().text())));
    // The key is component and version together, so two components may share a version number.
    if (!seen.emplace(r.component, r.version).second)
      return Fail(
          LadderBad(fmt::format("releases[{}]: {} {} listed twice", i, r.component, r.version)));
    // Starts empty for each release, so the dates are compared only within one release. They must
    // not go backwards from canary to late, but equal dates pass. At k = 0 it is unset, which
    // keeps kRings[k - 1] in range.
    std::optional<Time> prev;
    for (size_t k = 0; k < 4; ++k) {
      const std::string& d = k == 0   ? r.rings.canary
                             : k == 1 ? r.rings.early
                             : k == 2 ? r.rings.main
                                      : r.rings.late;
      Result<Time> t = UtcZ(d);
      if (!t)
        return Fail(
            LadderBad(fmt::format("releases[{}]: rings.{}: {}", i, kRings[k], t.error().text())));
      if (prev && *t < *prev)
        return Fail(LadderBad(
            fmt::format("releases[{}]: rings.{} is before rings.{}", i, kRings[k], kRings[k - 1])));
      prev = *t;
    }
  }
  std::set<std::string> betas;
  for (size_t j = 0; j < l.beta.size(); ++j) {
    const LadderBeta& b = l.beta[j];
    if (Status st = EntryCheck(b.component, b.version, b.manifest_url); !st)
      return Fail(LadderBad(fmt::format("beta[{}]: {}", j, st.error().text())));
    // One beta for each component is the limit, so the first match in BetaFor is the only one.
    if (!betas.insert(b.component).second)
      return Fail(LadderBad(fmt::format("beta[{}]: a second beta for {}", j, b.component)));
  }
  return l;
}

Result<Ladder> VerifyLadderAt(std::string_view body, std::string_view sig,
                              const releasetrust::File* trust, int64_t mirrored,
                              bool accept_mirrored_expired, Time now) {
  // The signature is settled before the body is parsed.
  if (!SignedWith(kLadderPrefix, body, sig, trust)) return Fail(ErrLadderSignature);
  Ladder l = KORVEL_TRY(parseLadder(body));
  if (l.version < mirrored)
    return Fail(Error::Wrap(ErrLadderBelowMirror, fmt::format("{} < {}", l.version, mirrored)));
  // The result can be used unchecked because parseLadder has already parsed this same date.
  if (*ParseRFC3339(l.issued_at) > now + kAhead) return Fail(LadderBad("issued in the future"));
  if (l.Expires() > now) return l;
  // With mirrored = 7 and the flag set, an expired version 7 is still accepted, while an expired
  // version 8 is refused. Lower versions were turned away above.
  if (accept_mirrored_expired && l.version == mirrored) return l;
  return Fail(ErrLadderExpired);
}

// Picks the highest version whose date for the ring is at or before t; neither list order nor the
// latest date decides. If 1.4.0 and 1.5.0 have both been reached, the answer is 1.5.0 wherever it
// is listed. None means the component has no release for this ring yet.
std::optional<LadderRelease> Ladder::Reached(std::string_view component, std::string_view ring,
                                             Time t) const {
  std::optional<LadderRelease> best;
  for (const LadderRelease& r : releases) {
    if (r.component != component) continue;
    std::optional<Time> at = r.rings.At(ring);
    if (!at || *at > t) continue;
    if (!best || VersionLess(best->version, r.version)) best = r;
  }
  return best;
}

std::optional<LadderBeta> Ladder::BetaFor(std::string_view component) const {
  for (const LadderBeta& b : beta)
    if (b.component == component) return b;
  return std::nullopt;
}

// A version that does not parse sorts below one that does, and two such versions count as equal,
// so the order stays consistent for odd input.
bool VersionLess(std::string_view a, std::string_view b) {
  auto x = Version::ParseLadder(a), y = Version::ParseLadder(b);
  if (!x) return y.has_value();
  if (!y) return false;
  return *x < *y;
}

}  // namespace korvel::releasemanifest
