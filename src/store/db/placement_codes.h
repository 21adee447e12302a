// Placement codes: the edge placement a join code was minted for (while it
// still holds the code), its hand-over to the device that enrolled with it, and
// the host's countersignature kept on the code row. Each statement is one typed
// function, written at build time from its text in placement_codes_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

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
  EmptyIfNone<OrgID> org_id;
  std::string id;
  Bytes code_hash;
};
BOOST_DESCRIBE_STRUCT(EnrolPlacementParams, (), (org_id, id, code_hash))

// Only while the placement still holds this code: a re-minted or spent
// placement gives kErrNoRows.
Result<EnrolPlacementRow> GetEnrolPlacement(const Context& ctx, DBTX& db,
                                            const EnrolPlacementParams& args);

struct RedeemPlacementParams {
  OrgID org_id;
  std::string id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(RedeemPlacementParams, (), (org_id, id, device_id))

// The placement names its device and forgets its code; it is live again
// only once the new device reports in.
Status RedeemPlacement(const Context& ctx, DBTX& db, const RedeemPlacementParams& args);

struct SetJoinCodeHostSigParams {
  OrgID org_id;
  Bytes hash;
  Bytes host_sig;
};
BOOST_DESCRIBE_STRUCT(SetJoinCodeHostSigParams, (), (org_id, hash, host_sig))

// Kept so that the certificate issuer can check the countersignature itself.
Status SetJoinCodeHostSig(const Context& ctx, DBTX& db, const SetJoinCodeHostSigParams& args);

}  // namespace korvel::store::db
