// The document generations' statements beyond the shared query set: the
// whole row of one device and kind (with the own-CA set and apply mode the
// last issued content carried) and the write of those two columns after a
// generation step. Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "store/db/orgs.h"  // GetDocGenParams
#include "store/db/statement.h"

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
  std::string org_id;
  std::string device_id;
  std::string kind;
  std::vector<std::string> own_cas;
  std::string apply;
};
BOOST_DESCRIBE_STRUCT(SetDocGenIssuedParams, (), (org_id, device_id, kind, own_cas, apply))

inline constexpr One<DocGenFullRow, GetDocGenParams> GetDocGenFull{
    R"sql(-- name: GetDocGenFull :one
SELECT gen, fp, own_cas, apply
FROM doc_gens
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

// The own-CA set and apply mode issued with the row's current generation.
inline constexpr ExecRows<SetDocGenIssuedParams> SetDocGenIssued{
    R"sql(-- name: SetDocGenIssued :execrows
UPDATE doc_gens SET own_cas = $4, apply = $5, updated_at = now()
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

}  // namespace korvel::store::db
