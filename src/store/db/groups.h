// The groups query file: an org's listed group tags. Each statement is one
// typed function, written at build time from its text in store/db/groups_sql.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_orgs.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Declares the calls that read, lock, create, change and delete an org's group rows, with the
// parameter structs of the writes. Rows are addressed by org and name throughout. A deletion locks
// the row with LockGroupRowForDelete before DeleteGroupRow, in one transaction.
struct InsertGroupRowParams {
  OrgID org_id;
  std::string name;
  std::string description;
  bool techs_may_apply = false;
  bool legacy = false;
  std::vector<std::string> seeded_from;
  std::string created_by;
};
// Same order as $1 to $7 in the insert, and the two should be kept in step: techs_may_apply and
// legacy are both bool, so a swap would not show as a type mismatch.
BOOST_DESCRIBE_STRUCT(InsertGroupRowParams, (),
                      (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by))

struct SetGroupDescriptionParams {
  OrgID org_id;
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(SetGroupDescriptionParams, (), (org_id, name, description))

struct SetGroupTechsParams {
  OrgID org_id;
  std::string name;
  bool techs_may_apply = false;
};
BOOST_DESCRIBE_STRUCT(SetGroupTechsParams, (), (org_id, name, techs_may_apply))

Result<int64_t> CountGroupRows(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<Group>> ListGroupRows(const Context& ctx, DBTX& db, const OrgID& args);

Result<Group> GetGroupRow(const Context& ctx, DBTX& db, const OrgAndName& args);

Result<Group> LockGroupRowForDelete(const Context& ctx, DBTX& db, const OrgAndName& args);

Status InsertGroupRow(const Context& ctx, DBTX& db, const InsertGroupRowParams& args);

// Returns the number of rows changed; 0 means the org has no group of that name, and none is
// created.
Result<int64_t> SetGroupDescription(const Context& ctx, DBTX& db,
                                    const SetGroupDescriptionParams& args);

Result<int64_t> SetGroupTechs(const Context& ctx, DBTX& db, const SetGroupTechsParams& args);

// A name that is not there gives 0, not an error.
Result<int64_t> DeleteGroupRow(const Context& ctx, DBTX& db, const OrgAndName& args);

}  // namespace korvel::store::db
