// The core's settings write path: the org row lock that serialises one org's
// settings changes and the removal of one stored setting. Each statement is one
// typed function, written at build time from its text in settings_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct DeleteOrgSettingParams {
  OrgID org_id;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(DeleteOrgSettingParams, (), (org_id, key))

// Holds the org's row until the transaction ends; no row: the no-rows error.
Result<std::string> LockOrgSettings(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteOrgSetting(const Context& ctx, DBTX& db, const DeleteOrgSettingParams& args);

}  // namespace korvel::store::db
