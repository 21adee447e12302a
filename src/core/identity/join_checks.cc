/*
 * Compares what a joining person presents with the redeemed invite and returns a refusal worded
 * for that person on a mismatch. Sign-in names pass through one trim and lower-case step, both
 * when normalised for keeping and when read from claims, so that the two can be compared byte for
 * byte.
 */
#include "core/identity/join_checks.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "auth/oidc.h"
#include "base/gotext.h"
#include "core/service/errors.h"
#include "protocol/invite.h"
#include "protocol/join.h"
#include "store/db/access.h"

namespace korvel::core {
namespace {

// Trimmed and lower-cased as Unicode text: a work sign-in name may hold any
// letters.
std::string trimLower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the server's language settings; under Turkish
  // rules "I" would not become "i".
  icu::UnicodeString::fromUTF8(trimSpace(s)).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The view points into the optional's own string, so it must not outlive the argument.
std::string_view orEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    auto [r, n] = detail::DecodeRune(s, begin);
    if (!u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    begin += n;
  }
  while (end > begin) {
    // Back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = detail::DecodeRune(s, start);
    // A code point that stops short of the end means stray bytes follow it, and trimming stops to
    // keep them. For a no-break space, C2 A0, start steps back to C2, n is 2 and both bytes go.
    if (start + n != end || !u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

Result<std::string> NormalizeUPN(std::string_view upn) {
  std::string n = trimLower(upn);
  if (n.empty()) return n;
  size_t at = n.find('@');
  // Refuses "@b", "a@" and "a@b@c". The limit of 254 counts UTF-8 bytes after lower-casing, not
  // letters.
  bool bad = at == std::string::npos || at == 0 || at == n.size() - 1 ||
             n.find('@', at + 1) != std::string::npos || n.size() > 254 ||
             std::ranges::any_of(n, [](char ch) {
               // Where char is signed, a byte such as 0xC3 would be negative and pass for a
               // control character, refusing non-ASCII names.
               auto b = static_cast<uint8_t>(ch);
               return b <= 0x20 || b == 0x7F;
             });
  if (bad)
    return std::unexpected(
        Refusef("a work sign-in name is name@domain, as the person signs in to your organization "
                "(their UPN)"));
  return n;
}

Status checkShown(const protocol::JoinShown& shown, const store::db::RedeemInviteRow& invite) {
  if (!TextIs(shown.role, invite.role) || shown.name != orEmpty(invite.display_name) ||
      shown.approve != invite.approve_device)
    return std::unexpected(Refusef(
        "this link isn't the invite's own (what it shows doesn't match the invite): paste the "
        "link exactly as it was given, or ask for a new one"));
  return Ok();
}

Status checkSSOLock(std::string_view upn, const auth::OIDCClaims* claims) {
  if (!claims)
    return std::unexpected(
        Refusef("this invite is for a work account: join with your organization's sign-in"));
  // Only the claim is normalised here, so upn must already be in NormalizeUPN's form.
  if (trimLower(claims->PreferredUsername) != upn)
    return std::unexpected(
        Refusef("this invite is for another work account: sign in as the account it was made "
                "for, or ask for a new invite"));
  std::string tenant = protocol::EntraTenant(claims->Issuer);
  // An issuer that yields no tenant skips this check; one that does also refuses claims with an
  // empty TenantID.
  if (!tenant.empty() && claims->TenantID != tenant)
    return std::unexpected(Refusef("the sign-in's tenant isn't the one this org trusts"));
  return Ok();
}

}  // namespace korvel::core
