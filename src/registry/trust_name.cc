#include "registry/trust_name.h"

#include "registry/rules.h"

namespace korvel::registry {

TrustNameView TrustName(const protocol::TrustDoc& doc) {
  TrustNameView v;
  if (!doc.display_name.empty()) {
    // No confirmed handle: the product's own name is never let through.
    if (DisplayNameOK(doc.display_name, "")) {
      v.display_name = doc.display_name;
      v.named_by_owner = true;
    } else {
      v.warnings.emplace_back(kWarnDisplayNameRefused);
    }
  }
  if (!doc.handle.empty()) v.warnings.emplace_back(kWarnHandleUnconfirmed);
  return v;
}

}  // namespace korvel::registry
