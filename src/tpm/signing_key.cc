/*
 * Creates P-256 signing keys in a TPM, stores them outside it as marshalled public and private
 * areas, and signs digests with them. No key stays loaded between calls: signing and loading make
 * the SRK afresh, load the blob under it, and leave FlushOnExit guards to flush both. A blob
 * therefore works only where the same SRK can be made again. Errors from the TSS carry its
 * response code, which IsAuthFailure and IsLockedOut read back, so callers should pass on the
 * error they got.
 */
#include "tpm/signing_key.h"

#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <algorithm>
#include <cstring>

#include "crypto/secret.h"
#include "tpm/esys.h"
#include "tpm/srk.h"

namespace korvel::tpm {
namespace signing_key_cc {

// Also the length of each half of a signature, since R and S go through Coordinate too.
constexpr size_t kCoord = 32;  // bytes of a P-256 coordinate

// memcpy that takes an empty span (whose data may be null).
void CopyIn(uint8_t* to, std::span<const uint8_t> from) {
  // There is no bounds check here: callers must have compared the length with the target buffer.
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

// Together these bits say that the TPM generated the private part itself and that the key can't be
// moved to another TPM or parent.
constexpr TPMA_OBJECT kFixed =
    TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;

// Describes the key for Esys_Create; the point is left zero for the TPM to fill in. The key isn't
// RESTRICTED, so it may sign digests computed outside the TPM.
TPM2B_PUBLIC Template(const NewKey& spec) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  // USERWITHAUTH lets the authorisation value alone permit signing, even when a policy is set as
  // well.
  p.objectAttributes = kFixed | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
  // NODA exempts the key from the TPM's lock-out counting, so it is set when that protection is
  // not wanted.
  if (!spec.dictionary_attack) p.objectAttributes |= TPMA_OBJECT_NODA;
  p.authPolicy.size = static_cast<UINT16>(spec.policy.size());
  CopyIn(p.authPolicy.buffer, spec.policy);
  TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_NULL;
  // Fixing the scheme in the key is what lets SignDigest pass a null scheme.
  e.scheme.scheme = TPM2_ALG_ECDSA;
  e.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// A coordinate as 32 big-endian bytes (a shorter one is padded in front).
Result<Bytes> Coordinate(const TPM2B_ECC_PARAMETER& c) {
  // This must come before the subtraction below, which would wrap for a larger size. A 31-byte
  // coordinate gets one zero in front.
  if (c.size > kCoord) return Fail(fmt::format("a {}-byte coordinate is not P-256's", c.size));
  Bytes out(kCoord - c.size, 0);
  out.insert(out.end(), c.buffer, c.buffer + c.size);
  return out;
}

// The type is tested before the curve because the parameters are a union, whose ECC member means
// something only for an ECC key.
Result<KeyFacts> Facts(const TPMT_PUBLIC& p) {
  if (p.type != TPM2_ALG_ECC || p.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256)
    return Fail("the key is not a P-256 key");
  const TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  const TPMA_OBJECT a = p.objectAttributes;
  KeyFacts f;
  // 0x04 marks an uncompressed point, so the result is 1 + 32 + 32 = 65 bytes.
  f.point.push_back(0x04);
  Bytes x = KORVEL_TRY(Coordinate(p.unique.ecc.x));
  Bytes y = KORVEL_TRY(Coordinate(p.unique.ecc.y));
  f.point.insert(f.point.end(), x.begin(), x.end());
  f.point.insert(f.point.end(), y.begin(), y.end());
  // All three bits are required; a plain non-zero test would pass a key that has just one.
  f.fixed = (a & kFixed) == kFixed;
  // A restricted key is ruled out because it signs only digests the TPM itself made, and the
  // scheme must be the one SignDigest relies on.
  f.sign_only = (a & TPMA_OBJECT_SIGN_ENCRYPT) && !(a & TPMA_OBJECT_DECRYPT) &&
                !(a & TPMA_OBJECT_RESTRICTED) && e.scheme.scheme == TPM2_ALG_ECDSA &&
                e.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256;
  f.dictionary_attack = !(a & TPMA_OBJECT_NODA);
  f.policy.assign(p.authPolicy.buffer, p.authPolicy.buffer + p.authPolicy.size);
  return f;
}

// The struct's size serves as the buffer's size; off ends as the number of bytes written, and the
// buffer is cut to that.
template <class T>
Result<Bytes> Marshal(TSS2_RC (*marshal)(const T*, uint8_t[], size_t, size_t*), const T& v,
                      std::string_view what) {
  Bytes buf(sizeof(T));
  size_t off = 0;
  TSS2_RC rc = marshal(&v, buf.data(), buf.size(), &off);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError(fmt::format("marshal the {}", what), rc));
  buf.resize(off);
  return buf;
}

template <class T>
Result<T> Unmarshal(TSS2_RC (*unmarshal)(const uint8_t[], size_t, size_t*, T*),
                    std::span<const uint8_t> b, std::string_view what) {
  T v{};
  size_t off = 0;
  TSS2_RC rc = unmarshal(b.data(), b.size(), &off, &v);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError(fmt::format("the {}", what), rc));
  // Leftover bytes are an error: if 98 of 100 bytes are consumed, the message says 2 bytes too
  // many.
  if (off != b.size())
    return Fail(fmt::format("the {} has {} bytes too many", what, b.size() - off));
  return v;
}

struct Areas {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};

// Only the framing of the private area is checked here. Its content is encrypted, and the TPM
// checks its integrity when the key is loaded.
Result<Areas> Unpack(const KeyBlob& blob) {
  Areas a;
  a.pub = KORVEL_TRY(Unmarshal(Tss2_MU_TPM2B_PUBLIC_Unmarshal, blob.pub, "public area"));
  a.priv = KORVEL_TRY(Unmarshal(Tss2_MU_TPM2B_PRIVATE_Unmarshal, blob.priv, "private area"));
  return a;
}

// A salted HMAC session keyed to the SRK, so that authorisation values are
// never seen in the clear between here and the TPM; parameter encryption of
// the first command parameter when decrypt is set.
Result<ESYS_TR> SaltedSession(ESYS_CONTEXT* esys, ESYS_TR srk, bool decrypt) {
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_AES;
  sym.keyBits.aes = 128;
  sym.mode.aes = TPM2_ALG_CFB;
  // The caller owns the session returned and has to flush it.
  ESYS_TR sess = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_StartAuthSession(esys, srk, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            nullptr, TPM2_SE_HMAC, &sym, TPM2_ALG_SHA256, &sess);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("start a salted session", rc));
  // Without CONTINUESESSION the TPM would drop the session after its first command, and the
  // caller's guard would flush a handle that is gone.
  TPMA_SESSION attrs = TPMA_SESSION_CONTINUESESSION;
  // The name is from the TPM's side: it decrypts what the caller sends.
  if (decrypt) attrs |= TPMA_SESSION_DECRYPT;
  rc = Esys_TRSess_SetAttributes(esys, sess, attrs, 0xff);
  if (rc != TSS2_RC_SUCCESS) {
    // No guard holds the session yet, so this path flushes it by hand.
    Esys_FlushContext(esys, sess);
    return Fail(TSSError("set the session's attributes", rc));
  }
  return sess;
}

// The TPM layer's response code of err without its handle, session or
// parameter number; 0 when err carries none.
TSS2_RC TPMCode(const Error& err) {
  const TSSCode* c = As<TSSCode>(err);
  // Codes from other layers, such as a broken transport, give 0 and so never pass for a refusal by
  // the TPM.
  if (!c || (c->rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return 0;
  // Format-one codes mix the position of the faulty item into the error: 0x98e, a failed
  // authorisation in session 1, masks to 0x08e, TPM2_RC_AUTH_FAIL. Other codes, such as the
  // lock-out's, carry no position and are returned whole.
  if (c->rc & TPM2_RC_FMT1) return c->rc & (TPM2_RC_FMT1 | 0x3f);
  return c->rc;
}

}  // namespace signing_key_cc

// Both lengths are checked before anything is copied into the fixed buffers. The TPM returns the
// new key without loading it, so only the SRK and the session need flushing, the session first.
Result<KeyBlob> CreateSigningKey(TPMChannel& tpm, const NewKey& spec) {
  using namespace signing_key_cc;
  if (spec.auth.size() > sizeof(TPMU_HA::sha256))
    return Fail(fmt::format("an authorisation value of {} bytes is too long", spec.auth.size()));
  if (!spec.policy.empty() && spec.policy.size() != sizeof(TPMU_HA::sha256))
    return Fail(fmt::format("a policy digest of {} bytes is not SHA-256's", spec.policy.size()));
  ESYS_CONTEXT* esys = tpm.esys();
  ESYS_TR srk = KORVEL_TRY(CreateSRK(esys));
  FlushOnExit flush_srk(esys, srk);
  // Encryption covers the first command parameter, which for Esys_Create is the sensitive area
  // holding the authorisation value.
  ESYS_TR sess = KORVEL_TRY(SaltedSession(esys, srk, true));
  FlushOnExit flush_sess(esys, sess);

  TPM2B_SENSITIVE_CREATE sens{};
  // Declared before the value is copied in, so every return from here on wipes it.
  struct CleanseSens {
    TPM2B_SENSITIVE_CREATE& s;
    ~CleanseSens() { crypto::Cleanse({reinterpret_cast<uint8_t*>(&s), sizeof s}); }
  } cleanse{sens};
  sens.sensitive.userAuth.size = static_cast<UINT16>(spec.auth.size());
  CopyIn(sens.sensitive.userAuth.buffer, spec.auth);
  TPM2B_PUBLIC in = Template(spec);
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION none{};
  EsysPtr<TPM2B_PRIVATE> out_priv;
  EsysPtr<TPM2B_PUBLIC> out_pub;
  TSS2_RC rc = Esys_Create(esys, srk, sess, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in, &outside, &none,
                           &out_priv, &out_pub, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("create the key", rc));
  KeyBlob blob;
  blob.pub = KORVEL_TRY(Marshal(Tss2_MU_TPM2B_PUBLIC_Marshal, *out_pub.p, "public area"));
  blob.priv = KORVEL_TRY(Marshal(Tss2_MU_TPM2B_PRIVATE_Marshal, *out_priv.p, "private area"));
  return blob;
}

// Needs no TPM, so the facts are only what the public area claims; LoadKeyBlob shows whether the
// TPM accepts the pair.
Result<KeyFacts> ParseKeyBlob(const KeyBlob& blob) {
  using namespace signing_key_cc;
  Areas a = KORVEL_TRY(Unpack(blob));
  return Facts(a.pub.publicArea);
}

namespace signing_key_cc {

// The blob loaded under a fresh SRK; both are flushed by the guards.
Status Load(ESYS_CONTEXT* esys, const KeyBlob& blob, FlushOnExit& srk, FlushOnExit& key) {
  // Unpacking first makes a malformed blob fail before the TPM is asked for anything.
  Areas a = KORVEL_TRY(Unpack(blob));
  // The handle goes straight into the caller's guard, so the SRK is flushed even if the load below
  // fails.
  srk.h = KORVEL_TRY(CreateSRK(esys));
  TSS2_RC rc =
      Esys_Load(esys, srk.h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &a.priv, &a.pub, &key.h);
  if (rc != TSS2_RC_SUCCESS) {
    // Resetting the handle keeps the guard from flushing a key that was never loaded.
    key.h = ESYS_TR_NONE;
    return Fail(TSSError("load the key", rc));
  }
  return Ok();
}

}  // namespace signing_key_cc

Result<KeyFacts> LoadKeyBlob(TPMChannel& tpm, const KeyBlob& blob) {
  using namespace signing_key_cc;
  ESYS_CONTEXT* esys = tpm.esys();
  // Guards run in reverse order, so the key is flushed before the SRK.
  FlushOnExit srk(esys), key(esys);
  KORVEL_TRY(Load(esys, blob, srk, key));
  EsysPtr<TPM2B_PUBLIC> pub;
  TSS2_RC rc = Esys_ReadPublic(esys, key.h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr,
                               nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("read the key's public area", rc));
  return Facts(pub->publicArea);
}

// Returns R followed by S, 32 big-endian bytes each, not a DER structure. An empty auth means the
// key has no authorisation value.
Result<Bytes> SignDigest(TPMChannel& tpm, const KeyBlob& blob, std::span<const uint8_t> digest,
                         std::span<const uint8_t> auth) {
  using namespace signing_key_cc;
  TPM2B_DIGEST d{};
  if (digest.size() != sizeof(TPMU_HA::sha256))
    return Fail(fmt::format("a {}-byte digest is not SHA-256's", digest.size()));
  if (auth.size() > sizeof(TPMU_HA::sha256))
    return Fail(fmt::format("an authorisation value of {} bytes is too long", auth.size()));
  d.size = static_cast<UINT16>(digest.size());
  signing_key_cc::CopyIn(d.buffer, digest);
  ESYS_CONTEXT* esys = tpm.esys();
  FlushOnExit srk(esys), key(esys), sess(esys);
  KORVEL_TRY(Load(esys, blob, srk, key));
  ESYS_TR use = ESYS_TR_PASSWORD;  // no authorisation value: nothing to hide
  if (!auth.empty()) {
    TPM2B_AUTH value{};
    value.size = static_cast<UINT16>(auth.size());
    CopyIn(value.buffer, auth);
    TSS2_RC rc = Esys_TR_SetAuth(esys, key.h, &value);
    // Wiped before rc is looked at, so the copy is gone on the error path too.
    crypto::Cleanse({value.buffer, sizeof value.buffer});
    if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("set the key's authorisation", rc));
    // No parameter encryption is needed: the digest isn't secret, and the authorisation value only
    // keys the session's HMAC and isn't sent.
    sess.h = KORVEL_TRY(SaltedSession(esys, srk.h, false));
    use = sess.h;
  }
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_NULL;  // the key's own: ECDSA with SHA-256
  // A ticket of the null hierarchy claims no proof that the TPM computed the digest, which an
  // unrestricted key doesn't need.
  TPMT_TK_HASHCHECK check{};
  check.tag = TPM2_ST_HASHCHECK;
  check.hierarchy = TPM2_RH_NULL;
  EsysPtr<TPMT_SIGNATURE> sig;
  TSS2_RC rc = Esys_Sign(esys, key.h, use, ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme, &check, &sig);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("sign", rc));
  if (sig->sigAlg != TPM2_ALG_ECDSA) return Fail("sign: the TPM answered no ECDSA signature");
  // The TPM may return R or S shorter than 32 bytes; padding each keeps the boundary between them
  // at byte 32.
  Bytes out = KORVEL_TRY(Coordinate(sig->signature.ecdsa.signatureR));
  Bytes s = KORVEL_TRY(Coordinate(sig->signature.ecdsa.signatureS));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Both codes mean a wrong authorisation value: AUTH_FAIL where the failure counts towards
// lock-out, BAD_AUTH where the key is exempt from it.
bool IsAuthFailure(const Error& err) {
  const TSS2_RC rc = signing_key_cc::TPMCode(err);
  return rc == TPM2_RC_AUTH_FAIL || rc == TPM2_RC_BAD_AUTH;
}

// During a lock-out the TPM refuses even the right value, so this says nothing about the value
// given.
bool IsLockedOut(const Error& err) { return signing_key_cc::TPMCode(err) == TPM2_RC_LOCKOUT; }

Result<Lockout> ReadLockout(TPMChannel& tpm) {
  EsysPtr<TPMS_CAPABILITY_DATA> data;
  TPMI_YES_NO more = TPM2_NO;
  // One request spans the whole range, both ends included, so it also returns properties in
  // between that the loop skips.
  constexpr UINT32 kCount = TPM2_PT_LOCKOUT_RECOVERY - TPM2_PT_PERMANENT + 1;
  TSS2_RC rc = Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, TPM2_PT_PERMANENT, kCount, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("read the TPM's lock-out state", rc));
  Lockout l;
  int seen = 0;
  const TPML_TAGGED_TPM_PROPERTY& props = data->data.tpmProperties;
  for (uint32_t i = 0; i < props.count; ++i) {
    const TPMS_TAGGED_PROPERTY& p = props.tpmProperty[i];
    switch (p.property) {
      case TPM2_PT_PERMANENT:
        l.locked = (p.value & TPMA_PERMANENT_INLOCKOUT) != 0;
        break;
      case TPM2_PT_LOCKOUT_COUNTER:
        l.failures = p.value;
        break;
      case TPM2_PT_MAX_AUTH_FAIL:
        l.max_failures = p.value;
        break;
      case TPM2_PT_LOCKOUT_INTERVAL:
        l.interval = p.value;
        break;
      case TPM2_PT_LOCKOUT_RECOVERY:
        l.recovery = p.value;
        break;
      default:
        // This continues the for loop, passing over the count below.
        continue;
    }
    ++seen;
  }
  // A property left out would keep its initial value and look like a real reading, so all five
  // must have been seen.
  if (seen != 5) return Fail("read the TPM's lock-out state: the TPM left out some of it");
  return l;
}

// The clock counts milliseconds while the TPM has power, so it isn't the time of day.
Result<uint64_t> ReadClockMs(TPMChannel& tpm) {
  EsysPtr<TPMS_TIME_INFO> now;
  TSS2_RC rc = Esys_ReadClock(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &now);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("read the TPM's clock", rc));
  return now->clockInfo.clock;
}

}  // namespace korvel::tpm
