/*
 * Looks up body hashes in an approval and derives the bytes a passkey signs, with no state between
 * calls.
 */
#include "auth/approval.h"

#include <algorithm>

#include "auth/refusal.h"

namespace korvel::auth {

bool OwnerApproval::Covers(std::string_view hash) const {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

Digest ApprovalChallenge(const OwnerApproval& a) {
  // Sorting a copy makes the digest independent of the order of the hashes: "b","a" and "a","b"
  // both join as "a,b". Duplicates stay in.
  std::vector<std::string> sorted = a.hashes;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) joined += ',';
    joined += sorted[i];
  }
  return LengthPrefixed("korvel/1/approval")
      .Add(a.org)
      .Add(a.id)
      .Add(a.kind)
      .Add(FormatRFC3339(a.not_after))
      .Add(joined)
      .Sum();
}

Result<Bytes> RequestChallenge(std::string_view nonce) {
  auto b = B64UrlDecode(nonce);
  if (!b || b->size() < 16)
    return Fail(Refuse("passkey_challenge", "the request nonce isn't 16+ bytes of base64url"));
  return *b;
}

}  // namespace korvel::auth
