// The groups query file: an org's listed group tags. Each method runs one
// fixed statement on the executor; no state besides it, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/db/models_orgs.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

struct GetGroupRowParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(GetGroupRowParams, (), (org_id, name))

struct LockGroupRowForDeleteParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(LockGroupRowForDeleteParams, (), (org_id, name))

struct InsertGroupRowParams {
  std::string org_id;
  std::string name;
  std::string description;
  bool techs_may_apply = false;
  bool legacy = false;
  std::vector<std::string> seeded_from;
  std::string created_by;
};
BOOST_DESCRIBE_STRUCT(InsertGroupRowParams, (),
                      (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by))

struct SetGroupDescriptionParams {
  std::string org_id;
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(SetGroupDescriptionParams, (), (org_id, name, description))

struct SetGroupTechsParams {
  std::string org_id;
  std::string name;
  bool techs_may_apply = false;
};
BOOST_DESCRIBE_STRUCT(SetGroupTechsParams, (), (org_id, name, techs_may_apply))

struct DeleteGroupRowParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeleteGroupRowParams, (), (org_id, name))

class GroupsQueries : protected virtual QueryBase {
 public:
  Result<int64_t> CountGroupRows(const Context& ctx, const std::string& org_id);
  Result<std::vector<Group>> ListGroupRows(const Context& ctx, const std::string& org_id);
  Result<Group> GetGroupRow(const Context& ctx, const GetGroupRowParams& arg);
  Result<Group> LockGroupRowForDelete(const Context& ctx, const LockGroupRowForDeleteParams& arg);
  Status InsertGroupRow(const Context& ctx, const InsertGroupRowParams& arg);
  Result<int64_t> SetGroupDescription(const Context& ctx, const SetGroupDescriptionParams& arg);
  Result<int64_t> SetGroupTechs(const Context& ctx, const SetGroupTechsParams& arg);
  Result<int64_t> DeleteGroupRow(const Context& ctx, const DeleteGroupRowParams& arg);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
