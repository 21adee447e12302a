// Owner emergency keys on control's side: an Owner who lost every approved
// admin device approves the one they are signed in on, once, with a
// signature by their emergency key. Control keeps only the public key and
// its set id. Each call runs its own org transactions, except
// retireEmergencyKeys, which runs in its caller's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct EmergencyKey {
  std::string set_id;
  Time made_at{};
  std::optional<Time> used_at;
  std::string used_for_kid;
  std::optional<Time> retired_at;
  std::string retired_by;
  bool active = false;  // neither used nor retired
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"used_at", "used_for_kid",
                                                                  "retired_at", "retired_by"};
};
BOOST_DESCRIBE_STRUCT(EmergencyKey, (),
                      (set_id, made_at, used_at, used_for_kid, retired_at, retired_by, active))

// Registers the Owner's new key (retiring their active one) in their home
// org; the set id must be the key's, exactly.
Result<EmergencyKey> RegisterEmergencyKey(Core& c, const Context& ctx, const OrgID& org,
                                          const PersonID& user_id, std::string_view set_id,
                                          std::span<const uint8_t> public_key,
                                          std::string_view actor);

// Cancels the Owner's active key; its set id.
Result<std::string> RetireEmergencyKey(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user_id, std::string_view actor);

// Retires every active key of the person in the transaction's org with the
// given retired-by text; their set ids. Writes no audit line.
Result<std::vector<std::string>> retireEmergencyKeys(const Context& ctx, store::Tx& tx,
                                                     const PersonID& user_id,
                                                     std::string_view retired_by);

// The person's keys in the org, newest first (none for no person: the
// operator asks).
Result<std::vector<EmergencyKey>> EmergencyKeys(Core& c, const Context& ctx, const OrgID& org,
                                                const std::optional<PersonID>& user_id);

// Approves the caller's pending admin device with a signature by their
// active key, spending it; the set id used. A refusal for the key's sake is
// audited on its own, whatever became of the recovery's transaction.
Result<std::string> RecoverOwnerDevice(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user_id, const KeyID& kid,
                                       std::span<const uint8_t> signature, std::string_view actor);

// Nothing when the org is the person's home org; else a refusal or the read
// error.
Status homeOwner(Core& c, const Context& ctx, const OrgID& org, const PersonID& user_id);

// Whether the credential is one of the person's Owner credentials in the
// org (never for no person).
Result<bool> OwnerCredential(Core& c, const Context& ctx, const OrgID& org,
                             const std::optional<PersonID>& user_id,
                             std::span<const uint8_t> credential_id);

// Raises the Alarm hook and an "admin-change" notice; nothing on a dry run.
void emergencyAlarm(Core& c, const Context& ctx, const OrgID& org, std::string_view kind,
                    std::string_view text);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::EmergencyKey);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::EmergencyKey>);
