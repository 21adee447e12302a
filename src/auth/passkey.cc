/*
 * Judges WebAuthn responses against the stored credential and the relying party's settings. Both
 * free assertion functions and the PasskeyStore method run one shared check, which differs between
 * them only in whether an equal sign counter passes. Registration goes through similar challenge,
 * parsing, ceremony and flag steps, but has no credential to look up. A function returns at its
 * first refusal, so the order of the steps decides which code a caller sees. The store method
 * alone calls Update, after the checks have passed.
 */
#include "auth/passkey.h"

#include <fmt/format.h>

#include "auth/refusal.h"
#include "auth/webauthn.h"

namespace korvel::auth {
namespace {

constexpr size_t kMinChallenge = 16;

const char* Bool(bool b) { return b ? "true" : "false"; }

Result<Assertion> Check(std::string_view rp_id, const std::vector<std::string>& origins,
                        std::span<const uint8_t> response, const CredentialLookup& lookup,
                        std::span<const uint8_t> challenge, bool seen) {
  // Counts raw bytes, before base64url: 15 are refused, 16 pass. Coming first, it spares a short
  // challenge the parse and the lookup.
  if (challenge.size() < kMinChallenge)
    return Fail(Refuse("passkey_challenge", "challenge too short"));
  auto parsed = webauthn::ParseAssertionResponse(response);
  if (!parsed) return Fail(Refuse("passkey_malformed", parsed.error()));
  const webauthn::AssertionResponse& r = *parsed;
  // A lookup that fails returns its own error from here; only an empty result becomes the
  // passkey_unknown refusal.
  auto found = KORVEL_TRY(lookup(r.raw_id));
  if (!found) return Fail(Refuse("passkey_unknown", "unknown credential"));
  const Credential& cred = *found;

  // A stored handle must match exactly, so an assertion that sends none is refused. Without one,
  // the sent handle is compared with UserID as text, and only if both are non-empty.
  if (!cred.UserHandle.empty()) {
    if (r.user_handle != cred.UserHandle)
      return Fail(Refuse("passkey_user", "the assertion's user handle isn't the credential's"));
  } else if (!r.user_handle.empty() && !cred.UserID.empty() &&
             AsText(r.user_handle) != cred.UserID) {
    return Fail(Refuse("passkey_user", "the assertion's user handle isn't the credential's user"));
  }

  webauthn::Expectation want{B64UrlEncode(challenge), std::string(rp_id), origins};
  // The counter and flags used below sit in authenticator data that the signature covers, so they
  // are judged only once the ceremony has passed.
  if (auto st = webauthn::VerifyAssertionCeremony(r, want, cred.PublicKey); !st)
    return Fail(Refuse("passkey_verify", st.error().Text()));

  const uint32_t now = r.auth.sign_count, stored = cred.SignCount;
  // Zero on both sides passes, as for an authenticator that keeps no counter. Otherwise 5 to 6
  // passes, 5 to 5 only when `seen`, and 5 to 4 or 3 to 0 is refused.
  if (!((now == 0 && stored == 0) || now > stored || (seen && now == stored)))
    return Fail(Refuse("passkey_counter",
                       fmt::format("the sign counter didn't advance ({} after {}): a cloned "
                                   "authenticator?",
                                   now, stored)));
  const bool be = r.auth.Has(webauthn::kFlagBE), bs = r.auth.Has(webauthn::kFlagBS);
  if (bs && !be)
    return Fail(
        Refuse("passkey_flags", "backed up but not backup-eligible: an invalid authenticator"));
  // The first operand asks whether a value is stored, not whether it is true: a stored false still
  // refuses a set flag, while an unknown one skips the test.
  if (cred.BackupEligible && *cred.BackupEligible != be)
    return Fail(Refuse("passkey_flags",
                       fmt::format("the backup-eligible flag changed ({} after {}): another "
                                   "authenticator",
                                   Bool(be), Bool(*cred.BackupEligible))));
  Assertion out;
  out.Credential = cred;
  out.NewCount = now;
  out.UV = r.auth.Has(webauthn::kFlagUV);
  out.BackupEligible = be;
  out.BackupState = bs;
  return out;
}

}  // namespace

Result<Assertion> VerifyAssertion(std::string_view rp_id, const std::vector<std::string>& origins,
                                  std::span<const uint8_t> response, const CredentialLookup& lookup,
                                  std::span<const uint8_t> challenge) {
  return Check(rp_id, origins, response, lookup, challenge, false);
}

Result<Assertion> VerifyAssertionSeen(std::string_view rp_id,
                                      const std::vector<std::string>& origins,
                                      std::span<const uint8_t> response,
                                      const CredentialLookup& lookup,
                                      std::span<const uint8_t> challenge) {
  return Check(rp_id, origins, response, lookup, challenge, true);
}

Result<Credential> VerifyRegistration(std::string_view rp_id,
                                      const std::vector<std::string>& origins,
                                      std::span<const uint8_t> response,
                                      std::span<const uint8_t> challenge) {
  if (challenge.size() < kMinChallenge)
    return Fail(Refuse("passkey_challenge", "challenge too short"));
  auto parsed = webauthn::ParseRegistrationResponse(response);
  if (!parsed) return Fail(Refuse("passkey_malformed", parsed.error()));
  const webauthn::RegistrationResponse& r = *parsed;
  webauthn::Expectation want{B64UrlEncode(challenge), std::string(rp_id), origins};
  if (auto st = webauthn::VerifyRegistrationCeremony(r, want); !st)
    return Fail(Refuse("passkey_verify", st.error().Text()));
  const bool be = r.auth.Has(webauthn::kFlagBE), bs = r.auth.Has(webauthn::kFlagBS);
  if (bs && !be)
    return Fail(
        Refuse("passkey_flags", "backed up but not backup-eligible: an invalid authenticator"));
  Credential c;
  c.ID = r.auth.credential_id;
  c.PublicKey = r.auth.credential_public_key;
  c.AAGUID = r.auth.aaguid;
  c.SignCount = r.auth.sign_count;
  c.BackupEligible = be;
  c.BackupState = bs;
  c.AttFmt = r.fmt;
  // Self attestation counts too: the format "packed" gives true with or without a certificate.
  c.Attested = !r.fmt.empty() && r.fmt != "none";
  return c;
}

Result<std::string> PasskeyStore::VerifyAssertion(const Context& ctx, std::string_view /*org*/,
                                                  std::span<const uint8_t> assertion,
                                                  std::span<const uint8_t> challenge) const {
  CredentialLookup lookup = [&](std::span<const uint8_t> id) -> Result<std::optional<Credential>> {
    // An unset Lookup makes each credential unknown; calling an empty std::function would throw
    // instead.
    if (!Lookup) return std::optional<Credential>();
    return Lookup(ctx, id);
  };
  const Assertion a = KORVEL_TRY(Check(RP.id, RP.origins, assertion, lookup, challenge, Seen));
  if (!a.UV) return Fail(Refuse("passkey_uv", "user verification is required"));
  const Credential& c = a.Credential;
  // Eligibility matters only while unknown, since Check has refused a changed one. Stored 7 and
  // sent 9 is a change; 0 and 0 with the same flags is not.
  const bool changed =
      a.NewCount != c.SignCount || !c.BackupEligible || a.BackupState != c.BackupState;
  // A failed write returns here, before the user id is handed out. `a` still holds the credential
  // as looked up, so Update gets old and new values together.
  if (Update && !Seen && changed) KORVEL_TRY(Update(ctx, c.ID, a));
  return c.UserID;
}

}  // namespace korvel::auth
