#include "store/db/users.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- people and identities -----------------------------------------------------

constexpr std::string_view kGetUser = R"sql(-- name: GetUser :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE id = $1
)sql";

constexpr std::string_view kGetUserByIdentity = R"sql(-- name: GetUserByIdentity :one
SELECT u.id, u.display_name, u.email, u.created_at, u.updated_at, u.home_org, u.ident,
       u.removed_at, u.home_sub
FROM users u
JOIN user_identities i ON i.user_id = u.id
WHERE i.issuer = $1 AND i.subject = $2
)sql";

constexpr std::string_view kGetVisitorByHomeSub = R"sql(-- name: GetVisitorByHomeSub :one
SELECT id, display_name, email, created_at, updated_at, home_org, ident, removed_at, home_sub
FROM users
WHERE home_org = $1 AND home_sub = $2 AND removed_at IS NULL
)sql";

constexpr std::string_view kIdentTaken = R"sql(-- name: IdentTaken :one
SELECT EXISTS (
  SELECT 1 FROM users
  WHERE home_org = $1 AND lower(ident) = lower($2) AND removed_at IS NULL
)
)sql";

constexpr std::string_view kInsertUser = R"sql(-- name: InsertUser :exec
INSERT INTO users (id, display_name, email, home_org, ident)
VALUES ($1, $2, $3, $4, $5)
)sql";

constexpr std::string_view kInsertVisitor = R"sql(-- name: InsertVisitor :exec
INSERT INTO users (id, display_name, email, home_org, ident, home_sub)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kMarkUserRemoved = R"sql(-- name: MarkUserRemoved :exec
UPDATE users
SET removed_at = $2
WHERE id = $1
)sql";

constexpr std::string_view kInsertUserIdentity = R"sql(-- name: InsertUserIdentity :exec
INSERT INTO user_identities (user_id, issuer, subject)
VALUES ($1, $2, $3)
)sql";

constexpr std::string_view kListUserIdentities = R"sql(-- name: ListUserIdentities :many
SELECT issuer, subject, created_at
FROM user_identities
WHERE user_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kDeleteUserIdentities = R"sql(-- name: DeleteUserIdentities :exec
DELETE FROM user_identities
WHERE user_id = $1
)sql";

constexpr std::string_view kListPeople = R"sql(-- name: ListPeople :many
SELECT id, display_name, ident, home_org
FROM users
WHERE id = ANY($1::text[])
ORDER BY display_name, ident
)sql";

constexpr std::string_view kListPersonOrgs = R"sql(-- name: ListPersonOrgs :many
SELECT org_id
FROM person_orgs
WHERE user_id = $1
ORDER BY org_id
)sql";

constexpr std::string_view kListIssuerOrgs = R"sql(-- name: ListIssuerOrgs :many
SELECT org_id
FROM issuer_orgs
WHERE issuer = $1
ORDER BY org_id
)sql";

constexpr std::string_view kOutsideTechOrgs = R"sql(-- name: OutsideTechOrgs :many
SELECT org_id
FROM outside_tech_orgs
WHERE kid = $1
ORDER BY org_id
)sql";

// --- sessions and step-up tickets ----------------------------------------------

constexpr std::string_view kInsertSession = R"sql(-- name: InsertSession :exec
INSERT INTO sessions
  (id, user_id, org_ids, kid, amr, expires_at, sso_issuer, sso_subject, sso_at, last_seen,
   passkey_at, passkey_cred)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql";

constexpr std::string_view kGetSession = R"sql(-- name: GetSession :one
SELECT id, user_id, org_ids, kid, amr, expires_at, created_at, updated_at, revoked_at, last_seen,
       sso_issuer, sso_subject, sso_at, passkey_at, passkey_cred
FROM sessions
WHERE id = $1
)sql";

constexpr std::string_view kTouchSession = R"sql(-- name: TouchSession :exec
UPDATE sessions
SET last_seen = $2
WHERE id = $1
)sql";

constexpr std::string_view kRevokeSession = R"sql(-- name: RevokeSession :exec
UPDATE sessions
SET revoked_at = now()
WHERE id = $1
)sql";

constexpr std::string_view kRevokeUserSessions = R"sql(-- name: RevokeUserSessions :execrows
UPDATE sessions
SET revoked_at = now()
WHERE user_id = $1 AND revoked_at IS NULL
)sql";

constexpr std::string_view kLatestSessionUserByKid = R"sql(-- name: LatestSessionUserByKid :one
SELECT user_id
FROM sessions
WHERE kid = $1
ORDER BY created_at DESC
LIMIT 1
)sql";

constexpr std::string_view kSetSessionPasskey = R"sql(-- name: SetSessionPasskey :exec
UPDATE sessions
SET passkey_at = $2, passkey_cred = $3
WHERE id = $1 AND revoked_at IS NULL
)sql";

constexpr std::string_view kResetSessionPasskey = R"sql(-- name: ResetSessionPasskey :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE id = $1
)sql";

constexpr std::string_view kResetCredSessionPasskeys = R"sql(-- name: ResetCredSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE user_id = $1 AND passkey_cred = $2
)sql";

constexpr std::string_view kResetKidSessionPasskeys = R"sql(-- name: ResetKidSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE kid = $1 AND $2::text = ANY(org_ids) AND revoked_at IS NULL
)sql";

constexpr std::string_view kResetOrgSessionPasskeys = R"sql(-- name: ResetOrgSessionPasskeys :exec
UPDATE sessions
SET passkey_at = 'epoch'
WHERE user_id = $1 AND $2::text = ANY(org_ids) AND revoked_at IS NULL
)sql";

constexpr std::string_view kInsertStepUpTicket = R"sql(-- name: InsertStepUpTicket :exec
INSERT INTO stepup_tickets (id, nonce, session_id, kid, org_id, verb, args_hash, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
)sql";

constexpr std::string_view kBurnStepUpTicket = R"sql(-- name: BurnStepUpTicket :one
DELETE FROM stepup_tickets
WHERE id = $1
RETURNING id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at, updated_at
)sql";

constexpr std::string_view kPurgeStepUpTickets = R"sql(-- name: PurgeStepUpTickets :exec
DELETE FROM stepup_tickets
WHERE expires_at < $1
)sql";

// --- passkeys ------------------------------------------------------------------

constexpr std::string_view kGetPasskey = R"sql(-- name: GetPasskey :one
SELECT user_id, credential_id, public_key, sign_count, transports, created_at, updated_at, name,
       aaguid, backup_eligible, backup_state, att_fmt, attested, user_handle
FROM passkeys
WHERE credential_id = $1
)sql";

constexpr std::string_view kInsertPasskey = R"sql(-- name: InsertPasskey :exec
INSERT INTO passkeys
  (user_id, credential_id, public_key, sign_count, transports, name, aaguid, backup_eligible,
   backup_state, att_fmt, attested, user_handle)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
)sql";

constexpr std::string_view kListUserPasskeys = R"sql(-- name: ListUserPasskeys :many
SELECT credential_id, name, sign_count, aaguid, backup_eligible, backup_state, att_fmt,
       attested, created_at
FROM passkeys
WHERE user_id = $1
ORDER BY created_at
)sql";

constexpr std::string_view kSetPasskeyCount = R"sql(-- name: SetPasskeyCount :exec
UPDATE passkeys
SET sign_count = $2
WHERE credential_id = $1
)sql";

constexpr std::string_view kSetPasskeyState = R"sql(-- name: SetPasskeyState :exec
UPDATE passkeys
SET sign_count = $2, backup_eligible = $3, backup_state = $4
WHERE credential_id = $1
)sql";

constexpr std::string_view kDeleteUserPasskeys = R"sql(-- name: DeleteUserPasskeys :exec
DELETE FROM passkeys
WHERE user_id = $1
)sql";

}  // namespace

// --- people and identities -----------------------------------------------------

Result<User> UsersQueries::GetUser(const Context& ctx, const std::string& id) {
  return QueryOne<User>(ctx, db(), kGetUser, Args(id));
}
Result<User> UsersQueries::GetUserByIdentity(const Context& ctx,
                                             const GetUserByIdentityParams& arg) {
  return QueryOne<User>(ctx, db(), kGetUserByIdentity, ParamsOf(arg));
}
Result<User> UsersQueries::GetVisitorByHomeSub(const Context& ctx,
                                               const GetVisitorByHomeSubParams& arg) {
  return QueryOne<User>(ctx, db(), kGetVisitorByHomeSub, ParamsOf(arg));
}
Result<bool> UsersQueries::IdentTaken(const Context& ctx, const IdentTakenParams& arg) {
  return QueryOne<bool>(ctx, db(), kIdentTaken, ParamsOf(arg));
}
Status UsersQueries::InsertUser(const Context& ctx, const InsertUserParams& arg) {
  return ExecOnly(ctx, db(), kInsertUser, ParamsOf(arg));
}
Status UsersQueries::InsertVisitor(const Context& ctx, const InsertVisitorParams& arg) {
  return ExecOnly(ctx, db(), kInsertVisitor, ParamsOf(arg));
}
Status UsersQueries::MarkUserRemoved(const Context& ctx, const MarkUserRemovedParams& arg) {
  return ExecOnly(ctx, db(), kMarkUserRemoved, ParamsOf(arg));
}
Status UsersQueries::InsertUserIdentity(const Context& ctx, const InsertUserIdentityParams& arg) {
  return ExecOnly(ctx, db(), kInsertUserIdentity, ParamsOf(arg));
}
Result<std::vector<ListUserIdentitiesRow>> UsersQueries::ListUserIdentities(
    const Context& ctx, const std::string& user_id) {
  return QueryMany<ListUserIdentitiesRow>(ctx, db(), kListUserIdentities, Args(user_id));
}
Status UsersQueries::DeleteUserIdentities(const Context& ctx, const std::string& user_id) {
  return ExecOnly(ctx, db(), kDeleteUserIdentities, Args(user_id));
}
Result<std::vector<ListPeopleRow>> UsersQueries::ListPeople(const Context& ctx,
                                                            const std::vector<std::string>& ids) {
  return QueryMany<ListPeopleRow>(ctx, db(), kListPeople, Args(ids));
}
Result<std::vector<std::string>> UsersQueries::ListPersonOrgs(const Context& ctx,
                                                              const std::string& user_id) {
  return QueryMany<std::string>(ctx, db(), kListPersonOrgs, Args(user_id));
}
Result<std::vector<std::string>> UsersQueries::ListIssuerOrgs(const Context& ctx,
                                                              const std::string& issuer) {
  return QueryMany<std::string>(ctx, db(), kListIssuerOrgs, Args(issuer));
}
Result<std::vector<std::string>> UsersQueries::OutsideTechOrgs(const Context& ctx,
                                                               const std::string& kid) {
  return QueryMany<std::string>(ctx, db(), kOutsideTechOrgs, Args(kid));
}
// --- sessions and step-up tickets ----------------------------------------------

Status UsersQueries::InsertSession(const Context& ctx, const InsertSessionParams& arg) {
  return ExecOnly(ctx, db(), kInsertSession, ParamsOf(arg));
}
Result<Session> UsersQueries::GetSession(const Context& ctx, const std::string& id) {
  return QueryOne<Session>(ctx, db(), kGetSession, Args(id));
}
Status UsersQueries::TouchSession(const Context& ctx, const TouchSessionParams& arg) {
  return ExecOnly(ctx, db(), kTouchSession, ParamsOf(arg));
}
Status UsersQueries::RevokeSession(const Context& ctx, const std::string& id) {
  return ExecOnly(ctx, db(), kRevokeSession, Args(id));
}
Result<int64_t> UsersQueries::RevokeUserSessions(const Context& ctx, const std::string& user_id) {
  return ExecRows(ctx, db(), kRevokeUserSessions, Args(user_id));
}
Result<std::string> UsersQueries::LatestSessionUserByKid(const Context& ctx,
                                                         const std::string& kid) {
  return QueryOne<std::string>(ctx, db(), kLatestSessionUserByKid, Args(kid));
}
Status UsersQueries::SetSessionPasskey(const Context& ctx, const SetSessionPasskeyParams& arg) {
  return ExecOnly(ctx, db(), kSetSessionPasskey, ParamsOf(arg));
}
Status UsersQueries::ResetSessionPasskey(const Context& ctx, const std::string& id) {
  return ExecOnly(ctx, db(), kResetSessionPasskey, Args(id));
}
Status UsersQueries::ResetCredSessionPasskeys(const Context& ctx,
                                              const ResetCredSessionPasskeysParams& arg) {
  return ExecOnly(ctx, db(), kResetCredSessionPasskeys, ParamsOf(arg));
}
Status UsersQueries::ResetKidSessionPasskeys(const Context& ctx,
                                             const ResetKidSessionPasskeysParams& arg) {
  return ExecOnly(ctx, db(), kResetKidSessionPasskeys, ParamsOf(arg));
}
Status UsersQueries::ResetOrgSessionPasskeys(const Context& ctx,
                                             const ResetOrgSessionPasskeysParams& arg) {
  return ExecOnly(ctx, db(), kResetOrgSessionPasskeys, ParamsOf(arg));
}
Status UsersQueries::InsertStepUpTicket(const Context& ctx, const InsertStepUpTicketParams& arg) {
  return ExecOnly(ctx, db(), kInsertStepUpTicket, ParamsOf(arg));
}
Result<StepupTicket> UsersQueries::BurnStepUpTicket(const Context& ctx, const std::string& id) {
  return QueryOne<StepupTicket>(ctx, db(), kBurnStepUpTicket, Args(id));
}
Status UsersQueries::PurgeStepUpTickets(const Context& ctx, Time expires_at) {
  return ExecOnly(ctx, db(), kPurgeStepUpTickets, Args(expires_at));
}
// --- passkeys ------------------------------------------------------------------

Result<Passkey> UsersQueries::GetPasskey(const Context& ctx, const Bytes& credential_id) {
  return QueryOne<Passkey>(ctx, db(), kGetPasskey, Args(credential_id));
}
Status UsersQueries::InsertPasskey(const Context& ctx, const InsertPasskeyParams& arg) {
  return ExecOnly(ctx, db(), kInsertPasskey, ParamsOf(arg));
}
Result<std::vector<ListUserPasskeysRow>> UsersQueries::ListUserPasskeys(
    const Context& ctx, const std::string& user_id) {
  return QueryMany<ListUserPasskeysRow>(ctx, db(), kListUserPasskeys, Args(user_id));
}
Status UsersQueries::SetPasskeyCount(const Context& ctx, const SetPasskeyCountParams& arg) {
  return ExecOnly(ctx, db(), kSetPasskeyCount, ParamsOf(arg));
}
Status UsersQueries::SetPasskeyState(const Context& ctx, const SetPasskeyStateParams& arg) {
  return ExecOnly(ctx, db(), kSetPasskeyState, ParamsOf(arg));
}
Status UsersQueries::DeleteUserPasskeys(const Context& ctx, const std::string& user_id) {
  return ExecOnly(ctx, db(), kDeleteUserPasskeys, Args(user_id));
}

const std::vector<NamedStatement>& UsersQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetUser", kGetUser},
      {"GetUserByIdentity", kGetUserByIdentity},
      {"GetVisitorByHomeSub", kGetVisitorByHomeSub},
      {"IdentTaken", kIdentTaken},
      {"InsertUser", kInsertUser},
      {"InsertVisitor", kInsertVisitor},
      {"MarkUserRemoved", kMarkUserRemoved},
      {"InsertUserIdentity", kInsertUserIdentity},
      {"ListUserIdentities", kListUserIdentities},
      {"DeleteUserIdentities", kDeleteUserIdentities},
      {"ListPeople", kListPeople},
      {"ListPersonOrgs", kListPersonOrgs},
      {"ListIssuerOrgs", kListIssuerOrgs},
      {"OutsideTechOrgs", kOutsideTechOrgs},
      {"InsertSession", kInsertSession},
      {"GetSession", kGetSession},
      {"TouchSession", kTouchSession},
      {"RevokeSession", kRevokeSession},
      {"RevokeUserSessions", kRevokeUserSessions},
      {"LatestSessionUserByKid", kLatestSessionUserByKid},
      {"SetSessionPasskey", kSetSessionPasskey},
      {"ResetSessionPasskey", kResetSessionPasskey},
      {"ResetCredSessionPasskeys", kResetCredSessionPasskeys},
      {"ResetKidSessionPasskeys", kResetKidSessionPasskeys},
      {"ResetOrgSessionPasskeys", kResetOrgSessionPasskeys},
      {"InsertStepUpTicket", kInsertStepUpTicket},
      {"BurnStepUpTicket", kBurnStepUpTicket},
      {"PurgeStepUpTickets", kPurgeStepUpTickets},
      {"GetPasskey", kGetPasskey},
      {"InsertPasskey", kInsertPasskey},
      {"ListUserPasskeys", kListUserPasskeys},
      {"SetPasskeyCount", kSetPasskeyCount},
      {"SetPasskeyState", kSetPasskeyState},
      {"DeleteUserPasskeys", kDeleteUserPasskeys},
  };
  return all;
}

}  // namespace korvel::store::db
