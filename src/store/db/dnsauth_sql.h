// The statement texts of store/db/dnsauth.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/dnsauth.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// clock_timestamp() moves on during a transaction, where now() would stay at its start and keep
// the window too early after a wait. The comparison is strict, so a write exactly 60 seconds old
// no longer counts. The count spans all zones of the caller.
inline constexpr One<int64_t, std::string> CountDNSWrites{R"sql(-- name: CountDNSWrites :one
SELECT count(*) FROM dns_writes WHERE caller = $1 AND ts > clock_timestamp() - interval '1 minute'
)sql"};

// A repeated add is absorbed by the conflict clause and changes nothing. The tag must not be
// 'name', or DeleteDNSNames for the same owner and TXT set would remove the challenge too.
inline constexpr Exec<DNSChallenge> AddDNSChallenge{R"sql(-- name: AddDNSChallenge :exec
INSERT INTO dns_records (zone, label, type, value, owner, tag) VALUES ($1, $2, 'TXT', $3, $4, $5)
ON CONFLICT DO NOTHING
)sql"};

// All five fields must match, so the same value held by another owner or under another tag stays
// served.
inline constexpr Exec<DNSChallenge> RemoveDNSChallenge{R"sql(-- name: RemoveDNSChallenge :exec
DELETE FROM dns_records
WHERE zone = $1 AND label = $2 AND type = 'TXT' AND value = $3 AND owner = $4 AND tag = $5
)sql"};

inline constexpr One<int64_t, DNSOwnerRRSet> GetDNSGen{R"sql(-- name: GetDNSGen :one
SELECT published_gen FROM dns_gens WHERE zone = $1 AND label = $2 AND type = $3 AND owner = $4
)sql"};

inline constexpr Exec<DNSOwnerRRSet> DeleteDNSNames{R"sql(-- name: DeleteDNSNames :exec
DELETE FROM dns_records WHERE zone = $1 AND label = $2 AND type = $3 AND owner = $4 AND tag = 'name'
)sql"};

// The placeholders follow the member order of DNSNameValue, with the literal tag set between owner
// and generation. There is no conflict clause here, unlike AddDNSChallenge, so old rows have to be
// deleted first.
inline constexpr Exec<DNSNameValue> InsertDNSName{R"sql(-- name: InsertDNSName :exec
INSERT INTO dns_records (zone, label, type, value, owner, tag, published_gen)
VALUES ($1, $2, $3, $4, $5, 'name', $6)
)sql"};

// The new number replaces the stored one without a comparison: passing 4 over a stored 7 leaves 4.
// Any ordering of generations rests on reading GetDNSGen before this write.
inline constexpr Exec<DNSGenParams> SetDNSGen{R"sql(-- name: SetDNSGen :exec
INSERT INTO dns_gens (zone, label, type, owner, published_gen) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (zone, label, type, owner) DO UPDATE SET published_gen = EXCLUDED.published_gen
)sql"};

// Counts rows, not distinct values, and includes challenges: one value held by two owners adds 2
// here but appears once in DNSRRSetValues.
inline constexpr One<int64_t, std::string> CountDNSZoneRecords{
    R"sql(-- name: CountDNSZoneRecords :one
SELECT count(*) FROM dns_records WHERE zone = $1
)sql"};

inline constexpr Many<std::string, DNSRRSet> DNSRRSetValues{R"sql(-- name: DNSRRSetValues :many
SELECT DISTINCT value FROM dns_records WHERE zone = $1 AND label = $2 AND type = $3 ORDER BY value
)sql"};

// The cast makes malformed JSON, an empty string included, fail the insert, which also aborts the
// surrounding transaction. The time is not passed in, so ts comes from the table.
inline constexpr Exec<DNSWriteParams> InsertDNSWrite{R"sql(-- name: InsertDNSWrite :exec
INSERT INTO dns_writes (zone, caller, action, detail) VALUES ($1, $2, $3, $4::jsonb)
)sql"};

// Matching is on text, so an address has to be spelled as it was stored. An empty array matches
// nothing and gives an empty list; challenges are left out by both tag and type.
inline constexpr Many<std::string, std::vector<std::string>> DNSGatedZones{
    R"sql(-- name: DNSGatedZones :many
SELECT DISTINCT zone FROM dns_records
WHERE tag = 'name' AND type IN ('A', 'AAAA') AND value = ANY($1::text[])
ORDER BY zone
)sql"};

// Both halves of the union read the snapshot taken before the insert. For a new zone only ins
// returns a row, 'pending'; for a zone already 'delegated' the insert does nothing, ins is empty
// and the table read returns 'delegated'. An existing row also keeps its old handle.
inline constexpr One<std::string, DNSZoneHandle> MarkDNSDelegationPending{
    R"sql(-- name: MarkDNSDelegationPending :one
WITH ins AS (
  INSERT INTO dns_delegations (zone, handle, state) VALUES ($1, $2, 'pending')
  ON CONFLICT (zone) DO NOTHING
  RETURNING state
)
SELECT state FROM ins
UNION ALL
SELECT state FROM dns_delegations WHERE zone = $1
LIMIT 1
)sql"};

// The state test keeps a late failure report from touching a zone that is already delegated or
// removed.
inline constexpr Exec<DNSDelegationFailedParams> DNSDelegationFailed{
    R"sql(-- name: DNSDelegationFailed :exec
UPDATE dns_delegations SET attempts = attempts + 1, last_error = $2
WHERE zone = $1 AND state = 'pending'
)sql"};

// The success counts as an attempt too: two failures and then this add 3 to attempts. The last
// failure's text is cleared.
inline constexpr Exec<std::string> DNSDelegationDone{R"sql(-- name: DNSDelegationDone :exec
UPDATE dns_delegations
SET attempts = attempts + 1, last_error = '', state = 'delegated', delegated_at = now()
WHERE zone = $1
)sql"};

// The zone breaks ties between equal update times, so the cut at 50 rows is repeatable.
inline constexpr Many<DNSZoneHandle> PendingDNSDelegations{
    R"sql(-- name: PendingDNSDelegations :many
SELECT zone, handle FROM dns_delegations WHERE state = 'pending' ORDER BY updated_at, zone LIMIT 50
)sql"};

// Each column is its own subquery, so one row comes back even when neither the zone nor the handle
// exists; a plain join would return none.
inline constexpr One<DNSUndelegateRow, DNSZoneHandle> GetDNSUndelegate{
    R"sql(-- name: GetDNSUndelegate :one
SELECT coalesce((SELECT state FROM dns_delegations WHERE zone = $1), '') AS state,
       coalesce((SELECT handle FROM dns_delegations WHERE zone = $1), '') AS handle,
       coalesce((SELECT org_id FROM org_handles WHERE handle = $2), '') AS org_id
)sql"};

// Both the org and its deletion record must say 'deleted', so a deletion still under way gives
// false, as does one finished for another zone.
inline constexpr One<bool, OrgAndZone> DNSOrgDeletedWithZone{
    R"sql(-- name: DNSOrgDeletedWithZone :one
SELECT EXISTS (
  SELECT 1 FROM orgs o JOIN org_deletions d ON d.org_id = o.id
  WHERE o.id = $1 AND o.status = 'deleted' AND d.state = 'deleted' AND d.zone = $2
)
)sql"};

// The handle must match as well, so a zone row held for another handle is left alone. The row is
// kept, not deleted, and MarkDNSDelegationPending will therefore not queue that zone again.
inline constexpr Exec<DNSZoneHandle> DNSDelegationRemoved{
    R"sql(-- name: DNSDelegationRemoved :exec
UPDATE dns_delegations SET state = 'removed', removed_at = now(), last_error = ''
WHERE zone = $1 AND handle = $2
)sql"};

inline constexpr Many<DNSZoneState> ListDNSDelegations{R"sql(-- name: ListDNSDelegations :many
SELECT zone, state FROM dns_delegations ORDER BY zone
)sql"};

}  // namespace korvel::store::db::sql
