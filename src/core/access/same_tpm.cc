/*
 * Decides whether the two keys of a join were made in one TPM, from the claims an agent sent.
 * sameTPM decodes the claims, takes the attestation key out of its public area with aikKey, and
 * has verifyCertify check what that key signed about each of the two keys. Only then does
 * VerifyChain tie the attestation key itself to a pinned root. The roots arrive as DER, as
 * LoadTPMRoots returns them, and are matched against the pins again when used. A failed check
 * answers with a short reason, which sameTPM prefixes with the part it concerns.
 */
#include "core/access/same_tpm.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/sha256.h"
#include "core/access/tpm_structs.h"
#include "crypto/evp.h"
#include "protocol/join.h"

namespace korvel::core {
namespace {

using crypto::X509Ptr;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, crypto::Freer<ASN1_OBJECT_free>>;
using StorePtr = std::unique_ptr<X509_STORE, crypto::Freer<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, crypto::Freer<X509_STORE_CTX_free>>;
// Frees the stack but not the certificates in it, which VerifyChain owns elsewhere; freeing them
// here too would be a double free.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, crypto::Freer<EXTENDED_KEY_USAGE_free>>;

constexpr std::string_view kAIKEKU = "2.23.133.8.3";
constexpr std::string_view kTPMManufacturer = "2.23.133.2.1";
// Restricted carries the proof: a TPM won't sign outside data posing as its own attestation with
// such a key, so a certify signed by it came from the TPM.
constexpr uint32_t kAIKAttrs = tpm::kAttrRestricted | tpm::kAttrSign | tpm::kAttrFixedTPM |
                               tpm::kAttrFixedParent | tpm::kAttrSensitiveDataOrigin;
constexpr uint32_t kKeyAttrs =
    tpm::kAttrFixedTPM | tpm::kAttrFixedParent | tpm::kAttrSensitiveDataOrigin | tpm::kAttrSign;

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// A certificate that fills all of der, or null.
X509Ptr ParseCert(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p short of the end means bytes trail the certificate.
  if (cert && p != der.data() + der.size()) cert.reset();
  // OpenSSL's error queue belongs to the thread and outlives the call; a failure already handled
  // is dropped so it isn't later taken for another's.
  if (!cert) ERR_clear_error();
  return cert;
}

bool Pinned(std::string_view fingerprint, PinnedRoots pinned) {
  // An exact text match, so a pin must be written in the form and letter case HexEncode gives.
  return std::find(pinned.begin(), pinned.end(), fingerprint) != pinned.end();
}

// The subject's common name (the last, as a name's fields are read), or "".
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = -1;
  // Each search starts after idx. With common names at entries 1 and 3, idx goes -1, 1, 3, and the
  // next search fails, leaving 3.
  for (int i; (i = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0;) idx = i;
  if (idx < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The value bytes of each extension of the certificate with this OID, in order.
template <class F>
void EachExtension(X509* cert, const ASN1_OBJECT* oid, F&& f) {
  // f returns true to go on and false to stop. Its span points into the certificate, so it must
  // not be kept longer than that.
  for (int i = -1; (i = X509_get_ext_by_OBJ(cert, oid, i)) >= 0;) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(cert, i));
    if (!f(std::span<const uint8_t>(ASN1_STRING_get0_data(v),
                                    static_cast<size_t>(ASN1_STRING_length(v)))))
      return;
  }
}

// The 1 admits dotted numbers only, not OpenSSL's names for objects; text that isn't an OID gives
// null.
ObjPtr Oid(std::string_view dotted) { return ObjPtr(OBJ_txt2obj(std::string(dotted).c_str(), 1)); }

bool HasAIKEKU(X509* cert) {
  // Each extended key usage extension is decoded here, so a usage the
  // library doesn't know and a certificate with more than one such
  // extension are both seen; one whose value doesn't decode is skipped.
  static const ASN1_OBJECT* eku_ext = OBJ_nid2obj(NID_ext_key_usage);
  ObjPtr aik = Oid(kAIKEKU);
  bool found = false;
  EachExtension(cert, eku_ext, [&](std::span<const uint8_t> value) {
    const unsigned char* p = value.data();
    EkuPtr usages(d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(value.size())));
    if (!usages) {
      ERR_clear_error();
      return true;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i)
      if (OBJ_cmp(sk_ASN1_OBJECT_value(usages.get(), i), aik.get()) == 0) found = true;
    return !found;
  });
  return found;
}

std::string TPMManufacturer(X509* cert) {
  static const ASN1_OBJECT* san = OBJ_nid2obj(NID_subject_alt_name);
  // The needle is the whole encoding, tag and length included, so a plain byte search finds the
  // OID however deep it is nested in the alternative name. Its value is the element right after
  // it.
  const Bytes needle = mustMarshalOID(kTPMManufacturer);
  std::string out;
  EachExtension(cert, san, [&](std::span<const uint8_t> value) {
    auto at = std::search(value.begin(), value.end(), needle.begin(), needle.end());
    if (at == value.end()) return false;  // no manufacturer: look no further
    size_t off = static_cast<size_t>(at - value.begin()) + needle.size();
    const unsigned char* p = value.data() + off;
    long len = 0;
    int tag = 0, cls = 0;
    // Moves p to the element's content and sets len. A length running past the bytes given counts
    // as an error, which keeps the copy below inside value. The tag isn't looked at: 0C 03 41 42
    // 43 gives "ABC".
    int rc = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(value.size() - off));
    if (rc & 0x80 || rc == 0x21) {  // an error, or an indefinite length
      ERR_clear_error();
      return true;
    }
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    return false;
  });
  return out;
}

// verifyAIKChain over parsed certificates; the AIK certificate on success.
Result<X509Ptr> VerifyChain(const std::vector<Bytes>& chain, const crypto::PublicKey& aik,
                            const std::vector<Bytes>& roots, Time now, PinnedRoots pinned) {
  if (chain.empty()) return Fail("none");
  X509Ptr leaf = ParseCert(chain.front());
  if (!leaf) return Fail("it doesn't parse");
  CertStackPtr untrusted(sk_X509_new_null());
  // Owns the intermediates, while untrusted only borrows their pointers. Moving an X509Ptr into
  // the vector leaves the certificate at the same address, so the stack's entries stay good.
  std::vector<X509Ptr> held;
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr c = ParseCert(chain[i]);
    if (!c) return Fail("an intermediate doesn't parse");
    sk_X509_push(untrusted.get(), c.get());
    held.push_back(std::move(c));
  }
  StorePtr store(X509_STORE_new());
  for (const Bytes& der : roots) {
    // An unpinned root is passed over here, not refused; if none remains, the verification below
    // fails for want of an anchor.
    if (!LoadTPMRoot(der, pinned)) continue;
    if (X509Ptr root = ParseCert(der)) X509_STORE_add_cert(store.get(), root.get());
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !untrusted ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    return Fail(fmt::format("it doesn't chain to a pinned root: {}",
                            crypto::OpenSSLReason("the verifier can't start")));
  // Every configured root is an anchor, self-signed or not; no purpose is
  // set, so no extended key usage is asked of the chain, and no name.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Validity dates are judged at the caller's now, not the system clock.
  X509_STORE_CTX_set_time(
      ctx.get(), 0,
      static_cast<time_t>(
          std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count()));
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(
        fmt::format("it doesn't chain to a pinned root: {}", X509_verify_cert_error_string(err)));
  }
  if (X509_get_extension_flags(leaf.get()) & EXFLAG_CA) return Fail("it is a CA certificate");
  if (!HasAIKEKU(leaf.get())) return Fail("it lacks the AIK EKU (2.23.133.8.3)");
  // Ties the chain to the claims: without this comparison, a valid certificate of some other TPM's
  // key would vouch for this one.
  std::optional<crypto::PublicKey> key = crypto::PublicFromEvp(X509_get0_pubkey(leaf.get()));
  if (!key || key->type() != crypto::KeyType::kRSA || !(*key == aik))
    return Fail("it certifies another key than the AIK's");
  return leaf;
}

}  // namespace

// The pin covers the exact DER bytes, so a match needs no parsing. The certificate is parsed only
// to name it in the refusal, with an empty name if that fails.
Status LoadTPMRoot(std::span<const uint8_t> der, PinnedRoots pinned) {
  Digest sum = Sha256(der);
  if (Pinned(HexEncode(sum), pinned)) return Ok();
  X509Ptr cert = ParseCert(der);
  return Fail(fmt::format("tpm_roots: {} isn't a pinned TPM root (sha256 {})",
                          Quote(cert ? CommonName(cert.get()) : ""), HexEncode(sum)));
}

// One bad file or unpinned certificate fails the whole load. chain only decides whether ending up
// with no roots is an error.
Result<std::vector<Bytes>> LoadTPMRoots(std::span<const std::string> paths, bool chain,
                                        PinnedRoots pinned) {
  std::vector<Bytes> roots;
  for (const std::string& path : paths) {
    Result<std::string> text = ReadFile(path);
    if (!text) return Fail(fmt::format("tpm_roots: {}", text.error().text()));
    crypto::BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    int found = 0;
    for (;;) {
      char *name = nullptr, *header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // Running out of PEM blocks is also a failed read; the error it leaves is cleared after the
      // loop.
      if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      // OpenSSL allocated all three buffers, so they get owners before any continue or return can
      // leak them.
      std::unique_ptr<char, OpenSSLFree> n(name), h(header);
      std::unique_ptr<unsigned char, OpenSSLFree> d(data);
      // Blocks of other kinds are skipped and not counted, so a file holding only those is refused
      // below.
      if (std::string_view(name) != "CERTIFICATE") continue;
      ++found;
      std::span<const uint8_t> der(data, static_cast<size_t>(len));
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (!cert || p != data + len)
        return Fail(fmt::format("tpm_roots: {}: {}", path,
                                crypto::OpenSSLReason("trailing data after the certificate")));
      KORVEL_TRY(LoadTPMRoot(der, pinned));
      roots.emplace_back(der.begin(), der.end());
    }
    ERR_clear_error();
    if (found == 0) return Fail(fmt::format("tpm_roots: {} holds no PEM certificate", path));
  }
  if (chain && roots.empty()) return Fail("same_tpm_chain needs tpm_roots");
  return roots;
}

Result<crypto::PublicKey> aikKey(std::span<const uint8_t> aik_public) {
  auto pub = tpm::DecodePublic(aik_public);
  if (!pub) return Fail("its public area doesn't parse");
  const tpm::Public& p = pub->value;
  // Each bit of kAIKAttrs must be set, hence the comparison with the mask itself, and decrypt must
  // be clear.
  if ((p.attributes & kAIKAttrs) != kAIKAttrs || (p.attributes & tpm::kAttrDecrypt))
    return Fail("not a restricted signing key fixed to its TPM");
  if (p.type != tpm::kAlgRSA) return Fail("not an RSA key");
  // A TPM public area writes the default exponent as 0. It becomes 65537, laid out big-endian
  // below as 00 01 00 01.
  uint32_t e = p.rsa_exponent == 0 ? 65537 : p.rsa_exponent;
  const uint8_t exp[4] = {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                          static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
  std::optional<crypto::PublicKey> key = crypto::PublicKey::RSA(p.unique, exp);
  if (!key) return Fail("not an RSA key");
  return std::move(*key);
}

// Each check hands on to the next: the AIK signed attest, attest holds a name, the name is a hash
// of pub, and pub holds the point that must equal raw. Dropping one link would let the signature
// speak for a different key.
Status verifyCertify(std::span<const uint8_t> attest, std::span<const uint8_t> sig,
                     std::span<const uint8_t> pub, const crypto::PublicKey& aik,
                     std::span<const uint8_t> extra_data, std::string_view alg,
                     std::span<const uint8_t> raw) {
  if (!aik.VerifyRS256(attest, sig)) return Fail("the AIK's signature doesn't check out");
  auto a = tpm::DecodeAttest(attest);
  if (!a) return Fail("the attestation doesn't parse");
  if (a->value.magic != tpm::kGeneratedValue || a->value.type != tpm::kSTAttestCertify)
    return Fail("not a TPM-generated certify");
  // Binds the statement to this join's challenge, so one made for another join is refused.
  if (!std::ranges::equal(a->value.extra_data, extra_data))
    return Fail("its extraData isn't this join's statement");
  auto k = tpm::DecodePublic(pub);
  // Encoding the parsed area again must give the same bytes, so the fields checked below account
  // for all that the name's hash covers.
  if (!k || !std::ranges::equal(tpm::MarshalPublic(k->value), pub))
    return Fail("its public area doesn't parse");
  const tpm::Public& p = k->value;
  if (p.name_alg != tpm::kAlgSHA256) return Fail("its name isn't SHA-256");
  // A TPM name is the hash algorithm's two-byte id followed by the digest of the public area: 2 +
  // 32 = 34 bytes here. The id is fixed because other algorithms were refused above.
  Bytes name{0x00, 0x0B};
  Digest h = Sha256(pub);
  name.insert(name.end(), h.begin(), h.end());
  if (name != a->value.name) return Fail("the certified name isn't its public area's");
  // The reverse of aikKey on one point: the join's key must not be restricted.
  if ((p.attributes & kKeyAttrs) != kKeyAttrs || (p.attributes & tpm::kAttrRestricted))
    return Fail("the key isn't a signing key generated in and fixed to its TPM");
  if (p.type != tpm::kAlgECC) return Fail("the key isn't ECC");
  if (p.curve != tpm::kECCNistP256 || p.ecc_x.size() > 32 || p.ecc_y.size() > 32)
    return Fail("the key isn't P-256");
  // Uncompressed form: 0x04, then X in bytes 1 to 32 and Y in 33 to 64, each padded with zeros on
  // the left. A 31-byte X is copied from 33 - 31 = 2, leaving byte 1 zero. The size limits above
  // keep both copies within their halves.
  Bytes point(65, 0);
  point[0] = 0x04;
  std::ranges::copy(p.ecc_x, point.begin() + 33 - static_cast<ptrdiff_t>(p.ecc_x.size()));
  std::ranges::copy(p.ecc_y, point.end() - static_cast<ptrdiff_t>(p.ecc_y.size()));
  if (alg != protocol::kAlgES256 || !std::ranges::equal(raw, point))
    return Fail("the certified key isn't the join's key");
  if (!crypto::PublicKey::P256Point(point)) return Fail("the key isn't P-256");
  return Ok();
}

Result<Bytes> verifyAIKChain(const std::vector<Bytes>& chain, const crypto::PublicKey& aik,
                             const std::vector<Bytes>& roots, Time now, PinnedRoots pinned) {
  KORVEL_TRY(VerifyChain(chain, aik, roots, now, pinned));
  // The leaf's DER as it was sent; VerifyChain has already refused an empty chain.
  return chain.front();
}

bool hasAIKEKU(std::span<const uint8_t> der) {
  X509Ptr cert = ParseCert(der);
  return cert && HasAIKEKU(cert.get());
}

std::string tpmManufacturer(std::span<const uint8_t> der) {
  X509Ptr cert = ParseCert(der);
  return cert ? TPMManufacturer(cert.get()) : "";
}

// The DER encoding of a dotted OID, tag and length included, or empty if it can't be encoded.
// "2.23.133.2.1" gives 06 05 67 81 05 02 01: the first two numbers share a byte (2 * 40 + 23 =
// 0x67) and 133 takes two.
Bytes mustMarshalOID(std::string_view oid) {
  ObjPtr obj = Oid(oid);
  if (!obj) {
    ERR_clear_error();
    return {};
  }
  int n = i2d_ASN1_OBJECT(obj.get(), nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  // i2d advances the pointer it is given, so it gets a copy; the call with null above only
  // measured the length.
  unsigned char* p = out.data();
  i2d_ASN1_OBJECT(obj.get(), &p);
  return out;
}

SameTPMResult sameTPM(const SameTPMInput& in, PinnedRoots pinned) {
  auto no = [](std::string reason) {
    return SameTPMResult{.OK = false, .Reason = std::move(reason)};
  };
  if (in.Claims.empty() || in.Claims == "null") return no("no same-TPM claims");
  protocol::SameTPMProof proof;
  if (!json::Unmarshal(in.Claims, &proof)) return no("the same-TPM claims are malformed");
  if (!proof.unavailable.empty()) return no("the agent made no claims: " + proof.unavailable);
  if (proof.v != 1) return no(fmt::format("unknown same-TPM proof version {}", proof.v));
  // Two claims about one key would each verify and yet say nothing of a second, so both the join's
  // key ids and the claimed public areas must differ.
  if (in.Kid1.Kid() == in.Kid2.Kid() || proof.kid1.public_ == proof.kid2.public_)
    return no("kid1 and kid2 are the same key");
  Result<crypto::PublicKey> aik = aikKey(proof.aik_public);
  if (!aik) return no("AIK: " + aik.error().text());
  // Both claims must carry this same digest as their extraData.
  const Digest extra = Sha256(in.Challenge);
  // Holds references into proof and in, which outlive the loop.
  struct Claim {
    std::string_view name;
    const protocol::SameTPMKeyClaim& claim;
    const protocol::PublicKey& key;
  };
  for (const Claim& c : {Claim{"kid1", proof.kid1, in.Kid1}, Claim{"kid2", proof.kid2, in.Kid2}}) {
    Status st = verifyCertify(c.claim.attest, c.claim.sig, c.claim.public_, *aik, extra, c.key.Alg,
                              c.key.Raw);
    if (!st) return no(fmt::format("{}: {}", c.name, st.error().text()));
  }
  // Reached only once both claims have verified; the answer is still not OK, but the reason shows
  // how far the proof got.
  if (!in.Chain)
    return no(
        "the AIK certificate chain isn't checked yet on this control (decision 531: until the "
        "probe proves one)");
  Result<X509Ptr> cert = VerifyChain(proof.aik_certs, *aik, in.Roots, in.Now, pinned);
  if (!cert) return no("AIK certificate: " + cert.error().text());
  return SameTPMResult{.OK = true,
                       .AIKThumbprint = Sha256Hex(proof.aik_certs.front()),
                       .Manufacturer = TPMManufacturer(cert->get())};
}

}  // namespace korvel::core
