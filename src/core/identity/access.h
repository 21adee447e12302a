// The keys that sign people's requests and the proofs of identity those
// requests carry: recording a signing key with its replay counter, and
// checking an SSO token or a passkey assertion over the request's nonce.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "base/role.h"

namespace korvel::store {
class Tx;
}
namespace korvel::protocol {
struct Verified;
struct UserAuth;
}  // namespace korvel::protocol

namespace korvel::core {

struct Core;

// Records the request's signing key in identity_keys when absent (no kind
// is stored as none; a known key keeps its first kind), locks its counter
// row, refuses a key that is not active ("this key is <status>") and
// accepts the request's counter through the 64-wide window ("replay"
// protocol errors), storing the new window. Commits nothing itself: a
// refusal leaves nothing once the caller's transaction returns it.
Status acceptKey(const Context& ctx, store::Tx& tx, const protocol::Verified& req,
                 std::optional<IdentityKeyKind> kind);

// A person's checked proof of identity.
struct Proof {
  std::vector<Role> Roles;  // left empty here
  std::string UserID;
  std::vector<std::string> AMR;
  std::vector<auth::Rule> Rules;         // the token's rules for this person; none for a passkey
  std::optional<auth::OIDCClaims> OIDC;  // the token's claims; none for a passkey
};

// The MFA methods an SSO token must show when no passkey stands beside it.
inline constexpr std::string_view kMFAMethods[] = {"hwk", "fido", "mfa"};

// Checks the proof carried in a signed request over its nonce: kind "oidc"
// (an ID token with MFA, bound to a person) or "passkey" (an assertion over
// the nonce's challenge, user verification required). Neither the person's
// membership in the org nor their removal is checked. The org as the
// request named it, the text the verifiers take: a sign-in names it by
// handle or id (or not at all) and resolves it only after the proof.
Result<Proof> VerifyProof(Core& c, const Context& ctx, const NamedOrg& org, std::string_view nonce,
                          const protocol::UserAuth& auth);

}  // namespace korvel::core
