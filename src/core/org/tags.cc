/*
 * Filters an org's tag names and, in the caller's transaction, seeds its tag rows, holds them to
 * the cap and then rewrites the setting derived from them.
 */
#include "core/org/tags.h"

#include "base/json.h"
#include "core/service/errors.h"
#include "store/db/org_lifecycle.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// Keeps the input's order and any duplicates.
std::vector<std::string> TagsOf(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& t : tags)
    if (!t.starts_with("korvel:")) out.push_back(t);
  return out;
}

Status ListTagsInUse(const Context& ctx, store::Tx& tx) {
  KORVEL_TRY(db::SeedOrgGroups(ctx, tx, tx.OrgID));
  // Counted after the seeding, so rows it just added weigh too: 500 pass, 501 are refused before
  // the setting is written.
  auto n = KORVEL_TRY(db::CountOrgGroups(ctx, tx, tx.OrgID));
  if (n > kTagCap)
    return Fail(Refusef("the import would list {} tags, over the org's cap of {}", n, kTagCap));
  return syncTechMintable(ctx, tx);
}

Result<std::vector<std::string>> TechMintable(const Context& ctx, store::Tx& tx) {
  return db::ListTechMintableGroups(ctx, tx, tx.OrgID);
}

Status syncTechMintable(const Context& ctx, store::Tx& tx) {
  auto names = KORVEL_TRY(TechMintable(ctx, tx));
  return db::SetOrgSetting(
      ctx, tx, {.org_id = tx.Org(), .key = "tech_mintable", .value = {json::Marshal(names)}});
}

}  // namespace korvel::core
