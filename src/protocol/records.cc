/*
 * Implements the bounds checks, lookups and text cleaning that go with the request records. The
 * checks return a Status with the first fault found, so the order of the tests decides which
 * message a caller sees. Nothing mutable is shared: each function works on its arguments or its
 * own record, and some limits are constants in the unnamed namespace. CheckAccepted relies on the
 * local name and version validators, while the text forms of FP and WedgeKind parse to an enum and
 * hand over to the enum forms.
 */
#include "protocol/records.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/release_component.h"
#include "base/semver.h"
#include "base/timefmt.h"
#include "protocol/answers.h"

namespace korvel::protocol {
namespace {

constexpr size_t kMaxCarried = 8192;
constexpr size_t kMaxClientField = 64;
constexpr size_t kMaxAccepted = 8;
constexpr int64_t kAcceptedPast = 31536000000;  // 365 days in ms
constexpr int64_t kAcceptedFuture = 300000;     // 5 minutes in ms

using ascii::IsDigit;
using ascii::IsLower;

// ^[a-z][a-z0-9-]{0,63}$
bool ValidDocName(std::string_view s) {
  // The empty test has to come before s[0] is read. The 64 counts the leading letter plus the 63
  // that the pattern lets follow it.
  if (s.empty() || s.size() > 64 || !IsLower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '-'; });
}

// ^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,5})$
bool ValidSemver(std::string_view s) {
  std::optional<Version> v = Version::Parse(s);
  // v is tested first because the optional is empty when the text doesn't parse. The widths 4, 4
  // and 6 are the pattern's digit limits: 9999.0.999999 passes, 10000.0.0 doesn't.
  return v && v->Separator() == '\0' && v->Canonical(0, 4) && v->Canonical(1, 4) &&
         v->Canonical(2, 6);
}

// ICU's decoding macros give a negative value for malformed UTF-8. Treating that as not a space
// stops the trim there, so the bad byte stays in the text for CleanHostname to refuse.
bool IsSpaceRune(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string Have::FP(DocKind kind) const {
  switch (kind) {
    case DocKind::kCert:
      return cert;
    case DocKind::kConfig:
      return config;
    case DocKind::kNames:
      return names;
    case DocKind::kNft:
      return nft;
    case DocKind::kTls:
      return tls;
    case DocKind::kSplashTls:
      return splash_tls;
    case DocKind::kPlacement:
      return placement;
    case DocKind::kNode:
      return node;
    case DocKind::kNat64:
      return nat64;
    // Have has no field for this kind, so it takes the empty return below.
    case DocKind::kTech:
      break;
  }
  return "";
}

std::string Have::FP(std::string_view kind) const {
  Result<DocKind> k = ParseEnum<DocKind>(kind);
  return k ? FP(*k) : "";
}

// An entry in applies wins over last_apply, and it is found by map key, not by the entry's own
// kind field.
std::optional<LastApply> Health::Applied(std::string_view kind) const {
  if (auto it = applies.find(std::string(kind)); it != applies.end()) return it->second;
  if (last_apply && last_apply->kind == kind) return last_apply;
  return std::nullopt;
}

// The lighthouse and flap counts are checked even when there is no wedge report; only the
// remaining tests need one.
Status Health::CheckWedge() const {
  if (lighthouses_answering < 0 || lighthouses_total < 0 ||
      lighthouses_answering > lighthouses_total || lighthouses_total > 64)
    return Fail(fmt::format("wedge: lighthouses {}/{} out of range", lighthouses_answering,
                            lighthouses_total));
  if (tunnel_flaps < 0 || tunnel_flaps > 4096)
    return Fail(fmt::format("wedge: tunnel_flaps {} out of range", tunnel_flaps));
  if (!wedge) return Ok();
  if (wedge->restarts_24h < 0 || wedge->restarts_24h > 48)
    return Fail(fmt::format("wedge: restarts_24h {} out of range", wedge->restarts_24h));
  const std::string& last = wedge->last;
  if (!last.empty() && last != "failed" && last != "cleared" && last != "no_effect")
    return Fail(fmt::format("wedge: last {} isn't an outcome", QuoteN(last, 20)));
  for (const std::string* t : {&wedge->last_at, &wedge->breaker_until}) {
    // An empty time means not given and passes. The size limit comes before the parse, so an
    // overlong text is refused by length and never quoted.
    if (t->empty()) continue;
    if (t->size() > 40) return Fail("wedge: a time over 40 bytes");
    if (!ParseRFC3339(*t)) return Fail(fmt::format("wedge: {} isn't RFC 3339", QuoteN(*t, 40)));
  }
  return Ok();
}

// A record passes CheckWedge after this, as every field that check reads is zero or absent.
void Health::DropWedge() {
  lighthouses_answering = 0;
  lighthouses_total = 0;
  tunnel_flaps = 0;
  wedge.reset();
}

bool WedgeKind(DeviceKind kind) {
  return kind == DeviceKind::kEndpoint || kind == DeviceKind::kMobile;
}

bool WedgeKind(std::string_view kind) {
  Result<DeviceKind> k = ParseEnum<DeviceKind>(kind);
  return k && WedgeKind(*k);
}

Status GatewayCounters::Check() const {
  if (denied.size() > 64 || flows.size() > 64 || egress.size() > 64)
    return Fail(fmt::format("gateway counters: more than {} keys", 64));
  if (err.size() > 200) return Fail("gateway counters: err over 200 bytes");
  return Ok();
}

Status ParseUpdateFailed(std::string_view detail, UpdateFailed* out) {
  *out = UpdateFailed{};
  if (detail.size() > 512) return Fail("update_failed: detail too long");
  // Decoding goes into a local so that a failed decode can't leave half-filled fields in *out.
  UpdateFailed u;
  if (!json::Unmarshal(detail, &u)) return Fail("update_failed: detail is not its JSON");
  // Only detail has its NULs dropped ("a\0b" becomes "ab"); a NUL in version is refused below as a
  // control character.
  std::erase(u.detail, '\0');
  *out = u;
  // The record keeps the text as sent: a failed check hands it back.
  if (!ParseEnum<ReleaseComponent>(u.kind))
    return Fail("update_failed: kind must be agent or dadaze");
  if (u.version.empty() || u.version.size() > 64)
    return Fail("update_failed: version must be 1-64 bytes");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // below 0x20, refusing non-ASCII text.
  if (std::any_of(u.version.begin(), u.version.end(),
                  [](char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7F; }))
    return Fail("update_failed: version has a control character");
  if (u.counter < 0) return Fail("update_failed: counter must be >= 0");
  return Ok();
}

// Works in byte offsets but decodes whole code points, so trimming never splits a character. NBSP
// + "name" + U+3000 is 9 bytes; begin moves to 2, end to 6, leaving "name".
std::string CleanHostname(std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  int32_t begin = 0, end = int32_t(name.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (!IsSpaceRune(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (!IsSpaceRune(c)) break;
    end = i;
  }
  std::string_view trimmed = name.substr(size_t(begin), size_t(end - begin));
  // The limit applies after trimming, so 255 letters with spaces around them still pass.
  if (trimmed.size() > 255) return "";
  const auto* q = reinterpret_cast<const uint8_t*>(trimmed.data());
  const int32_t n = int32_t(trimmed.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(q, i, n, c);
    if (c < 0) return "";  // not UTF-8
    // U+2028 and U+2029 are named because their Unicode categories are separators, not format
    // characters. Both, like U+0085, are white space, so at the ends they are trimmed and only
    // inside the name do they cause a refusal.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || u_charType(c) == U_FORMAT_CHAR || c == 0x2028 ||
        c == 0x2029 || c == 0xFFFD)
      return "";
  }
  return std::string(trimmed);
}

Status CheckCarried(std::string_view home_statement, std::string_view home_trust,
                    const std::optional<ClientVersion>& client) {
  if (home_statement.size() > kMaxCarried)
    return Fail(Errf(kCodePolicyDenied, "home_statement: over {} bytes", kMaxCarried));
  if (home_trust.size() > kMaxCarried)
    return Fail(Errf(kCodePolicyDenied, "home_trust: over {} bytes", kMaxCarried));
  if (client && (client->name.size() > kMaxClientField || client->version.size() > kMaxClientField))
    return Fail(
        Errf(kCodePolicyDenied, "client: a name or version over {} bytes", kMaxClientField));
  return Ok();
}

Status CheckAccepted(const std::vector<Acceptance>& accepted, int64_t ts_ms) {
  if (accepted.size() > kMaxAccepted)
    return Fail(fmt::format("accepted: at most {} entries", kMaxAccepted));
  for (size_t i = 0; i < accepted.size(); ++i) {
    const Acceptance& a = accepted[i];
    if (!ValidDocName(a.doc))
      return Fail(fmt::format("accepted[{}]: doc must match {}", i, "^[a-z][a-z0-9-]{0,63}$"));
    if (!ValidSemver(a.version))
      return Fail(fmt::format("accepted[{}]: version must be semver", i));
    if (!IsLowerHex(a.sha256, 64))
      return Fail(fmt::format("accepted[{}]: sha256 must be 64 lowercase hex", i));
    // 128-bit arithmetic keeps the window sums from overflowing for a ts_ms near the int64_t
    // limits. Both edges are inclusive: 300000 ms ahead passes, 300001 doesn't.
    const __int128 at = a.at, ts = ts_ms;
    if (at < ts - kAcceptedPast || at > ts + kAcceptedFuture)
      return Fail(fmt::format(
          "accepted[{}]: at must be within a year before the request and not after it", i));
    // Comparing with the earlier entries is cheap, at most 28 pairs for 8 entries. sha256 isn't
    // compared, so the same document and version with another hash is still a repeat.
    for (size_t j = 0; j < i; ++j)
      if (accepted[j].doc == a.doc && accepted[j].version == a.version)
        return Fail(fmt::format("accepted[{}]: {} {} twice", i, a.doc, a.version));
  }
  return Ok();
}

}  // namespace korvel::protocol
