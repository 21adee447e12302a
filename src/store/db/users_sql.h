// The statement texts of store/db/users.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/statement.h"
#include "store/db/users.h"

namespace korvel::store::db::sql {

// Pairs the text of each people, identity, session, ticket and passkey statement with its row and
// parameter types. One is for a single row, Many for a list, Exec for a bare status and ExecRows
// for a count of changed rows. Sessions and people are ended by a timestamp and remain readable,
// while tickets, identities and passkeys are deleted. The filters on revoked_at and removed_at
// differ between otherwise similar statements, and callers depend on those differences.
inline constexpr One<User, NamedPerson> GetUser{R"sql(-- name: GetUser :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE id = $1
)sql"};

// Removed people are returned too, with removed_at set, so the caller has to look at that column.
// An issuer and subject pair is bound to one person at most, so the join cannot yield two users.
inline constexpr One<User, GetUserByIdentityParams> GetUserByIdentity{
    R"sql(-- name: GetUserByIdentity :one
SELECT u.id, u.display_name, u.email, u.created_at, u.updated_at, u.home_org, u.ident,
       u.removed_at, u.home_sub
FROM users u
JOIN user_identities i ON i.user_id = u.id
WHERE i.issuer = $1 AND i.subject = $2
)sql"};

// Equality with NULL is not true in SQL, so an absent home or subject finds no row, and neither
// does a person without a home_sub. Unlike the two lookups above, this one passes over removed
// people.
inline constexpr One<User, GetVisitorByHomeSubParams> GetVisitorByHomeSub{
    R"sql(-- name: GetVisitorByHomeSub :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE home_org = $1 AND home_sub = $2 AND removed_at IS NULL
)sql"};

// EXISTS answers with one row even when nothing matches, so a free identifier reads as false and
// not as a missing row. Both sides are lowered: "ANN" collides with a stored "Ann". A NULL
// home_org matches nobody and gives false.
inline constexpr One<bool, IdentTakenParams> IdentTaken{R"sql(-- name: IdentTaken :one
SELECT EXISTS (
  SELECT 1 FROM users
  WHERE home_org = $1 AND lower(ident) = lower($2) AND removed_at IS NULL
)
)sql"};

inline constexpr Exec<InsertUserParams> InsertUser{R"sql(-- name: InsertUser :exec
INSERT INTO users (id, display_name, email, home_org, ident)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// Differs from InsertUser by home_sub, the subject that GetVisitorByHomeSub later matches together
// with home_org.
inline constexpr Exec<InsertVisitorParams> InsertVisitor{R"sql(-- name: InsertVisitor :exec
INSERT INTO users (id, display_name, email, home_org, ident, home_sub)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

// A NULL $2 clears the removal again. An unknown id changes no row and is not an error.
inline constexpr Exec<MarkUserRemovedParams> MarkUserRemoved{R"sql(-- name: MarkUserRemoved :exec
UPDATE users
SET removed_at = $2
WHERE id = $1
)sql"};

inline constexpr Exec<InsertUserIdentityParams> InsertUserIdentity{
    R"sql(-- name: InsertUserIdentity :exec
INSERT INTO user_identities (user_id, issuer, subject)
VALUES ($1, $2, $3)
)sql"};

inline constexpr Many<ListUserIdentitiesRow, NamedPerson> ListUserIdentities{
    R"sql(-- name: ListUserIdentities :many
SELECT issuer, subject, created_at
FROM user_identities
WHERE user_id = $1
ORDER BY created_at
)sql"};

inline constexpr Exec<std::string> DeleteUserIdentities{R"sql(-- name: DeleteUserIdentities :exec
DELETE FROM user_identities
WHERE user_id = $1
)sql"};

// The array acts as a set: a repeated id gives one row, an unknown id gives none, and an empty
// array gives an empty list. Rows come in display order, so callers cannot pair them with the ids
// by position.
inline constexpr Many<ListPeopleRow, std::vector<std::string>> ListPeople{
    R"sql(-- name: ListPeople :many
SELECT id, display_name, ident, home_org
FROM users
WHERE id = ANY($1::text[])
ORDER BY display_name, ident
)sql"};

inline constexpr Many<std::string, NamedPerson> ListPersonOrgs{R"sql(-- name: ListPersonOrgs :many
SELECT org_id
FROM person_orgs
WHERE user_id = $1
ORDER BY org_id
)sql"};

inline constexpr Many<std::string, std::string> ListIssuerOrgs{R"sql(-- name: ListIssuerOrgs :many
SELECT org_id
FROM issuer_orgs
WHERE issuer = $1
ORDER BY org_id
)sql"};

inline constexpr Many<std::string, KeyID> OutsideTechOrgs{R"sql(-- name: OutsideTechOrgs :many
SELECT org_id
FROM outside_tech_orgs
WHERE kid = $1
ORDER BY org_id
)sql"};

inline constexpr Exec<InsertSessionParams> InsertSession{R"sql(-- name: InsertSession :exec
INSERT INTO sessions
  (id, user_id, org_ids, kid, amr, expires_at, sso_issuer, sso_subject, sso_at, last_seen,
   passkey_at, passkey_cred)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql"};

// Revoked and expired sessions are returned as well; revoked_at and expires_at are in the row for
// the caller to judge.
inline constexpr One<Session, std::string> GetSession{R"sql(-- name: GetSession :one
SELECT id, user_id, org_ids, kid, amr, expires_at, created_at, updated_at, revoked_at, last_seen,
       sso_issuer, sso_subject, sso_at, passkey_at, passkey_cred
FROM sessions
WHERE id = $1
)sql"};

inline constexpr Exec<TouchSessionParams> TouchSession{R"sql(-- name: TouchSession :exec
UPDATE sessions
SET last_seen = $2
WHERE id = $1
)sql"};

// Has no test on revoked_at, so revoking a session twice replaces the first time with the later
// one.
inline constexpr Exec<std::string> RevokeSession{R"sql(-- name: RevokeSession :exec
UPDATE sessions
SET revoked_at = now()
WHERE id = $1
)sql"};

// Skipping sessions already revoked keeps their first revocation time and leaves them out of the
// count, so a second call straight after gives 0.
inline constexpr ExecRows<std::string> RevokeUserSessions{
    R"sql(-- name: RevokeUserSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE user_id = $1 AND revoked_at IS NULL
)sql"};

// Key, org and user must all match. A session covering several orgs is ended as a whole, not just
// for the org in $2.
inline constexpr ExecRows<RevokeKidOrgUserSessionsParams> RevokeKidOrgUserSessions{
    R"sql(-- name: RevokeKidOrgUserSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE kid = $1 AND $2::text = ANY(org_ids) AND user_id = $3 AND revoked_at IS NULL
)sql"};

// Revoked sessions count too, since the newest created_at decides alone.
inline constexpr One<std::string, std::string> LatestSessionUserByKid{
    R"sql(-- name: LatestSessionUserByKid :one
SELECT user_id
FROM sessions
WHERE kid = $1
ORDER BY created_at DESC
LIMIT 1
)sql"};

// A session revoked in the meantime is left as it was, and the caller still gets success because
// Exec does not report the row count.
inline constexpr Exec<SetSessionPasskeyParams> SetSessionPasskey{
    R"sql(-- name: SetSessionPasskey :exec
UPDATE sessions
SET passkey_at = $2, passkey_cred = $3
WHERE id = $1 AND revoked_at IS NULL
)sql"};

// The epoch closes the window without making the column NULL, and passkey_cred is kept. Revoked
// sessions are reset too.
inline constexpr Exec<std::string> ResetSessionPasskey{R"sql(-- name: ResetSessionPasskey :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE id = $1
)sql"};

inline constexpr Exec<ResetCredSessionPasskeysParams> ResetCredSessionPasskeys{
    R"sql(-- name: ResetCredSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE user_id = $1 AND passkey_cred = $2
)sql"};

// Reaches the sessions of whichever users hold the key in that org, where the next statement takes
// one user on any key.
inline constexpr Exec<ResetKidSessionPasskeysParams> ResetKidSessionPasskeys{
    R"sql(-- name: ResetKidSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE kid = $1 AND $2::text = ANY(org_ids) AND revoked_at IS NULL
)sql"};

inline constexpr Exec<ResetOrgSessionPasskeysParams> ResetOrgSessionPasskeys{
    R"sql(-- name: ResetOrgSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE user_id = $1 AND $2::text = ANY(org_ids) AND revoked_at IS NULL
)sql"};

inline constexpr Exec<InsertStepUpTicketParams> InsertStepUpTicket{
    R"sql(-- name: InsertStepUpTicket :exec
INSERT INTO stepup_tickets (id, nonce, session_id, kid, org_id, verb, args_hash, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql"};

// Reading and deleting in one statement is what makes a ticket single use: a second burn finds no
// row. Expiry is not tested here, so the caller must compare expires_at itself.
inline constexpr One<StepupTicket, std::string> BurnStepUpTicket{
    R"sql(-- name: BurnStepUpTicket :one
DELETE FROM stepup_tickets
WHERE id = $1
RETURNING id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at, updated_at
)sql"};

// The comparison is strict: a ticket expiring exactly at $1 stays.
inline constexpr Exec<Time> PurgeStepUpTickets{R"sql(-- name: PurgeStepUpTickets :exec
DELETE FROM stepup_tickets
WHERE expires_at < $1
)sql"};

inline constexpr One<Passkey, Bytes> GetPasskey{R"sql(-- name: GetPasskey :one
SELECT user_id, credential_id, public_key, sign_count, transports, created_at, updated_at, name,
       aaguid, backup_eligible, backup_state, att_fmt, attested, user_handle
FROM passkeys
WHERE credential_id = $1
)sql"};

inline constexpr Exec<InsertPasskeyParams> InsertPasskey{R"sql(-- name: InsertPasskey :exec
INSERT INTO passkeys
  (user_id, credential_id, public_key, sign_count, transports, name, aaguid, backup_eligible,
   backup_state, att_fmt, attested, user_handle)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql"};

inline constexpr Many<ListUserPasskeysRow, NamedPerson> ListUserPasskeys{
    R"sql(-- name: ListUserPasskeys :many
SELECT credential_id, name, sign_count, aaguid, backup_eligible, backup_state, att_fmt,
       attested, created_at
FROM passkeys
WHERE user_id = $1
ORDER BY created_at
)sql"};

inline constexpr Exec<SetPasskeyCountParams> SetPasskeyCount{R"sql(-- name: SetPasskeyCount :exec
UPDATE passkeys
SET sign_count = $2
WHERE credential_id = $1
)sql"};

// The values replace the stored ones without comparison: a lower sign_count is accepted, and a
// NULL flag overwrites a known one.
inline constexpr Exec<SetPasskeyStateParams> SetPasskeyState{R"sql(-- name: SetPasskeyState :exec
UPDATE passkeys
SET sign_count = $2, backup_eligible = $3, backup_state = $4
WHERE credential_id = $1
)sql"};

inline constexpr Exec<std::string> DeleteUserPasskeys{R"sql(-- name: DeleteUserPasskeys :exec
DELETE FROM passkeys
WHERE user_id = $1
)sql"};

}  // namespace korvel::store::db::sql
