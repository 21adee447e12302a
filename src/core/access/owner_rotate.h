// Rotating an Owner passkey: an Owner replaces their one Owner credential
// by another passkey already registered to them. The request files an
// anchor-use approval of the rotation body, which the current Owner
// passkey approves; the finish brings the new passkey's assertion over the
// same challenge, the signer swaps the credential, and control deletes the
// old passkey and ends the Owner's other sessions and admin devices. Safe
// from any thread; the signer serialises one org's changes.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/access/owner_bind.h"
#include "core/service/errors.h"

namespace korvel::core {

struct Core;

// The signer's answer and the counts of control's cleanup.
struct RotateResult {
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  bool already = false;  // the signer had made this very rotation before
  int64_t devices_revoked = 0;
  int64_t sessions_revoked = 0;
  int64_t approvals_denied = 0;
  bool old_passkey_deleted = false;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"already"};
};
BOOST_DESCRIBE_STRUCT(RotateResult, (),
                      (user, old_credential_id, new_credential_id, already, devices_revoked,
                       sessions_revoked, approvals_denied, old_passkey_deleted))

// Asks to replace user's Owner credential in org by the passkey
// new_credential_id, from the Owner's own session (actor "user:<user>").
// Refusals: "an Owner rotates only their own Owner passkey, from their own
// session (decision 468)", "%s holds %d Owner credentials in %s; a
// rotation replaces exactly one (decision 466)", "that passkey is already
// your Owner passkey: ...", "not found: no passkey with that credential id
// ...", "that passkey belongs to another person", "that passkey changed
// while the rotation was asked: ask again".
// user is the session's person, none for a session without one.
Result<PendingBind> RequestOwnerRotate(Core& c, const Context& ctx, const OrgID& org,
                                       const std::optional<PersonID>& user, std::string_view actor,
                                       const Bytes& new_credential_id);

// What finishes a rotation: its approval id and the new passkey's
// assertion (raw JSON) over the approval's challenge. Views, read during the
// call only.
struct RotateFinish {
  std::string_view approval_id;
  std::string_view new_assertion;
};

// Finishes the rotation from the rotating Owner's own session (its token)
// and device (device_kid), which stay live. A cleanup that failed after the
// signer acted comes back beside the answer and completes when the same
// approval is finished again. A session with no device keeps none of the
// person's admin devices.
Answered<RotateResult> FinishOwnerRotate(Core& c, const Context& ctx, const OrgID& org,
                                         const RotateFinish& finish, std::string_view session_token,
                                         const std::optional<KeyID>& device_kid,
                                         std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::RotateResult);
