// One listing of an org's rows: a single query run in one org transaction,
// its rows returned as the query reads them. The admin listings that only
// show a table go through this.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"
#include "store/db/statement.h"
#include "store/store.h"

namespace korvel::core {

// Runs Q (whose one parameter is the org id) in the org's transaction.
template <class Q>
Result<std::vector<typename Q::RowType>> ListOrgRows(Core& c, const Context& ctx, const OrgID& org,
                                                     const Q& query) {
  std::vector<typename Q::RowType> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(store::db::Do(ctx, tx, query, typename Q::ArgsType(org.Text())));
    return Ok();
  }));
  return rows;
}

}  // namespace korvel::core
