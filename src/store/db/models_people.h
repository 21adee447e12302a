// Whole-row records of the instance tables of people, sessions, step-up
// tickets and passkeys: one field per column in the table's column order,
// named after the column, nullable columns as std::optional. Plain values;
// safe to share read-only between threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// One person of this instance, or a visiting account (home_sub present).
struct User {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> home_org;
  std::string ident;
  std::optional<Time> removed_at;
  std::optional<std::string> home_sub;
  bool operator==(const User&) const = default;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, display_name, email, created_at, updated_at, home_org, ident, removed_at,
                       home_sub))

// One sign-in of one person on one device key.
struct Session {
  std::string id;
  std::string user_id;
  std::vector<std::string> org_ids;
  std::string kid;
  std::vector<std::string> amr;
  Time expires_at{};
  Time created_at{};
  Time updated_at{};
  std::optional<Time> revoked_at;
  Time last_seen{};
  std::optional<std::string> sso_issuer;
  std::optional<std::string> sso_subject;
  std::optional<Time> sso_at;
  Time passkey_at{};
  std::optional<Bytes> passkey_cred;
  bool operator==(const Session&) const = default;
};
BOOST_DESCRIBE_STRUCT(Session, (),
                      (id, user_id, org_ids, kid, amr, expires_at, created_at, updated_at,
                       revoked_at, last_seen, sso_issuer, sso_subject, sso_at, passkey_at,
                       passkey_cred))

// A single-use step-up permission not yet used.
struct StepupTicket {
  std::string id;
  Bytes nonce;
  std::string session_id;
  std::string kid;
  OrgID org_id;
  std::string verb;
  std::string args_hash;
  Time expires_at{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const StepupTicket&) const = default;
};
BOOST_DESCRIBE_STRUCT(StepupTicket, (),
                      (id, nonce, session_id, kid, org_id, verb, args_hash, expires_at, created_at,
                       updated_at))

// One registered WebAuthn credential.
struct Passkey {
  std::string user_id;
  Bytes credential_id;
  Bytes public_key;
  int64_t sign_count = 0;
  std::vector<std::string> transports;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::optional<Bytes> aaguid;
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
  std::string att_fmt;
  bool attested = false;
  std::optional<Bytes> user_handle;
  bool operator==(const Passkey&) const = default;
};
BOOST_DESCRIBE_STRUCT(Passkey, (),
                      (user_id, credential_id, public_key, sign_count, transports, created_at,
                       updated_at, name, aaguid, backup_eligible, backup_state, att_fmt, attested,
                       user_handle))

}  // namespace korvel::store::db
