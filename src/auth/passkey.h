// Passkeys: whether a WebAuthn assertion or registration response proves a
// person for one relying party, with the system's own rules around the
// ceremony (which credential, whose user handle, how the sign counter and
// backup flags may move, user verification) and the write-back of new
// counts. The functions keep no state; a PasskeyStore only reads its fields,
// so calls may run on any number of threads as far as Lookup/Update allow.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace korvel::auth {

// A relying party: its id (a domain name) and the origins it accepts.
struct RP {
  std::string id;
  std::vector<std::string> origins;
};
BOOST_DESCRIBE_STRUCT(RP, (), (id, origins))

// A stored passkey as the verifiers see it.
struct Credential {
  Bytes ID;
  Bytes PublicKey;  // the COSE key as the authenticator gave it
  uint32_t SignCount = 0;
  std::string UserID;
  Bytes UserHandle;                    // may be empty
  std::optional<bool> BackupEligible;  // unknown until first seen
  bool BackupState = false;
  Bytes AAGUID;
  std::string AttFmt;
  bool Attested = false;
};

// A verified assertion.
struct Assertion {
  auth::Credential Credential;  // as looked up, before any update
  uint32_t NewCount = 0;
  bool UV = false;
  bool BackupEligible = false;
  bool BackupState = false;
};

// Finds a stored credential by id; nullopt without error means unknown.
using CredentialLookup =
    std::function<Result<std::optional<Credential>>(std::span<const uint8_t> id)>;

// Assertion check: challenge of 16+ bytes, response parsed, credential
// known, user handle, the WebAuthn ceremony (user presence and verification
// required), a sign counter that advances, and consistent backup flags.
// Refusals "passkey_..."; errors of `lookup` pass through.
Result<Assertion> VerifyAssertion(std::string_view rp_id, const std::vector<std::string>& origins,
                                  std::span<const uint8_t> response, const CredentialLookup& lookup,
                                  std::span<const uint8_t> challenge);
// The same, but an unchanged sign counter passes (re-checks of assertions
// already accepted once).
Result<Assertion> VerifyAssertionSeen(std::string_view rp_id,
                                      const std::vector<std::string>& origins,
                                      std::span<const uint8_t> response,
                                      const CredentialLookup& lookup,
                                      std::span<const uint8_t> challenge);

// Registration check: a new Credential (the caller fills UserID and
// UserHandle) or a refusal "passkey_...".
Result<Credential> VerifyRegistration(std::string_view rp_id,
                                      const std::vector<std::string>& origins,
                                      std::span<const uint8_t> response,
                                      std::span<const uint8_t> challenge);

class PasskeyVerifier {
 public:
  virtual ~PasskeyVerifier() = default;
  // The user id of the credential that made the assertion, or an error.
  virtual Result<std::string> VerifyAssertion(const Context& ctx, std::string_view org,
                                              std::span<const uint8_t> assertion,
                                              std::span<const uint8_t> challenge) const = 0;
};

// A passkey verifier bound to one relying party and the caller's storage.
class PasskeyStore final : public PasskeyVerifier {
 public:
  using Lookup_t =
      std::function<Result<std::optional<Credential>>(const Context&, std::span<const uint8_t>)>;
  using Update_t =
      std::function<Status(const Context&, std::span<const uint8_t>, const Assertion&)>;

  auth::RP RP;
  // Accept an unchanged count and never write back (re-checks of
  // assertions another process already accepted).
  bool Seen = false;
  Lookup_t Lookup;
  Update_t Update;  // optional

  // The org id is not consulted: the credential id alone finds the
  // credential. Demands user verification ("passkey_uv") and stores a
  // changed count or backup flag through Update (its error fails the call).
  Result<std::string> VerifyAssertion(const Context& ctx, std::string_view org,
                                      std::span<const uint8_t> assertion,
                                      std::span<const uint8_t> challenge) const override;
};

}  // namespace korvel::auth
