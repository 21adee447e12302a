// Test-only: a software WebAuthn authenticator with a real P-256 or Ed25519
// credential key that makes assertion and registration responses (client
// data JSON, authenticator data, COSE key, "none" and "packed" attestation
// objects) in the JSON form browsers give, with knobs to make them wrong in
// one way at a time. Not thread-safe: one test drives one authenticator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/webauthn.h"
#include "base/encoding.h"
#include "crypto/key.h"

namespace korvel::auth::testing {

inline constexpr std::string_view kTestRpId = "app.example.com";
inline constexpr std::string_view kTestOrigin = "https://app.example.com";

struct ClientDataOpts {
  std::string type;                      // empty: the ceremony's own
  std::optional<std::string> challenge;  // text instead of the real one
  std::string origin = std::string(kTestOrigin);
  bool cross_origin = false;
  std::string top_origin;
  std::string token_binding;  // raw JSON value of "tokenBinding"; empty: none
};

struct AuthDataOpts {
  std::string rp_id = std::string(kTestRpId);
  uint8_t flags = webauthn::kFlagUP | webauthn::kFlagUV;
  std::optional<uint32_t> count;  // otherwise the counter advances by one
  Bytes user_handle;              // assertions only; empty: none sent
  bool bad_signature = false;
};

enum class Attestation { kNone, kPackedSelf, kPackedCert };

struct RegOpts {
  Attestation attestation = Attestation::kNone;
  std::string fmt;                  // overrides the format name
  std::optional<int64_t> cose_alg;  // overrides the key's COSE algorithm
  std::optional<Bytes> cose_key;    // attested instead of the credential's own key
  std::string cert_ou = "Authenticator Attestation";
  bool cert_aaguid_mismatch = false;
  std::optional<Bytes> reported_id;  // the id the client reports
  bool none_with_statement = false;
};

// A COSE key map of these labels and values, in this order: a key of a type
// no soft authenticator holds (an RSA key), or one in an unusual order.
using CoseParam = std::variant<int64_t, Bytes>;
Bytes CoseMap(const std::vector<std::pair<int64_t, CoseParam>>& entries);

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(std::string alg = "ES256");  // or "EdDSA"
  // Restores a credential kept elsewhere (the lab build's authenticator file).
  SoftAuthenticator(crypto::PrivateKey key, Bytes id, Bytes aaguid, uint32_t counter);
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const Bytes& credential_id() const { return id_; }
  const Bytes& aaguid() const { return aaguid_; }
  // The credential's COSE public key, with `alg` as its algorithm label.
  Bytes CoseKey(std::optional<int64_t> alg = std::nullopt) const;

  uint32_t counter() const { return counter_; }
  // The raw private key (P-256 scalar or Ed25519 seed).
  Bytes RawKey() const { return key_.RawPrivate(); }
  // Over client data JSON the caller wrote: an assertion's authenticator
  // data and signature, and a registration's "none" attestation object.
  std::pair<Bytes, Bytes> SignOver(std::string_view client_data_json, const AuthDataOpts& ad = {});
  Bytes NoneAttestation(const AuthDataOpts& ad = {});

  std::string Assert(std::span<const uint8_t> challenge, const ClientDataOpts& cd = {},
                     const AuthDataOpts& ad = {});
  std::string Register(std::span<const uint8_t> challenge, const ClientDataOpts& cd = {},
                       const AuthDataOpts& ad = {}, const RegOpts& reg = {});

 private:
  std::string ClientDataJson(std::span<const uint8_t> challenge, const ClientDataOpts& cd,
                             std::string_view type) const;
  Bytes AuthData(const AuthDataOpts& ad, const Bytes* attested_key);
  static Bytes SignWith(const crypto::PrivateKey& key, std::span<const uint8_t> msg);

  std::string alg_;
  crypto::PrivateKey key_;
  Bytes id_;
  Bytes aaguid_;
  uint32_t counter_ = 0;
};

}  // namespace korvel::auth::testing
