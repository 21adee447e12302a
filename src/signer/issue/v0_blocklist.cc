#include "signer/issue/v0_blocklist.h"

#include "policy/egress/text.h"
#include "store/db/issuance.h"

namespace korvel::signer {

namespace db = store::db;

Result<bool> v0RawHostRefused(const Context& ctx, store::Tx& tx, const OrgID& org,
                              std::span<const uint8_t> host_pub) {
  // A key that is not a host key cannot have been listed; the decision
  // refuses its length itself.
  std::string entry = policy::egress::V0PubkeyFP(host_pub);
  if (entry.empty()) return false;
  int64_t n = KORVEL_TRY(
      db::SignerV0RawBlocked(ctx, tx, {.org_id = org, .form = "pubkey_fp", .entry = entry}));
  return n > 0;
}

}  // namespace korvel::signer
