/*
 * Takes a release manifest from raw bytes to a verdict. Verify limits the size, checks a detached
 * signature over the exact body bytes, parses the JSON and applies WellFormed's rules for the
 * manifest's kind. CheckFloor and CheckMarks then hold the parsed counter and edge digest against
 * a floor and a list of earlier attempts. Those two values belong to the caller, since nothing is
 * stored here. Refusals wrap the sentinels below, so a caller can tell them apart by identity as
 * well as by text.
 */
#include "releasemanifest/manifest.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/semver.h"
#include "crypto/key.h"
#include "releasemanifest/sitenode.h"

namespace korvel::releasemanifest {

const Error ErrNoAcceptedKey =
    NewError("releasemanifest: the manifest's signature matches no accepted key in trust.json");
const Error ErrMalformed = NewError("releasemanifest: manifest malformed");
const Error ErrKindMismatch = NewError("releasemanifest: manifest kind does not match");
const Error ErrBelowFloor =
    NewError("releasemanifest: manifest below the counter floor, or reuses a counter");
const Error ErrSuperseded =
    NewError("releasemanifest: digest was superseded and the manifest is not a rollback_of");
const Error ErrFetch = NewError("releasemanifest: fetch");
// This and ErrTooLarge must stay below ErrFetch: constants in one file are initialised from top to
// bottom, and both wrap an error that has to exist already. A check for ErrFetch matches them too.
const Error ErrNotFound = Error::Wrap(ErrFetch, "not found");
const Error ErrTooLarge = Error::Wrap(ErrFetch, "over its cap");

namespace {

Error Malformed(std::string_view d) { return Error::Wrap(ErrMalformed, d); }

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// An empty rollback_of means the manifest is no rollback and passes. Otherwise it must be a
// release version other than the manifest's own, compared as text.
Status RollbackRule(const Manifest& m) {
  if (m.rollback_of.empty()) return Ok();
  if (!ReleaseVersion(m.rollback_of))
    return Fail(Malformed(fmt::format("rollback_of {}", Quote(m.rollback_of))));
  if (m.rollback_of == m.version)
    return Fail(Malformed(
        fmt::format("rollback_of names the manifest's own version {}", Quote(m.version))));
  return Ok();
}

// Whether some key of role verifies sig over msg (keys in file order).
bool VerifiesUnder(const releasetrust::File& trust, ReleaseKeyRole role, std::string_view msg,
                   const std::optional<Bytes>& sig) {
  if (!sig) return false;
  for (const releasetrust::Key& k : trust.release_keys) {
    if (k.role != role) continue;
    std::optional<Bytes> raw = releasetrust::EntryKey(k);
    // An entry that yields no key is passed over, so it does not keep a later key of the same role
    // from matching.
    if (!raw) continue;
    std::optional<crypto::PublicKey> pub = crypto::PublicKey::Ed25519(*raw);
    if (pub && pub->VerifyEd25519(AsBytes(msg), *sig)) return true;
  }
  return false;
}

}  // namespace

bool ReleaseVersion(std::string_view s) { return Version::ParseRelease(s).has_value(); }

bool ImageDigest(std::string_view s) {
  // 71 is the 7 characters of "sha256:" plus 64 digits; upper-case hex is refused.
  return s.size() == 71 && s.starts_with("sha256:") && IsLowerHex(s.substr(7));
}

std::optional<Bytes> DecodeSig(std::string_view sig) {
  // Raw bytes are recognised by length before trimming, because a raw signature may start or end
  // with a byte that looks like white space.
  if (sig.size() == 64) return ToBytes(sig);
  std::string_view t = TrimSpace(sig);
  // 128 hex digits make 64 bytes. Text of this length that is not hex falls through to base64,
  // where it decodes to more than 64 bytes and is refused.
  if (t.size() == 128)
    if (std::optional<Bytes> b = HexDecode(t)) return b;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // 64 bytes take 86 base64 characters plus two '=', and the padding is already gone here. The two
  // alphabets differ only in two characters, so text that uses neither pair decodes the same way
  // in both.
  if (std::optional<Bytes> b = B64UrlDecode(t); b && b->size() == 64) return b;
  if (std::optional<Bytes> b = StdB64RawDecode(t); b && b->size() == 64) return b;
  return std::nullopt;
}

bool SignedByRole(const releasetrust::File& trust, ReleaseKeyRole role, std::string_view msg,
                  std::string_view sig) {
  return VerifiesUnder(trust, role, msg, DecodeSig(sig));
}

Result<VerifyResult> Verify(std::string_view body, std::string_view release_sig,
                            std::string_view canary_sig, const releasetrust::File* trust,
                            std::string_view kind, bool accept_canary) {
  if (!trust) return Fail(ErrNoAcceptedKey);
  if (body.size() > kMaxJsonBytes)
    return Fail(Malformed(fmt::format("{} bytes (at most {})", body.size(), kMaxJsonBytes)));
  ReleaseKeyRole role{};
  // The canary signature is looked at only when the release one fails and the caller allows it.
  // The role returned is that of the key that matched.
  if (SignedByRole(*trust, ReleaseKeyRole::kRelease, body, release_sig))
    role = ReleaseKeyRole::kRelease;
  else if (accept_canary && SignedByRole(*trust, ReleaseKeyRole::kCanary, body, canary_sig))
    role = ReleaseKeyRole::kCanary;
  else
    return Fail(ErrNoAcceptedKey);
  Manifest m;
  // Parsing comes after the signature check, so unsigned input never reaches the JSON reader.
  if (Status st = json::Unmarshal(body, &m); !st)
    return Fail(Malformed("parse: " + st.error().text()));
  // Form is checked before kind: a malformed manifest of the wrong kind reports ErrMalformed, not
  // ErrKindMismatch.
  KORVEL_TRY(WellFormed(m));
  if (m.kind != kind)
    return Fail(Error::Wrap(
        ErrKindMismatch, fmt::format("manifest kind {}, wanted {}", Quote(m.kind), Quote(kind))));
  if (m.kind == kKindSiteNode) KORVEL_TRY(siteNodeTopLevel(body, m));
  return VerifyResult{.manifest = std::move(m), .role = role};
}

Status WellFormed(const Manifest& m) {
  if (m.version.empty() || m.counter < 1 || TrimSpace(m.kind).empty())
    return Fail(Malformed("version, kind and counter >= 1 are required"));
  if (m.kind == kKindEdge) {
    if (!ReleaseVersion(m.version))
      return Fail(Malformed(fmt::format("version {}", Quote(m.version))));
    if (!m.files.empty()) return Fail(Malformed("an edge manifest carries no files"));
    auto it = m.images.find(std::string(kKindEdge));
    // One entry in total, and that entry under the edge key, rules out extra images. The end test
    // must precede the use of it->second.
    if (m.images.size() != 1 || it == m.images.end() || !ImageDigest(it->second))
      return Fail(Malformed(fmt::format(
          "an edge manifest lists exactly images[{}] = sha256:<64 hex>", Quote(kKindEdge))));
    return RollbackRule(m);
  }
  if (m.kind == kKindSiteNode) {
    if (!ReleaseVersion(m.version))
      return Fail(Malformed(fmt::format("version {}", Quote(m.version))));
    KORVEL_TRY(SiteNodeOf(m));
    return RollbackRule(m);
  }
  // Kinds other than edge and site-node end here: they need at least one file, and their version
  // may be any non-empty text.
  if (m.files.empty()) return Fail(Malformed("no files"));
  return Ok();
}

std::string Digest(const Manifest& m) {
  auto it = m.images.find(std::string(kKindEdge));
  return it == m.images.end() ? std::string() : it->second;
}

Status CheckFloor(const Manifest& m, int64_t floor) {
  // A counter equal to the floor passes.
  if (m.counter < floor)
    return Fail(Error::Wrap(ErrBelowFloor, fmt::format("counter {} < floor {}", m.counter, floor)));
  return Ok();
}

// Marks may come in any order, and their Outcome is not read, so a failed attempt counts like a
// finished one. With no marks the result is false.
Result<bool> CheckMarks(const Manifest& m, const std::vector<Mark>& marks) {
  const std::string d = Digest(m);
  int64_t top = 0;
  for (const Mark& k : marks) {
    // A counter may come back only with the same version and digest, which makes it a repeat of
    // that attempt.
    if (k.Counter == m.counter && (k.Version != m.version || k.Digest != d))
      return Fail(
          Error::Wrap(ErrBelowFloor, fmt::format("counter {} is already recorded for {} ({})",
                                                 m.counter, k.Version, k.Digest)));
    top = std::max(top, k.Counter);
  }
  if (m.counter < top)
    return Fail(Error::Wrap(
        ErrBelowFloor, fmt::format("counter {} is below the last attempt's {}", m.counter, top)));
  // Looks for an earlier attempt a with this digest and a later attempt b with another one. With
  // marks 5 (x) and 6 (y), a manifest 7 carrying x finds a = 5 and b = 6: true if rollback_of is
  // set, else ErrSuperseded. Repeating that rollback once 7 is recorded still finds the pair and
  // gives true again.
  for (const Mark& a : marks) {
    if (a.Digest != d || a.Counter >= m.counter) continue;
    for (const Mark& b : marks) {
      if (b.Counter <= a.Counter || b.Digest == a.Digest) continue;
      if (!m.rollback_of.empty()) return true;
      return Fail(
          Error::Wrap(ErrSuperseded, fmt::format("{} was superseded at counter {}", d, b.Counter)));
    }
  }
  return false;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StoreDir(std::string_view kind) {
  if (kind == kKindEdge) return "edge";
  if (kind == kKindSiteNode) return "site-node";
  if (kind == kKindAgent) return "agent";
  return {};
}

}  // namespace korvel::releasemanifest
