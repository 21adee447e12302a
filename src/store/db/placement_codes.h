// Placement codes: the edge placement a join code was minted for (while it
// still holds the code), its hand-over to the device that enrolled with it,
// and the host's countersignature kept on the code row.
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// The placement's addresses and the device it names, if any.
struct EnrolPlacementRow {
  std::string id;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  std::optional<std::string> device_id;
  bool operator==(const EnrolPlacementRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnrolPlacementRow, (), (id, v6_addr, v4_addr, device_id))

struct EnrolPlacementParams {
  std::string org_id;
  std::string id;
  Bytes code_hash;
};
BOOST_DESCRIBE_STRUCT(EnrolPlacementParams, (), (org_id, id, code_hash))

// Only while the placement still holds this code: a re-minted or spent
// placement gives kErrNoRows.
inline constexpr One<EnrolPlacementRow, EnrolPlacementParams> GetEnrolPlacement{
    R"sql(-- name: GetEnrolPlacement :one
SELECT id, v6_addr, v4_addr, device_id
FROM edge_placements
WHERE org_id = $1 AND id = $2 AND code_hash = $3
)sql"};

struct RedeemPlacementParams {
  std::string org_id;
  std::string id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(RedeemPlacementParams, (), (org_id, id, device_id))

// The placement names its device and forgets its code; it is live again
// only once the new device reports in.
inline constexpr Exec<RedeemPlacementParams> RedeemPlacement{
    R"sql(-- name: RedeemPlacement :exec
UPDATE edge_placements
SET device_id = $3, live_since = NULL, code = NULL, code_hash = NULL, code_expires = NULL
WHERE org_id = $1 AND id = $2
)sql"};

struct SetJoinCodeHostSigParams {
  std::string org_id;
  Bytes hash;
  Bytes host_sig;
};
BOOST_DESCRIBE_STRUCT(SetJoinCodeHostSigParams, (), (org_id, hash, host_sig))

// Kept so that the certificate issuer can check the countersignature itself.
inline constexpr Exec<SetJoinCodeHostSigParams> SetJoinCodeHostSig{
    R"sql(-- name: SetJoinCodeHostSig :exec
UPDATE join_codes SET host_sig = $3
WHERE org_id = $1 AND hash = $2
)sql"};

}  // namespace korvel::store::db
