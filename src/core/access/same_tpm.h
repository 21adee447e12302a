// The same-TPM check of a join: whether the console key and the machine key
// that a computer brings were both certified by one attestation key (AIK) of
// its TPM for this join's challenge, and whether that AIK's certificate
// chains to a pinned TPM manufacturer root. The check never fails: every
// defect is an answer of not proven, with its reason. Also the loading of
// the control's configured TPM roots, which must each match the built-in
// pinned list. Pure functions of their input; safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/config/access_config.h"
#include "protocol/keys.h"

namespace korvel::core {

// SHA-256 fingerprints (lower-case hex) of the DER of the TPM manufacturer
// roots this build trusts: the Infineon OPTIGA(TM) RSA Root CA.
inline constexpr std::array<std::string_view, 1> kPinnedTPMRoots{
    "899e35474c9807eb4c7f2f7a12da0028fb250cd02154d0009fca7d9c66574f3b"};

// The fingerprints a check pins; production passes kPinnedTPMRoots (the
// default), tests a list of their own test root.
using PinnedRoots = std::span<const std::string_view>;

// Accepts the DER certificate when its fingerprint is pinned; otherwise
// "tpm_roots: %q isn't a pinned TPM root (sha256 %x)" with its subject's
// common name.
Status LoadTPMRoot(std::span<const uint8_t> der, PinnedRoots pinned = kPinnedTPMRoots);

// The control start's roots: every "CERTIFICATE" block of each file, each
// parsed and passed to LoadTPMRoot, as DER. With chain (same_tpm_chain)
// and no root: "same_tpm_chain needs tpm_roots".
Result<std::vector<Bytes>> LoadTPMRoots(std::span<const std::string> paths, bool chain,
                                        PinnedRoots pinned = kPinnedTPMRoots);

// The check itself (SameTPMInput and SameTPMResult are in
// core/config/access_config.h).
SameTPMResult sameTPM(const SameTPMInput& in, PinnedRoots pinned = kPinnedTPMRoots);

// The built-in check of Access::SameTPM, over the given pins (the
// built-in ones by default; tests pin a root of their own). Pins outlive it.
class PinnedSameTPM final : public SameTPMCheck {
 public:
  explicit PinnedSameTPM(PinnedRoots pinned = kPinnedTPMRoots) : pinned_(pinned) {}
  SameTPMResult Check(const SameTPMInput& in) const override { return sameTPM(in, pinned_); }

 private:
  PinnedRoots pinned_;
};

// The parts of the check, each giving the error text the check quotes.

// The AIK's RSA public key from its TPMT_PUBLIC: a restricted signing key
// fixed to its TPM.
Result<crypto::PublicKey> aikKey(std::span<const uint8_t> aik_public);

// Ok when attest is a TPM-made certify, signed by aik, over extra_data, of
// the TPM key whose public area is `pub` and which is the join's key (alg,
// raw).
Status verifyCertify(std::span<const uint8_t> attest, std::span<const uint8_t> sig,
                     std::span<const uint8_t> pub, const crypto::PublicKey& aik,
                     std::span<const uint8_t> extra_data, std::string_view alg,
                     std::span<const uint8_t> raw);

// The AIK certificate (DER), checked to chain at now through the further
// certificates to a pinned one of roots, to be no CA, to carry the AIK EKU
// and to certify aik.
Result<Bytes> verifyAIKChain(const std::vector<Bytes>& chain, const crypto::PublicKey& aik,
                             const std::vector<Bytes>& roots, Time now,
                             PinnedRoots pinned = kPinnedTPMRoots);

// Whether the DER certificate's extended key usages name 2.23.133.8.3.
bool hasAIKEKU(std::span<const uint8_t> der);

// The TPM manufacturer attribute (2.23.133.2.1) in the DER certificate's
// subject alternative names; empty when there is none.
std::string tpmManufacturer(std::span<const uint8_t> der);

// The DER encoding (06, length, content) of a dotted object identifier;
// empty when it doesn't encode.
Bytes mustMarshalOID(std::string_view oid);

}  // namespace korvel::core
