// The API keys query file: an org's service keys (stored by the SHA-256 of the
// token only), their notices and hourly usage, the instance index from key id
// to org, the expiry and the suspension of keys whose creator left. Each
// statement is one typed function, written at build time from its text in
// store/db/apikeys_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/api_key_state.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/models_fed.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct BumpAPIKeyUsageParams {
  OrgID org_id;
  std::string key_id;
  Time hour{};  // the start of the whole hour
  std::string route;
  int32_t status = 0;
  IPAddr column6;  // the client
};
BOOST_DESCRIBE_STRUCT(BumpAPIKeyUsageParams, (), (org_id, key_id, hour, route, status, column6))

struct ExpireAPIKeysParams {
  OrgID org_id;
  Time column2{};  // now
};
BOOST_DESCRIBE_STRUCT(ExpireAPIKeysParams, (), (org_id, column2))

struct ExpireAPIKeysRow {
  std::string id;
  APIKeyState state{};  // expired or revoked
  bool operator==(const ExpireAPIKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExpireAPIKeysRow, (), (id, state))

struct GetAPIKeyRow {
  Bytes secret_sha256;
  OrgID org_id;
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  APIKeyState state{};
  std::string suspended_reason;
  bool survives_creator = false;
  std::string created_by;
  Time expires_at{};
  std::optional<Time> revoke_at;
  std::optional<Time> last_used_at;
  std::optional<IPAddr> last_used_ip;
  std::optional<std::string> successor_id;
  Time created_at{};
  Time updated_at{};
  bool operator==(const GetAPIKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetAPIKeyRow, (),
                      (secret_sha256, org_id, id, name, scopes, ip_allow, kind, state,
                       suspended_reason, survives_creator, created_by, expires_at, revoke_at,
                       last_used_at, last_used_ip, successor_id, created_at, updated_at))

struct APIKeyFlagParams {
  OrgID org_id;
  std::string key_id;
  std::string kind;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(APIKeyFlagParams, (), (org_id, key_id, kind, detail))

struct InsertAPIKeyParams {
  OrgID org_id;
  std::string id;
  std::string name;
  Bytes secret_sha256;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  std::string created_by;
  bool survives_creator = false;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAPIKeyParams, (),
                      (org_id, id, name, secret_sha256, scopes, ip_allow, kind, created_by,
                       survives_creator, expires_at))

struct ListAPIKeyFlagsParams {
  OrgID org_id;
  Time shown_until{};  // now: flags shown until a later time are listed
};
BOOST_DESCRIBE_STRUCT(ListAPIKeyFlagsParams, (), (org_id, shown_until))

// A key without its secret hash.
struct ListAPIKeysRow {
  OrgID org_id;
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  APIKeyState state{};
  std::string suspended_reason;
  bool survives_creator = false;
  std::string created_by;
  Time expires_at{};
  std::optional<Time> revoke_at;
  std::optional<Time> last_used_at;
  std::optional<IPAddr> last_used_ip;
  std::optional<std::string> successor_id;
  Time created_at{};
  Time updated_at{};
  bool operator==(const ListAPIKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListAPIKeysRow, (),
                      (org_id, id, name, scopes, ip_allow, kind, state, suspended_reason,
                       survives_creator, created_by, expires_at, revoke_at, last_used_at,
                       last_used_ip, successor_id, created_at, updated_at))

struct SuspendOrphanedKeysRow {
  std::string id;
  std::string name;
  std::string kind;
  std::string created_by;
  bool operator==(const SuspendOrphanedKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SuspendOrphanedKeysRow, (), (id, name, kind, created_by))

struct TouchAPIKeyParams {
  OrgID org_id;
  std::string id;
  Time column3{};  // the time of use
  IPAddr column4;  // the client
};
BOOST_DESCRIBE_STRUCT(TouchAPIKeyParams, (), (org_id, id, column3, column4))

struct TrimAPIKeyNoticesParams {
  OrgID org_id;
  Time column2{};  // now
};
BOOST_DESCRIBE_STRUCT(TrimAPIKeyNoticesParams, (), (org_id, column2))

// The org of a key, outside any org scope; kErrNoRows for an unknown key.
Result<std::string> APIKeyOrg(const Context& ctx, DBTX& db, const std::string& args);

// One counter and at most 50 distinct addresses per key, hour, route and
// status, however many requests arrive.
Status BumpAPIKeyUsage(const Context& ctx, DBTX& db, const BumpAPIKeyUsageParams& args);

Result<bool> CreatorHoldsAdmin(const Context& ctx, DBTX& db, const OrgAndUser& args);

// A key whose expiry is due expires even when its overlap end is due too.
Result<std::vector<ExpireAPIKeysRow>> ExpireAPIKeys(const Context& ctx, DBTX& db,
                                                    const ExpireAPIKeysParams& args);

Result<GetAPIKeyRow> GetAPIKey(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<bool> HasAPIKeyFlag(const Context& ctx, DBTX& db, const APIKeyFlagParams& args);

Status InsertAPIKey(const Context& ctx, DBTX& db, const InsertAPIKeyParams& args);

Result<std::vector<ApiKeyFlag>> ListAPIKeyFlags(const Context& ctx, DBTX& db,
                                                const ListAPIKeyFlagsParams& args);

Result<std::vector<ListAPIKeysRow>> ListAPIKeys(const Context& ctx, DBTX& db,
                                                const std::string& args);

Result<int64_t> SuspendAPIKey(const Context& ctx, DBTX& db, const OrgAndId& args);

// Any binding source counts: a creator who still holds Owner or Admin by a
// direct or an identity-provider binding keeps the key active.
Result<std::vector<SuspendOrphanedKeysRow>> SuspendOrphanedKeys(const Context& ctx, DBTX& db,
                                                                const std::string& args);

// Frequent use from one address rewrites the row at most once a minute.
Status TouchAPIKey(const Context& ctx, DBTX& db, const TouchAPIKeyParams& args);

Status TrimAPIKeyNotices(const Context& ctx, DBTX& db, const TrimAPIKeyNoticesParams& args);

// 1 when added, 0 when the same flag exists.
Result<int64_t> UpsertAPIKeyFlag(const Context& ctx, DBTX& db, const APIKeyFlagParams& args);

}  // namespace korvel::store::db
