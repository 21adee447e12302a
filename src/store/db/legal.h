// The legal query file: the append-only records of accepted legal texts, from a
// device's clickwrap or from a founder at sign-up. Each statement is one typed
// function, written at build time from its text in store/db/legal_sql.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_fed.h"

namespace korvel::store::db {

struct InsertAcceptanceParams {
  OrgID org_id;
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
  OrgID org_id;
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
  OrgID org_id;
  int64_t id = 0;  // the last id already read
  int32_t limit = 0;
  std::string column4;  // one device id, or empty for all
};
BOOST_DESCRIBE_STRUCT(ListAcceptancesParams, (), (org_id, id, limit, column4))

// 1 for a new acceptance, 0 for a text the key already accepted.
// A resend of an acceptance already held changes nothing.
Result<int64_t> InsertAcceptance(const Context& ctx, DBTX& db, const InsertAcceptanceParams& args);

// A text the key already accepted is refused (unique violation).
Status InsertSignupAcceptance(const Context& ctx, DBTX& db,
                              const InsertSignupAcceptanceParams& args);

Result<std::vector<Acceptance>> ListAcceptances(const Context& ctx, DBTX& db,
                                                const ListAcceptancesParams& args);

}  // namespace korvel::store::db
