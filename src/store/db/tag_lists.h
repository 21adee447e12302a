// The tag list's reads for the policy model: the key-share lock of the listed
// check, and the two lists of the tag world that are read narrower than the
// general queries (live join codes, the tags of current certificates). Each
// statement is one typed function, written at build time from its text in
// tag_lists_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_orgs.h"
#include "store/db/zones.h"  // LockNamesParams

namespace korvel::store::db {

// The org's rows of these names, locked in byte order with a key-share lock
// until the transaction ends: a delete of one of them (FOR UPDATE) waits.
Result<std::vector<std::string>> KeyShareGroupRows(const Context& ctx, DBTX& db,
                                                   const LockNamesParams& args);

struct ListLiveJoinCodesParams {
  OrgID org_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(ListLiveJoinCodesParams, (), (org_id, now))

// Codes not revoked, used less than their cap and expiring after now;
// oldest first.
Result<std::vector<JoinCode>> ListLiveJoinCodes(const Context& ctx, DBTX& db,
                                                const ListLiveJoinCodesParams& args);

struct CertTagsRow {
  std::string device_id;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(CertTagsRow, (), (device_id, groups))

// The tags of every staged or live certificate of a device, by expiry (the
// last one of a device is its current certificate).
Result<std::vector<CertTagsRow>> ListCurrentCertTags(const Context& ctx, DBTX& db,
                                                     const std::string& args);

}  // namespace korvel::store::db
