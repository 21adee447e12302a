// The document generations' statements beyond the shared query set: the whole
// row of one device and kind (with the own-CA set and apply mode the last
// issued content carried) and the write of those two columns after a generation
// step. Each statement is one typed function, written at build time from its
// text in docs_gens_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/orgs.h"  // GetDocGenParams

namespace korvel::store::db {

struct DocGenFullRow {
  int64_t gen = 0;
  std::string fp;
  std::vector<std::string> own_cas;
  std::string apply;
  bool operator==(const DocGenFullRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DocGenFullRow, (), (gen, fp, own_cas, apply))

struct SetDocGenIssuedParams {
  OrgID org_id;
  std::string device_id;
  std::string kind;
  std::vector<std::string> own_cas;
  std::string apply;
};
BOOST_DESCRIBE_STRUCT(SetDocGenIssuedParams, (), (org_id, device_id, kind, own_cas, apply))

Result<DocGenFullRow> GetDocGenFull(const Context& ctx, DBTX& db, const GetDocGenParams& args);

// The own-CA set and apply mode issued with the row's current generation.
Result<int64_t> SetDocGenIssued(const Context& ctx, DBTX& db, const SetDocGenIssuedParams& args);

}  // namespace korvel::store::db
