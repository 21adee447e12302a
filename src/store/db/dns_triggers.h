// The signer's reads for DNS-delegation triggers: the org ids that stored org
// statements give a handle, and the org's deletion record with the time it was
// requested. Each statement is one typed function, written at build time from
// its text in dns_triggers_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/org_retire_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"

namespace korvel::store::db {

// The distinct org ids of the stored org statements whose payload handle is
// $1, in the instance scope; none gives an empty list.
Result<std::vector<std::string>> SignerHandleOrgIDs(const Context& ctx, DBTX& db,
                                                    const std::string& args);

struct SignerOrgRetireRequestedRow {
  OrgRetireState state{};
  Time requested_at{};
  bool operator==(const SignerOrgRetireRequestedRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerOrgRetireRequestedRow, (), (state, requested_at))

// The org's deletion record: its state and when the deletion was requested
// (the signer's clock); no row when the org was never being deleted. Run in
// the org's scope.
Result<SignerOrgRetireRequestedRow> SignerOrgRetireRequested(const Context& ctx, DBTX& db,
                                                             const std::string& args);

}  // namespace korvel::store::db
