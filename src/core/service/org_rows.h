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
#include "store/store.h"

namespace korvel::core {

// A listing statement whose one parameter is the org id.
template <class R, class A>
using OrgRowsQuery = Result<std::vector<R>> (*)(const Context&, store::DBTX&, const A&);

// Runs the query in the org's transaction.
template <class R, class A>
Result<std::vector<R>> ListOrgRows(Core& c, const Context& ctx, const OrgID& org,
                                   OrgRowsQuery<R, A> query) {
  std::vector<R> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(query(ctx, tx, A(org)));
    return Ok();
  }));
  return rows;
}

}  // namespace korvel::core
