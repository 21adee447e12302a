#include "signer/issue/v0_blocklist.h"

#include "base/sha256.h"
#include "dadaze/cert/cert.h"
#include "store/db/signer_issue.h"

namespace korvel::signer {

namespace db = store::db;

std::string V0HostKeyEntry(std::span<const uint8_t> host_pub) {
  auto pem = dadaze::cert::MarshalHostPublicKeyPEM(host_pub);
  if (!pem) return "";
  std::string_view text = *pem;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return Sha256Hex(text).substr(0, 32);
}

Result<bool> v0RawHostRefused(const Context& ctx, store::Tx& tx, std::string_view org,
                              std::span<const uint8_t> host_pub) {
  // A key that is not a host key cannot have been listed; the decision
  // refuses its length itself.
  std::string entry = V0HostKeyEntry(host_pub);
  if (entry.empty()) return false;
  int64_t n = KORVEL_TRY(db::Do(ctx, tx, db::SignerV0RawBlocked,
                                {.org_id = std::string(org), .form = "pubkey_fp", .entry = entry}));
  return n > 0;
}

}  // namespace korvel::signer
