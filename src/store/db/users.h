// The users query file: people, their SSO identities, the instance-wide indexes
// of the orgs a person, an issuer or an outside tech key is found in, sessions,
// step-up tickets and passkeys. All instance tables without org scope, run in
// unscoped transactions. Each statement is one typed function, written at build
// time from its text in store/db/users_sql.h; nothing else is kept, so
// thread-safety is the executor's.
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
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_people.h"

namespace korvel::store::db {

// --- people and identities --------------------------------------------------

struct GetUserByIdentityParams {
  // Issuer and subject belong together: in OpenID Connect a subject is unique only within its
  // issuer, so subject 42 from two issuers is two identities. Both are strings, so swapping them
  // in a positional initializer still compiles.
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
  std::optional<NamedOrg> home_org;
  std::string lower;  // the identifier to test
};
BOOST_DESCRIBE_STRUCT(IdentTakenParams, (), (home_org, lower))

struct InsertUserParams {
  std::string id;
  std::string display_name;
  // Null and empty text are different values: std::nullopt is no email, while an optional holding
  // an empty string is an email of length zero. Leaving the field out of an initializer gives
  // null.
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
  // This is the one field InsertUserParams lacks. The two structs are unrelated types with no
  // conversion between them, so a column wanted in both inserts has to be added to both by hand.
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
  // InsertUserIdentityParams has no such field, so a caller cannot choose this time when inserting
  // an identity; it can only read it back here.
  Time created_at{};
  // Compares all the fields, the time included: two rows with the same issuer and subject but
  // different created_at are unequal. A new field joins the comparison by itself, and its type
  // must have an operator== of its own.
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
  // Left unset this is Time{}, not a lifetime counted from now, so the code that opens a session
  // has to work out the expiry and set it.
  Time expires_at{};
  // The three sso fields are separate optionals, and the struct does not tie them together. Code
  // that fills one must itself see to the others, or a session can carry an issuer with no
  // subject.
  std::optional<std::string> sso_issuer;
  std::optional<std::string> sso_subject;
  std::optional<Time> sso_at;
  Time last_seen{};
  // Unlike sso_at this is not optional, so it cannot be null: a session with no passkey time given
  // carries Time{}. Only passkey_cred can say by null that there is no credential.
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
  KeyID kid;
  OrgID org_id;
  PersonID user_id;
};
BOOST_DESCRIBE_STRUCT(RevokeKidOrgUserSessionsParams, (), (kid, org_id, user_id))

struct ResetKidSessionPasskeysParams {
  NamedKey kid;
  OrgID org_id;
};
BOOST_DESCRIBE_STRUCT(ResetKidSessionPasskeysParams, (), (kid, org_id))

struct ResetOrgSessionPasskeysParams {
  std::string user_id;
  OrgID org_id;
};
BOOST_DESCRIBE_STRUCT(ResetOrgSessionPasskeysParams, (), (user_id, org_id))

struct InsertStepUpTicketParams {
  std::string id;
  Bytes nonce;
  std::string session_id;
  std::string kid;
  OrgID org_id;
  // verb and args_hash are neighbouring strings, so positional initializers can swap them
  // unnoticed. Naming the fields avoids that, and C++20 then holds the names to declaration order.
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
  // WebAuthn's signature counter is an unsigned 32-bit number. The signed 64-bit type holds its
  // whole range, up to 4294967295, where int32_t would stop at 2147483647.
  int64_t sign_count = 0;
  std::vector<std::string> transports;
  std::string name;
  std::optional<Bytes> aaguid;
  // Three states: null, false and true. Testing the optional itself asks only whether a value is
  // present, so one that holds false passes an if; compare with true or read the value to get the
  // flag. The same goes for backup_state.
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
  // The row leaves out public_key, transports and user_handle, so it can describe a passkey but
  // not check a signature.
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
  // An unset count is sent as 0 like any other number. The field is the new total, not a step: to
  // go from 7 to 8, pass 8.
  int64_t sign_count = 0;
};
BOOST_DESCRIBE_STRUCT(SetPasskeyCountParams, (), (credential_id, sign_count))

struct SetPasskeyStateParams {
  Bytes credential_id;
  // The count travels with the two backup flags, so a caller that wants to change only the flags
  // must still fill it in; otherwise the default 0 goes to the statement.
  int64_t sign_count = 0;
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
};
BOOST_DESCRIBE_STRUCT(SetPasskeyStateParams, (),
                      (credential_id, sign_count, backup_eligible, backup_state))

// People and identities.
Result<User> GetUser(const Context& ctx, DBTX& db, const NamedPerson& args);

Result<User> GetUserByIdentity(const Context& ctx, DBTX& db, const GetUserByIdentityParams& args);

Result<User> GetVisitorByHomeSub(const Context& ctx, DBTX& db,
                                 const GetVisitorByHomeSubParams& args);

Result<bool> IdentTaken(const Context& ctx, DBTX& db, const IdentTakenParams& args);

Status InsertUser(const Context& ctx, DBTX& db, const InsertUserParams& args);

Status InsertVisitor(const Context& ctx, DBTX& db, const InsertVisitorParams& args);

Status MarkUserRemoved(const Context& ctx, DBTX& db, const MarkUserRemovedParams& args);

Status InsertUserIdentity(const Context& ctx, DBTX& db, const InsertUserIdentityParams& args);

Result<std::vector<ListUserIdentitiesRow>> ListUserIdentities(const Context& ctx, DBTX& db,
                                                              const NamedPerson& args);

Status DeleteUserIdentities(const Context& ctx, DBTX& db, const std::string& args);

Result<std::vector<ListPeopleRow>> ListPeople(const Context& ctx, DBTX& db,
                                              const std::vector<std::string>& args);

Result<std::vector<std::string>> ListPersonOrgs(const Context& ctx, DBTX& db,
                                                const NamedPerson& args);

Result<std::vector<std::string>> ListIssuerOrgs(const Context& ctx, DBTX& db,
                                                const std::string& args);

Result<std::vector<std::string>> OutsideTechOrgs(const Context& ctx, DBTX& db, const KeyID& args);

// Sessions and step-up tickets.
Status InsertSession(const Context& ctx, DBTX& db, const InsertSessionParams& args);

Result<Session> GetSession(const Context& ctx, DBTX& db, const std::string& args);

Status TouchSession(const Context& ctx, DBTX& db, const TouchSessionParams& args);

Status RevokeSession(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> RevokeUserSessions(const Context& ctx, DBTX& db, const std::string& args);

// The person's open sessions of the key that are valid for the org.
Result<int64_t> RevokeKidOrgUserSessions(const Context& ctx, DBTX& db,
                                         const RevokeKidOrgUserSessionsParams& args);

Result<std::string> LatestSessionUserByKid(const Context& ctx, DBTX& db, const std::string& args);

Status SetSessionPasskey(const Context& ctx, DBTX& db, const SetSessionPasskeyParams& args);

Status ResetSessionPasskey(const Context& ctx, DBTX& db, const std::string& args);

// This reset and the next two differ in what they are given: a person and a credential here, then
// a key and an org, then a person and an org. They return only a Status, so the caller does not
// learn how many sessions were changed.
Status ResetCredSessionPasskeys(const Context& ctx, DBTX& db,
                                const ResetCredSessionPasskeysParams& args);

Status ResetKidSessionPasskeys(const Context& ctx, DBTX& db,
                               const ResetKidSessionPasskeysParams& args);

Status ResetOrgSessionPasskeys(const Context& ctx, DBTX& db,
                               const ResetOrgSessionPasskeysParams& args);

Status InsertStepUpTicket(const Context& ctx, DBTX& db, const InsertStepUpTicketParams& args);

Result<StepupTicket> BurnStepUpTicket(const Context& ctx, DBTX& db, const std::string& args);

Status PurgeStepUpTickets(const Context& ctx, DBTX& db, const Time& args);

// Passkeys.
Result<Passkey> GetPasskey(const Context& ctx, DBTX& db, const Bytes& args);

Status InsertPasskey(const Context& ctx, DBTX& db, const InsertPasskeyParams& args);

Result<std::vector<ListUserPasskeysRow>> ListUserPasskeys(const Context& ctx, DBTX& db,
                                                          const NamedPerson& args);

Status SetPasskeyCount(const Context& ctx, DBTX& db, const SetPasskeyCountParams& args);

Status SetPasskeyState(const Context& ctx, DBTX& db, const SetPasskeyStateParams& args);

// The string is the only argument besides the context and db. No credential id can be given, so a
// caller cannot narrow this to one passkey.
Status DeleteUserPasskeys(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
