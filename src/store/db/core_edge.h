// The edge plane's reads and the site relays' statements on the core: an
// org's enrolled placements and their hosts, whether an address is an edge
// host's, and the site_relays rows from declaration (pending, by name) to
// the device's end (bound). Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// One placement of the org that has an enrolled device.
struct EdgePlacedRow {
  std::string device_id;
  std::string id;
  std::string kind;
  int64_t port = 0;
  std::string host_id;
  std::optional<Time> live_since;
  std::optional<Time> probe_ok_since;
};
BOOST_DESCRIBE_STRUCT(EdgePlacedRow, (),
                      (device_id, id, kind, port, host_id, live_since, probe_ok_since))

inline constexpr Many<EdgePlacedRow, std::string> ListEdgePlaced{
    R"sql(-- name: ListEdgePlaced :many
SELECT device_id, id, kind, port, host_id, live_since, probe_ok_since
FROM edge_placements
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

// One edge host row as the reads take it.
struct EdgeHostRow {
  std::string device_id;
  std::string org_id;
  std::string kid;
  std::string role;
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  json::RawJson instances;
  Time last_report{};
};
BOOST_DESCRIBE_STRUCT(EdgeHostRow, (),
                      (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                       mem_pct, instances, last_report))

inline constexpr One<EdgeHostRow, std::string> GetEdgeHostRow{
    R"sql(-- name: GetEdgeHostRow :one
SELECT device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap, mem_pct,
       instances, last_report
FROM edge_hosts
WHERE device_id = $1
)sql"};

// Some edge host declares the address as its public IPv4 or IPv6 address.
inline constexpr One<bool, IPAddr> IsEdgeHostAddr{R"sql(-- name: IsEdgeHostAddr :one
SELECT EXISTS (SELECT 1 FROM edge_hosts WHERE host(public_v4) = host($1) OR host(public_v6) = host($1))
)sql"};

// One bound site relay row as read.
struct SiteRelayRow {
  std::string id;
  std::string device_id;
  std::string public_addr;
  std::optional<Time> probe_ok_since;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
};
BOOST_DESCRIBE_STRUCT(SiteRelayRow, (),
                      (id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails))

inline constexpr Many<SiteRelayRow, std::string> ListSiteRelays{
    R"sql(-- name: ListSiteRelays :many
SELECT id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails
FROM site_relays
WHERE org_id = $1 AND device_id IS NOT NULL
)sql"};

struct SiteRelayNameParams {
  std::string org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SiteRelayNameParams, (), (org_id, name))

inline constexpr Exec<SiteRelayNameParams> DeletePendingSiteRelay{
    R"sql(-- name: DeletePendingSiteRelay :exec
DELETE FROM site_relays
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

struct InsertPendingSiteRelayParams {
  std::string id;
  std::string org_id;
  std::string name;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(InsertPendingSiteRelayParams, (), (id, org_id, name, public_addr))

inline constexpr Exec<InsertPendingSiteRelayParams> InsertPendingSiteRelay{
    R"sql(-- name: InsertPendingSiteRelay :exec
INSERT INTO site_relays (id, org_id, name, public_addr)
VALUES ($1, $2, $3, $4)
)sql"};

struct BindSiteRelayParams {
  std::string org_id;
  std::string name;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(BindSiteRelayParams, (), (org_id, name, device_id))

// The pending row of the name becomes the device's.
inline constexpr ExecRows<BindSiteRelayParams> BindPendingSiteRelay{
    R"sql(-- name: BindPendingSiteRelay :execrows
UPDATE site_relays SET device_id = $3, name = NULL
WHERE org_id = $1 AND name = $2 AND device_id IS NULL
)sql"};

// The row of the newest other relay device of that name that is still
// around (active, pending or dormant) moves to the device with a fresh
// probe state: a re-enrolled relay keeps its declared address.
inline constexpr ExecRows<BindSiteRelayParams> HandOverSiteRelay{
    R"sql(-- name: HandOverSiteRelay :execrows
UPDATE site_relays SET device_id = $3, probe_ok_since = NULL, probe_at = NULL,
       probe_rtt_ms = NULL, probe_err = NULL, probe_passes = 0, probe_fails = 0
WHERE id = (
  SELECT s.id FROM site_relays s
  JOIN devices d ON d.org_id = s.org_id AND d.id = s.device_id
  WHERE s.org_id = $1 AND d.id <> $3 AND d.kind = 'relay' AND d.name = $2
    AND d.status IN ('active', 'pending', 'dormant')
  ORDER BY d.created_at DESC, d.id DESC
  LIMIT 1)
)sql"};

struct UpsertSiteRelayParams {
  std::string id;
  std::string org_id;
  std::string device_id;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(UpsertSiteRelayParams, (), (id, org_id, device_id, public_addr))

// A new bound row, or the device's row with the new address and a fresh
// probe state; the same address leaves the row alone.
inline constexpr Exec<UpsertSiteRelayParams> UpsertSiteRelayAddr{
    R"sql(-- name: UpsertSiteRelayAddr :exec
INSERT INTO site_relays (id, org_id, device_id, public_addr)
VALUES ($1, $2, $3, $4)
ON CONFLICT (org_id, device_id) WHERE device_id IS NOT NULL DO UPDATE
SET public_addr = EXCLUDED.public_addr, probe_ok_since = NULL, probe_at = NULL,
    probe_rtt_ms = NULL, probe_err = NULL, probe_passes = 0, probe_fails = 0
WHERE site_relays.public_addr <> EXCLUDED.public_addr
)sql"};

struct SiteRelayDeviceParams {
  std::string org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(SiteRelayDeviceParams, (), (org_id, device_id))

inline constexpr Exec<SiteRelayDeviceParams> DeleteSiteRelayOf{
    R"sql(-- name: DeleteSiteRelayOf :exec
DELETE FROM site_relays
WHERE org_id = $1 AND device_id = $2
)sql"};

}  // namespace korvel::store::db
