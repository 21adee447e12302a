/*
 * Builds X.509 certificates and TPM structures in memory, with OpenSSL doing the certificate
 * encoding. All certificates pass through one builder that fills in a CertSpec and signs with the
 * issuer's key; a TestCA keeps its own certificate as DER and parses it again whenever it issues.
 * The attestation side works in two steps: Certify fills a struct that a test may alter, then
 * Claim marshals and signs it, so the signature covers whatever was altered in between.
 */
#include "core/entry/test_same_tpm_fixture.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "base/sha256.h"
#include "crypto/evp.h"

namespace korvel::core::same_tpm_testing {
namespace {

using crypto::X509Ptr;

// d2i_X509 advances the pointer it is given, hence the local copy. Bytes that don't parse give a
// null X509Ptr.
X509Ptr Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The first i2d call only measures; the second writes and moves p past the end, so out.data()
// can't be passed directly.
Bytes Der(X509* x) {
  int n = i2d_X509(x, nullptr);
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Whole seconds only, rounded down. ASN1_TIME_set picks the encoding by year: UTCTime through
// 2049, GeneralizedTime from 2050, so CertSpec's default dates exercise both.
void SetTime(ASN1_TIME* t, Time at) {
  ASN1_TIME_set(t, static_cast<time_t>(
                       std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count()));
}

// value is OpenSSL config syntax. The context lets "hash" read x's public key and "keyid" read the
// issuer's key identifier, so both must be in place before the call.
void AddConf(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// The value bytes become the extension's content unchecked, so malformed ones can be issued too.
// OpenSSL copies at each step, which is why all three objects are freed here.
void AddRaw(X509* x, const std::string& oid, const Bytes& value, bool critical) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(v, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, v);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(v);
  ASN1_OBJECT_free(obj);
}

// The directory name holding the TPM manufacturer, model and version, as
// a subject alternative name.
void AddManufacturer(X509* x, const std::string& manufacturer) {
  X509_NAME* name = X509_NAME_new();
  auto add = [&](const char* oid, const std::string& value) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    // Position -1 with set 0 appends each attribute as an RDN of its own.
    X509_NAME_add_entry_by_OBJ(name, obj, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
    ASN1_OBJECT_free(obj);
  };
  add("2.23.133.2.1", manufacturer);
  add("2.23.133.2.2", "SW   TPM");
  add("2.23.133.2.3", "id:20191023");
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  gn->type = GEN_DIRNAME;
  // Ownership moves from name to gn to names, so the one GENERAL_NAMES_free below releases all
  // three.
  gn->d.directoryName = name;
  sk_GENERAL_NAME_push(names, gn);
  X509_add1_ext_i2d(x, NID_subject_alt_name, names, 1, 0);
  GENERAL_NAMES_free(names);
}

// A null issuer means self-signed, and signer must then be the subject's own private key;
// otherwise it must be the issuer's.
X509Ptr Make(const crypto::PublicKey& subject, const CertSpec& spec, X509* issuer,
             const crypto::PrivateKey& signer) {
  // Shared by all CAs in the process, so two issuers never repeat a serial.
  static long serial = 1;
  X509Ptr x(X509_new());
  // The field counts from zero: 2 means v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  SetTime(X509_getm_notBefore(x.get()), spec.not_before);
  SetTime(X509_getm_notAfter(x.get()), spec.not_after);
  X509_set_pubkey(x.get(), crypto::Evp(subject));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  // When self-signed, the issuer name is copied from x itself, so the subject has to be filled in
  // first.
  X509* by = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(by));
  AddConf(x.get(), by, NID_subject_key_identifier, "hash");
  if (issuer) AddConf(x.get(), by, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    AddConf(x.get(), by, NID_basic_constraints, "critical,CA:TRUE");
    AddConf(x.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Only leaves get the AIK usage and manufacturer; with spec.ca set, those CertSpec defaults
    // are ignored.
    AddConf(x.get(), by, NID_basic_constraints, "critical,CA:FALSE");
    AddConf(x.get(), by, NID_key_usage, "critical,digitalSignature");
    if (spec.aik_eku) AddConf(x.get(), by, NID_ext_key_usage, "2.23.133.8.3");
    if (!spec.manufacturer.empty()) AddManufacturer(x.get(), spec.manufacturer);
  }
  for (const auto& [oid, value] : spec.raw_exts) AddRaw(x.get(), oid, value, false);
  // Signing comes last because the signature covers every field and extension above.
  X509_sign(x.get(), crypto::Evp(signer), EVP_sha256());
  return x;
}

}  // namespace

TestCA TestCA::Root(const std::string& cn) {
  TestCA ca;
  ca.key_ = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  ca.der_ = Der(Make(ca.key_.Public(), CertSpec{.cn = cn, .ca = true}, nullptr, ca.key_).get());
  return ca;
}

TestCA TestCA::Intermediate(const std::string& cn) const {
  TestCA ca;
  ca.key_ = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  X509Ptr me = Parse(der_);
  ca.der_ = Der(Make(ca.key_.Public(), CertSpec{.cn = cn, .ca = true}, me.get(), key_).get());
  return ca;
}

Bytes TestCA::Issue(const crypto::PublicKey& subject, const CertSpec& spec) const {
  X509Ptr me = Parse(der_);
  return Der(Make(subject, spec, me.get(), key_).get());
}

std::string TestCA::fingerprint() const { return Sha256Hex(der_); }

std::string CertPEM(const Bytes& der) {
  X509Ptr x = Parse(der);
  crypto::BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  char* data = nullptr;
  // data points into the BIO's own buffer; the returned string copies it before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Expects an uncompressed point: byte 0 is the format prefix and is skipped unchecked, bytes 1 to
// 32 are X and 33 to 64 are Y.
tpm::Public P256Public(std::span<const uint8_t> point) {
  tpm::Public p;
  p.type = tpm::kAlgECC;
  p.name_alg = tpm::kAlgSHA256;
  p.attributes = tpm::kAttrFixedTPM | tpm::kAttrFixedParent | tpm::kAttrSensitiveDataOrigin |
                 tpm::kAttrUserWithAuth | tpm::kAttrSign;
  p.scheme = {.scheme = tpm::kAlgECDSA, .hash = tpm::kAlgSHA256};
  p.curve = tpm::kECCNistP256;
  p.ecc_x.assign(point.begin() + 1, point.begin() + 33);
  p.ecc_y.assign(point.begin() + 33, point.end());
  return p;
}

SoftAIK SoftAIK::Make() {
  SoftAIK a;
  a.key = *crypto::PrivateKey::GenerateRSA(2048);
  crypto::RSANumbers n = *a.key.Public().RSA();
  a.pub.type = tpm::kAlgRSA;
  a.pub.name_alg = tpm::kAlgSHA256;
  a.pub.attributes = tpm::kAttrFixedTPM | tpm::kAttrFixedParent | tpm::kAttrSensitiveDataOrigin |
                     tpm::kAttrUserWithAuth | tpm::kAttrRestricted | tpm::kAttrSign;
  a.pub.scheme = {.scheme = tpm::kAlgRSASSA, .hash = tpm::kAlgSHA256};
  a.pub.rsa_key_bits = 2048;
  a.pub.unique = n.n;
  // Marshalled once, here; later changes to pub don't reach public_area.
  a.public_area = tpm::MarshalPublic(a.pub);
  return a;
}

tpm::Attest SoftAIK::Certify(std::span<const uint8_t> public_area,
                             std::span<const uint8_t> extra) const {
  tpm::Attest at;
  at.magic = tpm::kGeneratedValue;
  at.type = tpm::kSTAttestCertify;
  at.qualified_signer = {0x00, 0x0B};
  Digest signer = Sha256(this->public_area);
  at.qualified_signer.insert(at.qualified_signer.end(), signer.begin(), signer.end());
  at.extra_data.assign(extra.begin(), extra.end());
  at.clock = {.clock = 1000, .reset_count = 1, .restart_count = 0, .safe = 1};
  at.firmware_version = 0x2019102300163636;
  // A TPM name is the hash algorithm's id, 0x000B for SHA-256, followed by the digest of the
  // public area: 2 + 32 = 34 bytes.
  at.name = {0x00, 0x0B};
  Digest h = Sha256(public_area);
  at.name.insert(at.name.end(), h.begin(), h.end());
  at.qualified_name = at.name;
  return at;
}

// public_area isn't compared with the name inside attest, so a test can pair ones that disagree.
protocol::SameTPMKeyClaim SoftAIK::Claim(const tpm::Attest& attest, Bytes public_area) const {
  Bytes bytes = tpm::MarshalAttest(attest);
  Bytes sig = *key.SignRS256(bytes);
  return {.attest = std::move(bytes), .sig = std::move(sig), .public_ = std::move(public_area)};
}

}  // namespace korvel::core::same_tpm_testing
