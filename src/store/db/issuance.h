// The signer's reads for device certificate issuance that the shared signer
// query file does not hold: the public addresses of the org's placed edge
// hosts, the identity key behind a placement's bound host, and the predecessor
// system's raw host-key blocklist. Run under the signer role in the org's
// scope. Each statement is one typed function, written at build time from its
// text in issuance_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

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
  OrgID org_id;
  std::string form;
  std::string entry;
};
BOOST_DESCRIBE_STRUCT(SignerV0RawBlockedParams, (), (org_id, form, entry))

// One row per placement that has a device; a host with several placements
// appears once for each.
Result<std::vector<SignerPlacedHostAddrsRow>> SignerPlacedHostAddrs(const Context& ctx, DBTX& db,
                                                                    const std::string& args);

// Only an active key that belongs to an edge host.
Result<SignerIdentityKeyRow> SignerEdgeHostKey(const Context& ctx, DBTX& db,
                                               const std::string& args);

Result<int64_t> SignerV0RawBlocked(const Context& ctx, DBTX& db,
                                   const SignerV0RawBlockedParams& args);

}  // namespace korvel::store::db
