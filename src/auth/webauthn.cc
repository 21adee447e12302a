/*
 * Turns a browser's WebAuthn JSON answers into checked records and then verifies them for sign-in
 * and for registration. The work has two stages: the parsers decode base64url, JSON and CBOR and
 * refuse malformed input with a string, and the ceremony functions compare the parsed record with
 * an Expectation and check signatures, failing with a Failure. Parsed records keep the raw client
 * data and authenticator data beside their decoded forms, because the signatures cover the exact
 * bytes. Both ceremonies share the VerifyCollected checks and SignedData. No state is kept between
 * calls, so the caller supplies the challenge, the origins and the stored key each time.
 */
#include "auth/webauthn.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/attestation.h"
#include "auth/cbor.h"
#include "auth/cose.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/sha256.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::auth::webauthn::ClientData);

namespace korvel::auth::webauthn {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Credential ids are at most 1023 bytes (WebAuthn level 3).
constexpr size_t kMaxCredentialIdLen = 1023;

// The binary members hold base64url text here; ParseCommon and ParseAssertionResponse decode them.
struct AssertionJsonBody {
  std::string clientDataJSON;
  std::string authenticatorData;
  std::string signature;
  std::string userHandle;
};
BOOST_DESCRIBE_STRUCT(AssertionJsonBody, (),
                      (clientDataJSON, authenticatorData, signature, userHandle))

struct AssertionJson {
  std::string id;
  std::string rawId;
  std::string type;
  AssertionJsonBody response;
};
BOOST_DESCRIBE_STRUCT(AssertionJson, (), (id, rawId, type, response))

struct RegistrationJsonBody {
  std::string clientDataJSON;
  std::string attestationObject;
};
BOOST_DESCRIBE_STRUCT(RegistrationJsonBody, (), (clientDataJSON, attestationObject))

struct RegistrationJson {
  std::string id;
  std::string rawId;
  std::string type;
  RegistrationJsonBody response;
};
BOOST_DESCRIBE_STRUCT(RegistrationJson, (), (id, rawId, type, response))

// The credential id, type and client data every response carries.
template <class J>
std::expected<void, std::string> ParseCommon(const J& j, Bytes* raw_id, Bytes* cdj,
                                             ClientData* cd) {
  // id and rawId must be the same text, not merely decode to the same bytes, so a differently
  // spelled encoding of one id is refused.
  auto id = B64UrlDecode(j.rawId);
  if (j.id.empty() || !id || id->empty() || j.id != j.rawId)
    return std::unexpected("Error parsing the credential id");
  if (j.type != "public-key") return std::unexpected("Error parsing the credential type");
  // The decoded bytes are kept as well as the parsed ClientData: SignedData hashes them, and JSON
  // written out again could differ in spacing or member order and so give another hash. raw_id and
  // cdj are set only on success, while cd may already have been written to when this fails.
  auto data = B64UrlDecode(j.response.clientDataJSON);
  if (!data || data->empty() || !json::Unmarshal(AsText(*data), cd))
    return std::unexpected("Error parsing the client data");
  *raw_id = std::move(*id);
  *cdj = std::move(*data);
  return {};
}

// description names the check that failed; info carries the detail, such as expected and received
// values, and stays empty when there is none.
Failure Fail(std::string description, std::string info = "") {
  return Failure{std::move(description), std::move(info)};
}

std::string Expected(std::string_view want, std::string_view got) {
  return fmt::format("Expected Value: {}, Received: {}", want, got);
}

// The checks both ceremonies make of client data and authenticator data.
std::expected<void, Failure> VerifyCollected(const ClientData& cd, const AuthenticatorData& ad,
                                             std::string_view type, const Expectation& want) {
  constexpr std::string_view kAuthResponse = "Error validating the authenticator response";
  if (cd.type != type)
    return std::unexpected(Fail("Error validating ceremony type", Expected(type, cd.type)));
  // Both challenges are compared as text, so want.challenge has to be in the encoding that the
  // client data uses.
  if (cd.challenge != want.challenge)
    return std::unexpected(
        Fail("Error validating challenge", Expected(want.challenge, cd.challenge)));
  if (std::find(want.origins.begin(), want.origins.end(), cd.origin) == want.origins.end())
    return std::unexpected(Fail(
        "Error validating origin",
        fmt::format("Expected Values: {}, Received: {}", FormatList(want.origins), cd.origin)));
  if (cd.crossOrigin)
    return std::unexpected(Fail("Error validating cross origin flag",
                                "The cross origin flag is invalid due to the configuration."));
  // Reached only when crossOrigin is false, where a topOrigin would contradict it.
  if (!cd.topOrigin.empty())
    return std::unexpected(Fail("Error validating topOrigin",
                                "The topOrigin can't have values unless crossOrigin is true."));
  // A missing tokenBinding passes; one that is present needs one of the three known status values.
  if (cd.tokenBinding) {
    const std::string& s = cd.tokenBinding->status;
    if (s.empty())
      return std::unexpected(
          Fail("Error decoding clientData, token binding present without status"));
    if (s != "present" && s != "supported" && s != "not-supported")
      return std::unexpected(
          Fail("Error decoding clientData, token binding present with invalid status", s));
  }
  // Authenticator data carries only the SHA-256 of the relying party id, so the expected id is
  // hashed for the comparison. The four-iterator std::equal also fails on a length difference.
  const Digest rp_hash = Sha256(want.rp_id);
  if (!std::equal(rp_hash.begin(), rp_hash.end(), ad.rp_id_hash.begin(), ad.rp_id_hash.end()))
    return std::unexpected(
        Fail(std::string(kAuthResponse), Expected(HexEncode(rp_hash), HexEncode(ad.rp_id_hash))));
  if (!ad.Has(kFlagUP))
    return std::unexpected(Fail(std::string(kAuthResponse),
                                "User presence required but flag not set by authenticator"));
  // User verification is required in both ceremonies; no member of Expectation relaxes it.
  if (!ad.Has(kFlagUV))
    return std::unexpected(Fail(std::string(kAuthResponse),
                                "User verification required but flag not set by authenticator"));
  return {};
}

// authenticatorData || SHA-256(clientDataJSON): what both signatures cover.
Bytes SignedData(const Bytes& auth_data, const Bytes& client_data_json) {
  // Works on a copy, leaving the response's own bytes as they were. Authenticator data of 37 bytes
  // gives 69 bytes here, as the digest adds 32.
  Bytes out = auth_data;
  const Digest h = Sha256(client_data_json);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

}  // namespace

// Walks the buffer with pos, checking the remaining length before each read. The fixed head is 32
// bytes of hash, 1 of flags and 4 of counter; the flags then say whether credential data and
// extensions follow, in that order.
std::expected<AuthenticatorData, std::string> ParseAuthenticatorData(std::span<const uint8_t> b) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Error parsing the authenticator data: " + std::string(why));
  };
  if (b.size() < 37) return fail("too short");
  AuthenticatorData ad;
  ad.rp_id_hash.assign(b.begin(), b.begin() + 32);
  ad.flags = b[32];
  // Big-endian: the bytes 00 00 01 02 give 258. The casts come before the shifts so that the top
  // byte isn't shifted into the sign bit of an int.
  ad.sign_count = uint32_t(b[33]) << 24 | uint32_t(b[34]) << 16 | uint32_t(b[35]) << 8 | b[36];
  size_t pos = 37;
  if (ad.Has(kFlagAT)) {
    // 16 bytes of AAGUID and 2 of id length. pos never exceeds b.size(), so the unsigned
    // subtraction can't wrap.
    if (b.size() - pos < 18) return fail("attested credential data too short");
    ad.attested = true;
    ad.aaguid.assign(b.begin() + pos, b.begin() + pos + 16);
    // Big-endian as well: 01 00 means an id of 256 bytes.
    const size_t id_len = size_t(b[pos + 16]) << 8 | b[pos + 17];
    pos += 18;
    if (id_len == 0 || id_len > kMaxCredentialIdLen) return fail("bad credential id length");
    if (b.size() - pos < id_len) return fail("attested credential data too short");
    ad.credential_id.assign(b.begin() + pos, b.begin() + pos + id_len);
    pos += id_len;
    // The key has no length field of its own, so the extent of its CBOR item gives it. The top
    // three bits of an item's first byte are its major type, and 5 is a map: 0xA5 >> 5 == 5.
    const auto key_len = cbor::ItemLength(b.subspan(pos));
    if (!key_len || (b[pos] >> 5) != 5) return fail("bad credential public key");
    ad.credential_public_key.assign(b.begin() + pos, b.begin() + pos + *key_len);
    pos += *key_len;
  }
  if (ad.Has(kFlagED)) {
    // With the extension flag set but no bytes left, ext_len is empty and the parse fails.
    // Extensions are only measured and skipped; their contents aren't kept.
    const auto ext_len = pos < b.size() ? cbor::ItemLength(b.subspan(pos)) : std::nullopt;
    if (!ext_len || (b[pos] >> 5) != 5) return fail("bad extensions");
    pos += *ext_len;
  }
  // Every byte must be accounted for by the flags: 37 bytes with neither flag set pass, 38 fail.
  if (pos != b.size()) return fail("leftover bytes");
  return ad;
}

std::expected<AssertionResponse, std::string> ParseAssertionResponse(
    std::span<const uint8_t> json) {
  AssertionJson j;
  if (!json::Unmarshal(AsText(json), &j))
    return std::unexpected("Error parsing the assertion response");
  AssertionResponse r;
  if (auto st = ParseCommon(j, &r.raw_id, &r.client_data_json, &r.client_data); !st)
    return std::unexpected(st.error());
  auto ad = B64UrlDecode(j.response.authenticatorData);
  if (!ad) return std::unexpected("Error parsing the authenticator data: bad base64url");
  auto parsed = ParseAuthenticatorData(*ad);
  if (!parsed) return std::unexpected(parsed.error());
  // Moved only after parsing, which reads from this buffer.
  r.authenticator_data = std::move(*ad);
  r.auth = std::move(*parsed);
  auto sig = B64UrlDecode(j.response.signature);
  if (!sig || sig->empty()) return std::unexpected("Error parsing the signature");
  r.signature = std::move(*sig);
  // An empty handle is accepted, unlike an empty signature; only text that doesn't decode is
  // refused.
  auto handle = B64UrlDecode(j.response.userHandle);
  if (!handle) return std::unexpected("Error parsing the user handle");
  r.user_handle = std::move(*handle);
  return r;
}

// Fills only fmt, att_stmt, authenticator_data and auth of out, and only after every check has
// passed, so a failure leaves out untouched.
std::expected<void, std::string> ParseAttestationObject(std::span<const uint8_t> b,
                                                        RegistrationResponse* out) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Error parsing the attestation object: " + std::string(why));
  };
  auto loaded = cbor::Load(b);
  // The item must span the whole input: bytes after the map are refused.
  if (!loaded || loaded->second != b.size() || !cbor_isa_map(loaded->first.get()))
    return fail("not one CBOR map");
  // The raw pointers from here on borrow from the tree that loaded owns, so loaded has to outlive
  // them.
  const cbor_item_t* map = loaded->first.get();
  const cbor_pair* pairs = cbor_map_handle(map);
  const cbor_item_t *fmt_item = nullptr, *stmt = nullptr, *auth = nullptr;
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    const auto key = cbor::Text(pairs[i].key);
    if (!key) continue;
    // Picks the variable to fill for a known key. Unknown keys and keys that aren't text are
    // skipped, while a repeated known key fails instead of letting the later value win.
    const cbor_item_t** slot = *key == "fmt"        ? &fmt_item
                               : *key == "attStmt"  ? &stmt
                               : *key == "authData" ? &auth
                                                    : nullptr;
    if (!slot) continue;
    if (*slot) return fail("duplicate member");
    *slot = pairs[i].value;
  }
  const auto fmt = cbor::Text(fmt_item);
  if (!fmt || fmt->empty()) return fail("no fmt");
  if (!stmt || !cbor_isa_map(stmt)) return fail("no attStmt");
  const auto auth_data = cbor::ByteString(auth);
  if (!auth_data) return fail("no authData");

  AttStmt st;
  // Counts every pair, including those the loop skips: a statement with alg, sig and an unknown
  // member has 3 entries.
  st.entries = cbor_map_size(stmt);
  const cbor_pair* sp = cbor_map_handle(stmt);
  for (size_t i = 0; i < st.entries; ++i) {
    const auto key = cbor::Text(sp[i].key);
    if (!key) continue;
    const cbor_item_t* v = sp[i].value;
    if (*key == "alg") {
      st.alg = cbor::Int(v);
      if (!st.alg) return fail("bad alg");
    } else if (*key == "sig") {
      st.sig = cbor::ByteString(v);
      if (!st.sig) return fail("bad sig");
    } else if (*key == "x5c") {
      if (!cbor_isa_array(v)) return fail("bad x5c");
      // One element that isn't a byte string fails the whole parse, so a partial chain is never
      // stored.
      std::vector<Bytes> certs;
      cbor_item_t** items = cbor_array_handle(v);
      for (size_t k = 0; k < cbor_array_size(v); ++k) {
        auto c = cbor::ByteString(items[k]);
        if (!c) return fail("bad x5c");
        certs.push_back(std::move(*c));
      }
      st.x5c = std::move(certs);
    } else if (*key == "ecdaaKeyId") {
      // Only the presence of the member is recorded, not its value.
      st.ecdaa = true;
    }
  }
  auto parsed = ParseAuthenticatorData(*auth_data);
  if (!parsed) return std::unexpected(parsed.error());
  // Registration needs the new credential's id and key, which are there only when the
  // attested-data flag was set.
  if (!parsed->attested) return fail("no attested credential data");
  out->fmt = *fmt;
  out->att_stmt = std::move(st);
  out->authenticator_data = std::move(*auth_data);
  out->auth = std::move(*parsed);
  return {};
}

std::expected<RegistrationResponse, std::string> ParseRegistrationResponse(
    std::span<const uint8_t> json) {
  RegistrationJson j;
  if (!json::Unmarshal(AsText(json), &j))
    return std::unexpected("Error parsing the registration response");
  RegistrationResponse r;
  if (auto st = ParseCommon(j, &r.raw_id, &r.client_data_json, &r.client_data); !st)
    return std::unexpected(st.error());
  auto obj = B64UrlDecode(j.response.attestationObject);
  if (!obj) return std::unexpected("Error parsing the attestation object: bad base64url");
  if (auto st = ParseAttestationObject(*obj, &r); !st) return std::unexpected(st.error());
  return r;
}

// cose_public_key is the credential's stored COSE key, supplied by the caller. Success says
// nothing about the sign count, raw_id or user_handle, which aren't read here.
std::expected<void, Failure> VerifyAssertionCeremony(const AssertionResponse& r,
                                                     const Expectation& want,
                                                     std::span<const uint8_t> cose_public_key) {
  if (auto st = VerifyCollected(r.client_data, r.auth, "webauthn.get", want); !st) return st;
  auto cose = DecodeCoseKey(cose_public_key);
  // Folds a decoding error and a conversion error into one result, so a key that is present also
  // means that cose holds a value for the signature check.
  std::expected<crypto::PublicKey, std::string> key =
      cose ? CosePublicKey(*cose) : std::unexpected(cose.error());
  if (!key) return std::unexpected(Fail("Error parsing the assertion public key: " + key.error()));
  if (!VerifyCoseSignature(*cose->alg, *key, SignedData(r.authenticator_data, r.client_data_json),
                           r.signature))
    return std::unexpected(
        Fail("Error validating the assertion signature: Signature invalid or not provided"));
  return {};
}

std::expected<void, Failure> VerifyRegistrationCeremony(const RegistrationResponse& r,
                                                        const Expectation& want) {
  if (auto st = VerifyCollected(r.client_data, r.auth, "webauthn.create", want); !st) return st;
  constexpr std::string_view kKeyDesc = "Error validating the credential public key";
  auto cose = DecodeCoseKey(r.auth.credential_public_key);
  if (!cose) return std::unexpected(Fail(std::string(kKeyDesc), cose.error()));
  // Registration accepts just these two algorithms. The check also guarantees that alg is set
  // before VerifyAttestation is given it.
  if (!cose->alg || (*cose->alg != kCoseES256 && *cose->alg != kCoseEdDSA))
    return std::unexpected(
        Fail(std::string(kKeyDesc), "Credential public key algorithm not supported"));
  auto key = CosePublicKey(*cose);
  if (!key) return std::unexpected(Fail(std::string(kKeyDesc), key.error()));
  const Bytes signed_data = SignedData(r.authenticator_data, r.client_data_json);
  if (auto st = VerifyAttestation(r.fmt, r.att_stmt, r.auth, *cose->alg, *key, signed_data); !st)
    return st;
  // raw_id comes from the JSON envelope and credential_id from inside the authenticator data; they
  // must be equal byte for byte, so that the id the response names is the one bound to this key.
  if (r.raw_id != r.auth.credential_id)
    return std::unexpected(Fail("Error validating the attested credential id"));
  return {};
}

}  // namespace korvel::auth::webauthn
