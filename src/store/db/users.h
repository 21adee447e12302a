// The users query file: people, their SSO identities, the instance-wide indexes
// of the orgs a person, an issuer or an outside tech key is found in, sessions,
// step-up tickets and passkeys. All instance tables without org scope, run in
// unscoped transactions. Each statement is one constant descriptor, run with
// Do() of store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/models_people.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- people and identities --------------------------------------------------

struct GetUserByIdentityParams {
  std::string issuer;
  std::string subject;
};
BOOST_DESCRIBE_STRUCT(GetUserByIdentityParams, (), (issuer, subject))

struct GetVisitorByHomeSubParams {
  std::optional<std::string> home_org;
  std::optional<std::string> home_sub;
};
BOOST_DESCRIBE_STRUCT(GetVisitorByHomeSubParams, (), (home_org, home_sub))

struct IdentTakenParams {
  std::optional<std::string> home_org;
  std::string lower;  // the identifier to test
};
BOOST_DESCRIBE_STRUCT(IdentTakenParams, (), (home_org, lower))

struct InsertUserParams {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> home_org;
  std::string ident;
};
BOOST_DESCRIBE_STRUCT(InsertUserParams, (), (id, display_name, email, home_org, ident))

struct InsertVisitorParams {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> home_org;
  std::string ident;
  std::optional<std::string> home_sub;
};
BOOST_DESCRIBE_STRUCT(InsertVisitorParams, (), (id, display_name, email, home_org, ident, home_sub))

struct MarkUserRemovedParams {
  std::string id;
  std::optional<Time> removed_at;
};
BOOST_DESCRIBE_STRUCT(MarkUserRemovedParams, (), (id, removed_at))

struct InsertUserIdentityParams {
  std::string user_id;
  std::string issuer;
  std::string subject;
};
BOOST_DESCRIBE_STRUCT(InsertUserIdentityParams, (), (user_id, issuer, subject))

struct ListUserIdentitiesRow {
  std::string issuer;
  std::string subject;
  Time created_at{};
  bool operator==(const ListUserIdentitiesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListUserIdentitiesRow, (), (issuer, subject, created_at))

struct ListPeopleRow {
  std::string id;
  std::string display_name;
  std::string ident;
  std::optional<std::string> home_org;
  bool operator==(const ListPeopleRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListPeopleRow, (), (id, display_name, ident, home_org))

// --- sessions and step-up tickets -------------------------------------------

struct InsertSessionParams {
  std::string id;
  std::string user_id;
  std::vector<std::string> org_ids;
  std::string kid;
  std::vector<std::string> amr;
  Time expires_at{};
  std::optional<std::string> sso_issuer;
  std::optional<std::string> sso_subject;
  std::optional<Time> sso_at;
  Time last_seen{};
  Time passkey_at{};
  std::optional<Bytes> passkey_cred;
};
BOOST_DESCRIBE_STRUCT(InsertSessionParams, (),
                      (id, user_id, org_ids, kid, amr, expires_at, sso_issuer, sso_subject, sso_at,
                       last_seen, passkey_at, passkey_cred))

struct TouchSessionParams {
  std::string id;
  Time last_seen{};
};
BOOST_DESCRIBE_STRUCT(TouchSessionParams, (), (id, last_seen))

struct SetSessionPasskeyParams {
  std::string id;
  Time passkey_at{};
  std::optional<Bytes> passkey_cred;
};
BOOST_DESCRIBE_STRUCT(SetSessionPasskeyParams, (), (id, passkey_at, passkey_cred))

struct ResetCredSessionPasskeysParams {
  std::string user_id;
  std::optional<Bytes> passkey_cred;
};
BOOST_DESCRIBE_STRUCT(ResetCredSessionPasskeysParams, (), (user_id, passkey_cred))

struct RevokeKidOrgUserSessionsParams {
  std::string kid;
  std::string org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(RevokeKidOrgUserSessionsParams, (), (kid, org_id, user_id))

struct ResetKidSessionPasskeysParams {
  std::string kid;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(ResetKidSessionPasskeysParams, (), (kid, org_id))

struct ResetOrgSessionPasskeysParams {
  std::string user_id;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(ResetOrgSessionPasskeysParams, (), (user_id, org_id))

struct InsertStepUpTicketParams {
  std::string id;
  Bytes nonce;
  std::string session_id;
  std::string kid;
  std::string org_id;
  std::string verb;
  std::string args_hash;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertStepUpTicketParams, (),
                      (id, nonce, session_id, kid, org_id, verb, args_hash, expires_at))

// --- passkeys ---------------------------------------------------------------

struct InsertPasskeyParams {
  std::string user_id;
  Bytes credential_id;
  Bytes public_key;
  int64_t sign_count = 0;
  std::vector<std::string> transports;
  std::string name;
  std::optional<Bytes> aaguid;
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
  std::string att_fmt;
  bool attested = false;
  std::optional<Bytes> user_handle;
};
BOOST_DESCRIBE_STRUCT(InsertPasskeyParams, (),
                      (user_id, credential_id, public_key, sign_count, transports, name, aaguid,
                       backup_eligible, backup_state, att_fmt, attested, user_handle))

struct ListUserPasskeysRow {
  Bytes credential_id;
  std::string name;
  int64_t sign_count = 0;
  std::optional<Bytes> aaguid;
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
  std::string att_fmt;
  bool attested = false;
  Time created_at{};
  bool operator==(const ListUserPasskeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListUserPasskeysRow, (),
                      (credential_id, name, sign_count, aaguid, backup_eligible, backup_state,
                       att_fmt, attested, created_at))

struct SetPasskeyCountParams {
  Bytes credential_id;
  int64_t sign_count = 0;
};
BOOST_DESCRIBE_STRUCT(SetPasskeyCountParams, (), (credential_id, sign_count))

struct SetPasskeyStateParams {
  Bytes credential_id;
  int64_t sign_count = 0;
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
};
BOOST_DESCRIBE_STRUCT(SetPasskeyStateParams, (),
                      (credential_id, sign_count, backup_eligible, backup_state))

// People and identities.
inline constexpr One<User, std::string> GetUser{R"sql(-- name: GetUser :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE id = $1
)sql"};

inline constexpr One<User, GetUserByIdentityParams> GetUserByIdentity{
    R"sql(-- name: GetUserByIdentity :one
SELECT u.id, u.display_name, u.email, u.created_at, u.updated_at, u.home_org, u.ident,
       u.removed_at, u.home_sub
FROM users u
JOIN user_identities i ON i.user_id = u.id
WHERE i.issuer = $1 AND i.subject = $2
)sql"};

inline constexpr One<User, GetVisitorByHomeSubParams> GetVisitorByHomeSub{
    R"sql(-- name: GetVisitorByHomeSub :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE home_org = $1 AND home_sub = $2 AND removed_at IS NULL
)sql"};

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

inline constexpr Exec<InsertVisitorParams> InsertVisitor{R"sql(-- name: InsertVisitor :exec
INSERT INTO users (id, display_name, email, home_org, ident, home_sub)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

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

inline constexpr Many<ListUserIdentitiesRow, std::string> ListUserIdentities{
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

inline constexpr Many<ListPeopleRow, std::vector<std::string>> ListPeople{
    R"sql(-- name: ListPeople :many
SELECT id, display_name, ident, home_org
FROM users
WHERE id = ANY($1::text[])
ORDER BY display_name, ident
)sql"};

inline constexpr Many<std::string, std::string> ListPersonOrgs{R"sql(-- name: ListPersonOrgs :many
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

inline constexpr Many<std::string, std::string> OutsideTechOrgs{R"sql(-- name: OutsideTechOrgs :many
SELECT org_id
FROM outside_tech_orgs
WHERE kid = $1
ORDER BY org_id
)sql"};

// Sessions and step-up tickets.
inline constexpr Exec<InsertSessionParams> InsertSession{R"sql(-- name: InsertSession :exec
INSERT INTO sessions
  (id, user_id, org_ids, kid, amr, expires_at, sso_issuer, sso_subject, sso_at, last_seen,
   passkey_at, passkey_cred)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql"};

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

inline constexpr Exec<std::string> RevokeSession{R"sql(-- name: RevokeSession :exec
UPDATE sessions
SET revoked_at = now()
WHERE id = $1
)sql"};

inline constexpr ExecRows<std::string> RevokeUserSessions{
    R"sql(-- name: RevokeUserSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE user_id = $1 AND revoked_at IS NULL
)sql"};

// The person's open sessions of the key that are valid for the org.
inline constexpr ExecRows<RevokeKidOrgUserSessionsParams> RevokeKidOrgUserSessions{
    R"sql(-- name: RevokeKidOrgUserSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE kid = $1 AND $2::text = ANY(org_ids) AND user_id = $3 AND revoked_at IS NULL
)sql"};

inline constexpr One<std::string, std::string> LatestSessionUserByKid{
    R"sql(-- name: LatestSessionUserByKid :one
SELECT user_id
FROM sessions
WHERE kid = $1
ORDER BY created_at DESC
LIMIT 1
)sql"};

inline constexpr Exec<SetSessionPasskeyParams> SetSessionPasskey{
    R"sql(-- name: SetSessionPasskey :exec
UPDATE sessions
SET passkey_at = $2, passkey_cred = $3
WHERE id = $1 AND revoked_at IS NULL
)sql"};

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

inline constexpr One<StepupTicket, std::string> BurnStepUpTicket{
    R"sql(-- name: BurnStepUpTicket :one
DELETE FROM stepup_tickets
WHERE id = $1
RETURNING id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at, updated_at
)sql"};

inline constexpr Exec<Time> PurgeStepUpTickets{R"sql(-- name: PurgeStepUpTickets :exec
DELETE FROM stepup_tickets
WHERE expires_at < $1
)sql"};

// Passkeys.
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

inline constexpr Many<ListUserPasskeysRow, std::string> ListUserPasskeys{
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

inline constexpr Exec<SetPasskeyStateParams> SetPasskeyState{R"sql(-- name: SetPasskeyState :exec
UPDATE passkeys
SET sign_count = $2, backup_eligible = $3, backup_state = $4
WHERE credential_id = $1
)sql"};

inline constexpr Exec<std::string> DeleteUserPasskeys{R"sql(-- name: DeleteUserPasskeys :exec
DELETE FROM passkeys
WHERE user_id = $1
)sql"};

}  // namespace korvel::store::db
