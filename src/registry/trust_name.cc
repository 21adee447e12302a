/*
 * Decides which names from a trust document may be shown. Confirmation of the handle is settled
 * first, because the display-name rule depends on it. A refused name leaves its field empty and
 * adds a warning, the display name's before the handle's.
 */
#include "registry/trust_name.h"

#include "protocol/keys.h"
#include "protocol/zone_domain.h"
#include "registry/rules.h"

namespace korvel::registry {

bool handleConfirmed(const OrgState* org, const protocol::TrustDoc& doc) {
  if (org == nullptr || !org->broken.empty() || org->id != doc.org) return false;
  if (org->handle != doc.handle) return false;
  Result<protocol::PublicKey> owner = org->OwnerKey();
  Result<protocol::PublicKey> anchor = doc.anchor.PublicKey();
  if (!owner || !anchor) return false;
  return owner->Alg == anchor->Alg && owner->Raw == anchor->Raw;
}

TrustNameView TrustName(const OrgState* org, const protocol::TrustDoc& doc) {
  TrustNameView v;
  const bool confirmed =
      !doc.handle.empty() && ValidHandle(doc.handle) && handleConfirmed(org, doc);
  if (!doc.display_name.empty()) {
    // Without a confirmed handle the product's own name is never let through.
    if (DisplayNameOK(doc.display_name, confirmed ? doc.handle : "")) {
      v.display_name = doc.display_name;
      v.named_by_owner = true;
    } else {
      v.warnings.emplace_back(kWarnDisplayNameRefused);
    }
  }
  if (!doc.handle.empty()) {
    if (confirmed) {
      v.handle = doc.handle;
      v.fqdn = doc.handle + "." + std::string(protocol::kOrgZoneDomain);
      v.verified = true;
      // A name equal to the registry's is not the org's own wording, so the mark set above is
      // taken back. Reading org is possible here because confirmation already required it to be
      // non-null.
      if (!v.display_name.empty() && v.display_name == org->display_name) v.named_by_owner = false;
    } else {
      v.warnings.emplace_back(kWarnHandleUnconfirmed);
    }
  }
  return v;
}

TrustNameView TrustName(const protocol::TrustDoc& doc) { return TrustName(nullptr, doc); }

}  // namespace korvel::registry
