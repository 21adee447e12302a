/*
 * Plays both sides of a WebAuthn ceremony in software: the browser that writes client data JSON
 * and the authenticator that signs. Assert and Register build the client data, then the
 * authenticator data, sign the latter followed by the SHA-256 of the former, and wrap it all as
 * base64url in JSON. SignOver and NoneAttestation give the same pieces for client data written
 * elsewhere. AuthData advances the shared counter_, so each response should build its
 * authenticator data once and reuse those bytes. CBOR items pass from owner to owner until
 * Serialize releases the whole tree.
 */
#include "auth/testing/authenticator.h"

#include <cbor.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "base/sha256.h"
#include "crypto/evp.h"

namespace korvel::auth::testing {
namespace {

[[noreturn]] void Die(const char* why) {
  std::fprintf(stderr, "soft authenticator: %s\n", why);
  std::abort();
}

// Takes over the caller's reference: the item and what it holds are gone afterwards. The buffer
// comes from libcbor's allocator, hence free.
Bytes Serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t cap = 0;
  const size_t len = cbor_serialize_alloc(item, &buf, &cap);
  Bytes out(buf, buf + len);
  free(buf);
  cbor_decref(&item);
  return out;
}

// CBOR stores a negative v as the unsigned number -1 - v, so -7 is stored as 6.
cbor_item_t* Int(int64_t v) {
  return v >= 0 ? cbor_build_uint64(uint64_t(v)) : cbor_build_negint64(uint64_t(-1 - v));
}
cbor_item_t* Bstr(const Bytes& b) { return cbor_build_bytestring(b.data(), b.size()); }
// The map takes its own references and cbor_move gives up the caller's, which leaves the map as
// sole owner. Pass freshly built items and don't release them afterwards.
void Put(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}

// Adds quotes but escapes nothing, so s must already be fit for a JSON string.
std::string Str(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A self-signed packed attestation certificate for `signer`.
Bytes AttestationCert(const crypto::PrivateKey& signer, const std::string& ou,
                      const Bytes& aaguid) {
  EVP_PKEY* key = crypto::Evp(signer);
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* f, const std::string& v) {
    X509_NAME_add_entry_by_txt(name, f, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()), int(v.size()), -1,
                               0);
  };
  add("C", "SE");
  add("O", "Test Authenticators");
  add("OU", ou);
  add("CN", "Test Attestation");
  // Copies the finished subject, which makes the certificate self-issued; entries added later
  // would be missing from the issuer.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  // The extension with this OID holds the AAGUID as a DER OCTET STRING: tag 0x04, length 0x10,
  // then 16 bytes. The set call below wraps that in the extension's own OCTET STRING, so the value
  // is nested twice.
  Bytes inner = {0x04, 0x10};
  inner.insert(inner.end(), aaguid.begin(), aaguid.end());
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, inner.data(), int(inner.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(oid);
  // Signing comes last, since the signature covers the names, key and extensions set above.
  if (!X509_sign(x, key, EVP_sha256())) Die("cert signing failed");
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace

// Entries are written in the given order, neither sorted nor checked for repeated labels, so a
// caller can make unusual keys.
Bytes CoseMap(const std::vector<std::pair<int64_t, CoseParam>>& entries) {
  cbor_item_t* m = cbor_new_definite_map(entries.size());
  for (const auto& [label, value] : entries)
    Put(m, Int(label),
        std::holds_alternative<int64_t>(value) ? Int(std::get<int64_t>(value))
                                               : Bstr(std::get<Bytes>(value)));
  return Serialize(m);
}

// Any name but "EdDSA" gets a P-256 key. The counter starts at 0, so the first response carries 1.
SoftAuthenticator::SoftAuthenticator(std::string alg) : alg_(std::move(alg)) {
  Result<crypto::PrivateKey> key = crypto::PrivateKey::Generate(
      alg_ == "EdDSA" ? crypto::KeyType::kEd25519 : crypto::KeyType::kP256);
  if (!key) Die("keygen failed");
  key_ = std::move(*key);
  id_ = RandomBytes(16);
  aaguid_ = RandomBytes(16);
}

// alg_ is read from key before key is moved into key_. That relies on alg_ being declared first in
// the class, as members are initialised in declaration order.
SoftAuthenticator::SoftAuthenticator(crypto::PrivateKey key, Bytes id, Bytes aaguid,
                                     uint32_t counter)
    : alg_(key.type() == crypto::KeyType::kEd25519 ? "EdDSA" : "ES256"),
      key_(std::move(key)),
      id_(std::move(id)),
      aaguid_(std::move(aaguid)),
      counter_(counter) {}

// Advances the counter unless ad.count is set. The returned authenticator data is exactly what was
// signed, so the caller must send it unchanged.
std::pair<Bytes, Bytes> SoftAuthenticator::SignOver(std::string_view client_data_json,
                                                    const AuthDataOpts& ad) {
  Bytes auth = AuthData(ad, nullptr);
  Bytes signed_data = auth;
  const Digest h = Sha256(client_data_json);
  signed_data.insert(signed_data.end(), h.begin(), h.end());
  Bytes sig = SignWith(key_, signed_data);
  return {std::move(auth), std::move(sig)};
}

Bytes SoftAuthenticator::NoneAttestation(const AuthDataOpts& ad) {
  const Bytes cose = CoseKey();
  const Bytes auth = AuthData(ad, &cose);
  cbor_item_t* obj = cbor_new_definite_map(3);
  Put(obj, cbor_build_string("fmt"), cbor_build_string("none"));
  Put(obj, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  Put(obj, cbor_build_string("authData"), Bstr(auth));
  return Serialize(obj);
}

// Labels are those of COSE: 1 key type, 3 algorithm, -1 curve, -2 x, -3 y. The alg argument
// changes the label alone, so -257 on a P-256 key gives a key whose label contradicts its type.
Bytes SoftAuthenticator::CoseKey(std::optional<int64_t> alg) const {
  // Five is the capacity; libcbor writes the number of pairs added, which is four for Ed25519.
  cbor_item_t* m = cbor_new_definite_map(5);
  const Bytes raw = key_.Public().Raw();
  if (alg_ == "EdDSA") {
    Put(m, Int(1), Int(1));
    Put(m, Int(3), Int(alg.value_or(-8)));
    Put(m, Int(-1), Int(6));
    Put(m, Int(-2), Bstr(raw));
  } else {
    Put(m, Int(1), Int(2));
    Put(m, Int(3), Int(alg.value_or(-7)));
    Put(m, Int(-1), Int(1));
    // Raw() is the uncompressed point here: a prefix byte, x in bytes 1 to 32, y in bytes 33 to
    // 64.
    Put(m, Int(-2), Bstr(Bytes(raw.begin() + 1, raw.begin() + 33)));
    Put(m, Int(-3), Bstr(Bytes(raw.begin() + 33, raw.end())));
  }
  return Serialize(m);
}

Bytes SoftAuthenticator::SignWith(const crypto::PrivateKey& key, std::span<const uint8_t> msg) {
  // ECDSA in DER, as WebAuthn carries it.
  Result<Bytes> sig =
      key.type() == crypto::KeyType::kEd25519 ? key.SignEd25519(msg) : key.SignES256Der(msg);
  if (!sig) Die("signing failed");
  return std::move(*sig);
}

// Options replace single members and the rest stays right. A given challenge goes in as text
// without base64url encoding, and token_binding is raw JSON, so it gets no quotes.
std::string SoftAuthenticator::ClientDataJson(std::span<const uint8_t> challenge,
                                              const ClientDataOpts& cd,
                                              std::string_view type) const {
  std::string out = "{\"type\":" + Str(cd.type.empty() ? type : cd.type) +
                    ",\"challenge\":" + Str(cd.challenge.value_or(B64UrlEncode(challenge))) +
                    ",\"origin\":" + Str(cd.origin) +
                    ",\"crossOrigin\":" + (cd.cross_origin ? "true" : "false");
  if (!cd.top_origin.empty()) out += ",\"topOrigin\":" + Str(cd.top_origin);
  if (!cd.token_binding.empty()) out += ",\"tokenBinding\":" + cd.token_binding;
  return out + "}";
}

// Layout: 32 bytes of RP ID hash, one flags byte, a 4-byte big-endian counter, 37 bytes in all.
// With attested_key there follow the AAGUID, a 2-byte id length, the id and the COSE key. The AT
// flag is added in that case, whatever ad.flags says.
Bytes SoftAuthenticator::AuthData(const AuthDataOpts& ad, const Bytes* attested_key) {
  const Digest rp = Sha256(ad.rp_id);
  Bytes out(rp.begin(), rp.end());
  out.push_back(uint8_t(ad.flags | (attested_key ? webauthn::kFlagAT : 0)));
  // A fixed count leaves counter_ alone, so a test can replay an old value and then carry on from
  // the true one.
  const uint32_t count = ad.count ? *ad.count : ++counter_;
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(count >> s));
  if (attested_key) {
    out.insert(out.end(), aaguid_.begin(), aaguid_.end());
    out.push_back(uint8_t(id_.size() >> 8));
    out.push_back(uint8_t(id_.size()));
    out.insert(out.end(), id_.begin(), id_.end());
    out.insert(out.end(), attested_key->begin(), attested_key->end());
  }
  return out;
}

std::string SoftAuthenticator::Assert(std::span<const uint8_t> challenge, const ClientDataOpts& cd,
                                      const AuthDataOpts& ad) {
  const std::string cdj = ClientDataJson(challenge, cd, "webauthn.get");
  const Bytes auth = AuthData(ad, nullptr);
  Bytes signed_data = auth;
  const Digest h = Sha256(cdj);
  signed_data.insert(signed_data.end(), h.begin(), h.end());
  Bytes sig = SignWith(key_, signed_data);
  // Changed after signing, so the signature keeps its length and the rest of the response stays
  // correct.
  if (ad.bad_signature) sig[sig.size() / 2] ^= 0x01;
  const std::string id = B64UrlEncode(id_);
  return "{\"id\":" + Str(id) + ",\"rawId\":" + Str(id) +
         ",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":" + Str(B64UrlEncode(cdj)) +
         ",\"authenticatorData\":" + Str(B64UrlEncode(auth)) +
         ",\"signature\":" + Str(B64UrlEncode(sig)) +
         (ad.user_handle.empty() ? "" : ",\"userHandle\":" + Str(B64UrlEncode(ad.user_handle))) +
         "},\"clientExtensionResults\":{}}";
}

std::string SoftAuthenticator::Register(std::span<const uint8_t> challenge,
                                        const ClientDataOpts& cd, const AuthDataOpts& ad,
                                        const RegOpts& reg) {
  const std::string cdj = ClientDataJson(challenge, cd, "webauthn.create");
  // A whole cose_key wins over cose_alg. The signing key stays key_ either way.
  const Bytes cose = reg.cose_key ? *reg.cose_key : CoseKey(reg.cose_alg);
  const Bytes auth = AuthData(ad, &cose);
  Bytes signed_data = auth;
  const Digest h = Sha256(cdj);
  signed_data.insert(signed_data.end(), h.begin(), h.end());

  std::string fmt = reg.attestation == Attestation::kNone ? "none" : "packed";
  cbor_item_t* stmt = cbor_new_definite_map(3);
  if (reg.attestation == Attestation::kPackedSelf) {
    // Follows the credential's real algorithm, not reg.cose_alg, so overriding the latter makes
    // statement and attested key disagree.
    Put(stmt, cbor_build_string("alg"), Int(alg_ == "EdDSA" ? -8 : -7));
    Put(stmt, cbor_build_string("sig"), Bstr(SignWith(key_, signed_data)));
  } else if (reg.attestation == Attestation::kPackedCert) {
    // A fresh P-256 key signs here, so the statement's algorithm is -7 even for an Ed25519
    // credential.
    Result<crypto::PrivateKey> att = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
    if (!att) Die("keygen failed");
    Bytes aaguid = aaguid_;
    // Alters the copy meant for the certificate; the authenticator data was built above with the
    // true AAGUID.
    if (reg.cert_aaguid_mismatch) aaguid[0] ^= 0xff;
    cbor_item_t* x5c = cbor_new_definite_array(1);
    cbor_array_push(x5c, cbor_move(Bstr(AttestationCert(*att, reg.cert_ou, aaguid))));
    Put(stmt, cbor_build_string("alg"), Int(-7));
    Put(stmt, cbor_build_string("sig"), Bstr(SignWith(*att, signed_data)));
    Put(stmt, cbor_build_string("x5c"), x5c);
  } else if (reg.none_with_statement) {
    Put(stmt, cbor_build_string("alg"), Int(-7));
  }
  // Renames the format and leaves the statement as built, so the two can be made to disagree.
  if (!reg.fmt.empty()) fmt = reg.fmt;
  cbor_item_t* obj = cbor_new_definite_map(3);
  Put(obj, cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
  Put(obj, cbor_build_string("attStmt"), stmt);
  Put(obj, cbor_build_string("authData"), Bstr(auth));
  const Bytes att_obj = Serialize(obj);

  // Changes the id in the JSON alone; the authenticator data still holds id_.
  const std::string id = B64UrlEncode(reg.reported_id.value_or(id_));
  return "{\"id\":" + Str(id) + ",\"rawId\":" + Str(id) +
         ",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":" + Str(B64UrlEncode(cdj)) +
         ",\"attestationObject\":" + Str(B64UrlEncode(att_obj)) +
         ",\"transports\":[\"internal\"]},\"clientExtensionResults\":{}}";
}

}  // namespace korvel::auth::testing
