// The signer's reads for device certificate issuance that the shared signer
// query file does not hold: the public addresses of the org's placed edge
// hosts, the identity key behind a placement's bound host, and
// the predecessor system's raw host-key blocklist. Run under the signer role
// in the org's scope. Each statement is one constant descriptor, run with
// Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct SignerPlacedHostAddrsRow {
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  bool operator==(const SignerPlacedHostAddrsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerPlacedHostAddrsRow, (), (public_v4, public_v6))

struct SignerIdentityKeyRow {
  std::string alg;
  Bytes pub;
  bool operator==(const SignerIdentityKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerIdentityKeyRow, (), (alg, pub))

// form is "pubkey_fp" for a host key's entry.
struct SignerV0RawBlockedParams {
  std::string org_id;
  std::string form;
  std::string entry;
};
BOOST_DESCRIBE_STRUCT(SignerV0RawBlockedParams, (), (org_id, form, entry))

// One row per placement that has a device; a host with several placements
// appears once for each.
inline constexpr Many<SignerPlacedHostAddrsRow, std::string> SignerPlacedHostAddrs{
    R"sql(-- name: SignerPlacedHostAddrs :many
SELECT h.public_v4, h.public_v6
FROM edge_placements p
JOIN edge_hosts h ON h.device_id = p.host_id
WHERE p.org_id = $1 AND p.device_id IS NOT NULL
ORDER BY h.device_id, p.id
)sql"};

// Only an active key that belongs to an edge host.
inline constexpr One<SignerIdentityKeyRow, std::string> SignerEdgeHostKey{
    R"sql(-- name: SignerEdgeHostKey :one
SELECT k.alg, k.pub
FROM identity_keys k
WHERE k.kid = $1 AND k.status = 'active'
  AND EXISTS (SELECT 1 FROM edge_hosts h WHERE h.kid = k.kid)
)sql"};

inline constexpr One<int64_t, SignerV0RawBlockedParams> SignerV0RawBlocked{
    R"sql(-- name: SignerV0RawBlocked :one
SELECT count(*)
FROM v0_blocklist_raw
WHERE org_id = $1 AND form = $2 AND entry = $3
)sql"};

}  // namespace korvel::store::db
