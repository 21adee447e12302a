// The legal query file: the append-only records of accepted legal texts,
// from a device's clickwrap or from a founder at sign-up. One fixed statement
// per method; no state besides the executor, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/models_fed.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

struct InsertAcceptanceParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::string kid;
  std::string doc;
  std::string version;
  std::string sha256;
  Time accepted_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAcceptanceParams, (),
                      (org_id, device_id, kid, doc, version, sha256, accepted_at))

struct InsertSignupAcceptanceParams {
  std::string org_id;
  std::optional<std::string> person_id;
  std::string kid;
  std::string doc;
  std::string version;
  std::string sha256;
  Time accepted_at{};
};
BOOST_DESCRIBE_STRUCT(InsertSignupAcceptanceParams, (),
                      (org_id, person_id, kid, doc, version, sha256, accepted_at))

struct ListAcceptancesParams {
  std::string org_id;
  int64_t id = 0;  // the last id already read
  int32_t limit = 0;
  std::string column4;  // one device id, or empty for all
};
BOOST_DESCRIBE_STRUCT(ListAcceptancesParams, (), (org_id, id, limit, column4))

class LegalQueries : protected virtual QueryBase {
 public:
  // 1 for a new acceptance, 0 for a text the key already accepted.
  Result<int64_t> InsertAcceptance(const Context& ctx, const InsertAcceptanceParams& arg);
  // A text the key already accepted is refused (unique violation).
  Status InsertSignupAcceptance(const Context& ctx, const InsertSignupAcceptanceParams& arg);
  Result<std::vector<Acceptance>> ListAcceptances(const Context& ctx,
                                                  const ListAcceptancesParams& arg);

  // Every statement of this query file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
