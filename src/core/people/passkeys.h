// A person's passkeys as seen and managed by the person, or by someone who
// stands above every role the person holds: the list, and the removal of
// one passkey. Both act only in the person's home org; an Owner credential
// (or one an owner rotation in flight is about to make one) and the last
// passkey are never removed here. Each call runs one org transaction.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct PersonPasskey {
  std::string credential_id;  // unpadded base64url
  std::string name;
  Time created_at{};
  int64_t sign_count = 0;
  std::string aaguid;  // 8-4-4-4-12 lower-case hex, only for a 16-byte AAGUID
  std::optional<bool> backup_eligible;
  std::optional<bool> backup_state;
  std::vector<std::string> owner_in;  // orgs where it is the person's Owner credential
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"aaguid", "backup_eligible",
                                                                  "backup_state", "owner_in"};
};
BOOST_DESCRIBE_STRUCT(PersonPasskey, (),
                      (credential_id, name, created_at, sign_count, aaguid, backup_eligible,
                       backup_state, owner_in))

struct RemovedPasskey {
  std::string user;
  std::string credential_id;  // unpadded base64url
  std::string name;
  int64_t sessions_revoked = 0;
  int64_t passkeys_left = 0;
  std::string next;
};
BOOST_DESCRIBE_STRUCT(RemovedPasskey, (),
                      (user, credential_id, name, sessions_revoked, passkeys_left, next))

// The person's passkeys, oldest first.
Result<std::vector<PersonPasskey>> ListPersonPasskeys(Core& c, const Context& ctx, const OrgID& org,
                                                      const PersonID& user_id,
                                                      std::string_view actor);

// Removes one passkey and ends the person's sessions (but the caller's own
// when they remove their own passkey, by the token given).
Result<RemovedPasskey> RemovePersonPasskey(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user_id, std::string_view token,
                                           std::span<const uint8_t> credential_id,
                                           std::string_view actor);

// Who may manage the person's passkeys, inside the request org's
// transaction: the person's orgs (where they hold a role, then the request's
// org). The scope is back on the request's org on every return.
Result<std::vector<std::string>> passkeyTarget(const Context& ctx, store::Tx& tx, const OrgID& org,
                                               const PersonID& user_id, std::string_view actor);

// Where the credential serves an Owner among the orgs: where it is the
// person's Owner credential, and where a live owner rotation would make it
// one. The scope is back on the request's org on every return.
struct OwnerUse {
  std::vector<std::string> owner;
  std::vector<std::string> rotating;
};
Result<OwnerUse> ownerUse(const Context& ctx, store::Tx& tx, const OrgID& org,
                          const std::vector<std::string>& orgs, const PersonID& user_id,
                          std::span<const uint8_t> credential_id);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::RemovedPasskey);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::PersonPasskey>);
