/*
 * Looks up the status of the org that the transaction belongs to, telling a missing row (an empty
 * optional) apart from a failed read (an error).
 */
#include "core/org/lifecycle.h"

#include <utility>

#include "store/db/models_orgs.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Result<std::optional<OrgStatus>> OrgLifecycle(const Context& ctx, store::Tx& tx) {
  Result<store::db::Org> org = store::db::GetOrg(ctx, tx, tx.Org());
  if (!org) {
    if (Is(org.error(), store::kErrNoRows)) return std::optional<OrgStatus>();
    return Fail(org.error());
  }
  return std::optional<OrgStatus>(org->status);
}

}  // namespace korvel::core
