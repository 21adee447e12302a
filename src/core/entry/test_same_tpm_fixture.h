// Test support for the same-TPM check: a small X.509 CA (a P-256 root, its
// intermediates and AIK certificates with the AIK usage and a manufacturer
// in the subject alternative name) and a software "TPM": an RSA AIK with its
// TPMT_PUBLIC that signs certify attestations the test shapes at will, for
// the defects a real TPM never makes; and a check with a fixed answer.
// Test-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "core/access/tpm_structs.h"
#include "core/config/access_config.h"
#include "crypto/key.h"
#include "protocol/join.h"
#include "protocol/keys.h"

namespace korvel::core::same_tpm_testing {

// A same-TPM check that gives every join one fixed answer.
class FixedSameTPM final : public SameTPMCheck {
 public:
  explicit FixedSameTPM(SameTPMResult answer) : answer_(std::move(answer)) {}
  SameTPMResult Check(const SameTPMInput&) const override { return answer_; }

 private:
  SameTPMResult answer_;
};

// What an issued certificate carries.
struct CertSpec {
  std::string cn = "AIK";
  bool ca = false;
  bool aik_eku = true;
  std::string manufacturer = "id:53574D00";          // empty: no subject alternative name
  Time not_before = FromUnixSeconds(1'577'836'800);  // 2020-01-01
  Time not_after = FromUnixSeconds(2'840'140'800);   // 2060-01-01
  // Further extensions as they go on the wire: dotted OID and value bytes.
  std::vector<std::pair<std::string, Bytes>> raw_exts;
};

class TestCA {
 public:
  // A self-signed CA.
  static TestCA Root(const std::string& cn);
  // A CA this one signs.
  TestCA Intermediate(const std::string& cn) const;
  // A certificate of subject signed by this CA (DER).
  Bytes Issue(const crypto::PublicKey& subject, const CertSpec& spec) const;

  const Bytes& der() const { return der_; }
  std::string fingerprint() const;  // SHA-256 hex of der()

 private:
  crypto::PrivateKey key_;
  Bytes der_;
};

// The DER certificate's PEM text.
std::string CertPEM(const Bytes& der);

// The TPMT_PUBLIC of a TPM-made P-256 signing key holding point (65 bytes).
tpm::Public P256Public(std::span<const uint8_t> point);

// A software attestation key: restricted RSA signing, fixed to its "TPM".
struct SoftAIK {
  crypto::PrivateKey key;
  tpm::Public pub;
  Bytes public_area;  // MarshalPublic(pub)

  static SoftAIK Make();
  // A TPM-generated certify of the key with that public area over extra.
  tpm::Attest Certify(std::span<const uint8_t> public_area, std::span<const uint8_t> extra) const;
  // The claim of attest (signed here) for that public area.
  protocol::SameTPMKeyClaim Claim(const tpm::Attest& attest, Bytes public_area) const;
};

}  // namespace korvel::core::same_tpm_testing
