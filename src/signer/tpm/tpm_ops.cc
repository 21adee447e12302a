/*
 * Seals data to the current SHA-256 PCR values under a storage root key, and unseals it again.
 * LoadSRK or FindSRK gives the parent handle, which SealData and UnsealData take along with the
 * same channel. SealData computes a PCR policy in a trial session and binds the new object to it;
 * UnsealData loads the object and satisfies that policy in a real session. Transient objects and
 * sessions are flushed on each way out, as TPM slots are few.
 */
#include "signer/tpm/tpm_ops.h"

#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <cstring>
#include <string>

#include "crypto/secret.h"
#include "tpm/esys.h"
#include "tpm/srk.h"

namespace korvel::signer {

using tpm::EsysPtr;
using tpm::FlushOnExit;
using tpm::TPMChannel;
using tpm::TSSError;

namespace {

// The selection of the given PCRs in the SHA-256 bank.
Result<TPML_PCR_SELECTION> Selection(std::span<const uint32_t> pcrs) {
  // A bitmap with one bit per PCR: PCR 10 sets bit 2 of byte 1. Three bytes cover PCRs 0 to 23.
  // The range check comes before the index into the bitmap, a PCR listed twice sets the same bit,
  // and an empty list gives a selection with no bits.
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  for (uint32_t p : pcrs) {
    if (p >= kPCRCount) return Fail(fmt::format("PCR {} is out of range (0 to 23)", p));
    sel.pcrSelections[0].pcrSelect[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  return sel;
}

std::vector<uint32_t> AllPCRs() {
  std::vector<uint32_t> all(kPCRCount);
  for (uint32_t i = 0; i < kPCRCount; ++i) all[i] = i;
  return all;
}

// Whether a persistent object stands at the handle. Asked first, so that an
// empty handle costs no failed command (which tpm2-tss would log as an
// error on standard error).
Result<bool> PersistentAt(ESYS_CONTEXT* esys, TPM2_HANDLE handle) {
  EsysPtr<TPMS_CAPABILITY_DATA> data;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  handle, 1, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("read the persistent handles", rc));
  // The TPM answers with the first handle at or above the one asked for, so a count of 1 is not
  // enough. With only 0x81010001 in use, a query for 0x81000002 returns that other handle.
  return data->data.handles.count > 0 && data->data.handles.handle[0] == handle;
}

// An existing SRK at the persistent handle, or ESYS_TR_NONE after evicting
// whatever else is there.
Result<ESYS_TR> ExistingSRK(ESYS_CONTEXT* esys) {
  if (!KORVEL_TRY(PersistentAt(esys, kSRKHandle))) return ESYS_TR_NONE;
  ESYS_TR h = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_TR_FromTPMPublic(esys, kSRKHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &h);
  if (rc != TSS2_RC_SUCCESS) return ESYS_TR_NONE;  // nothing there
  EsysPtr<TPM2B_PUBLIC> pub;
  rc = Esys_ReadPublic(esys, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr, nullptr);
  // Existence is not enough: the object must have the expected public template before it is used
  // as a parent.
  if (rc == TSS2_RC_SUCCESS && tpm::MatchesSRKTemplate(pub->publicArea)) return h;
  ESYS_TR gone = ESYS_TR_NONE;
  // EvictControl on an object that is already persistent removes it, which frees the handle for
  // LoadSRK to fill.
  rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, h, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         kSRKHandle, &gone);
  if (rc != TSS2_RC_SUCCESS) {
    // A refused eviction leaves the ESYS handle open, so it is closed before the error returns.
    Esys_TR_Close(esys, &h);
    return Fail(TSSError("evict the object at 0x81000002", rc));
  }
  return ESYS_TR_NONE;
}

// The TPM wire form of a structure, by its tpm2-tss marshaller.
template <class T>
Result<Bytes> Marshal(TSS2_RC (*marshal)(const T*, uint8_t[], size_t, size_t*), const T& v,
                      std::string_view what) {
  // The in-memory size is enough room: the wire form has the same fields without padding, and
  // sized buffers take only the bytes in use. off ends as the number of bytes written.
  uint8_t buf[sizeof(T)];
  size_t off = 0;
  TSS2_RC rc = marshal(&v, buf, sizeof buf, &off);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError(fmt::format("marshal the {}", what), rc));
  return Bytes(buf, buf + off);
}

// The PolicyPCR digest over the current values of the selection.
Result<TPM2B_DIGEST> TrialPolicyPCR(ESYS_CONTEXT* esys, const TPML_PCR_SELECTION& sel) {
  // A trial session works out the digest that a policy would reach without authorizing anything.
  // The NULL algorithm means no parameter encryption. The session hash must be SHA-256, like the
  // sealed object's nameAlg, or the digest would not fit as its authPolicy.
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  ESYS_TR sess = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            ESYS_TR_NONE, nullptr, TPM2_SE_TRIAL, &sym, TPM2_ALG_SHA256, &sess);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("start a trial session", rc));
  FlushOnExit flush(esys, sess);
  TPM2B_DIGEST current{};  // empty: the TPM takes the PCRs' current values
  rc = Esys_PolicyPCR(esys, sess, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &current, &sel);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("PolicyPCR (trial)", rc));
  EsysPtr<TPM2B_DIGEST> digest;
  rc = Esys_PolicyGetDigest(esys, sess, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &digest);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("PolicyGetDigest", rc));
  return *digest.p;
}

}  // namespace

Result<std::map<uint32_t, Bytes>> ReadPCRValues(TPMChannel& tpm, std::span<const uint32_t> pcrs) {
  // want is the list of work left: each round clears the bits that were answered, and the loop
  // ends when none remain. All 24 PCRs at eight per answer take three rounds. An empty list
  // returns an empty map without sending a command.
  TPML_PCR_SELECTION want = KORVEL_TRY(Selection(pcrs));
  std::map<uint32_t, Bytes> out;
  // A TPM answers at most eight digests per command: ask again for the rest.
  for (;;) {
    const TPMS_PCR_SELECTION& w = want.pcrSelections[0];
    if (!w.pcrSelect[0] && !w.pcrSelect[1] && !w.pcrSelect[2]) return out;
    UINT32 counter = 0;
    EsysPtr<TPML_PCR_SELECTION> got_sel;
    EsysPtr<TPML_DIGEST> values;
    TSS2_RC rc = Esys_PCR_Read(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &want,
                               &counter, &got_sel, &values);
    if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("PCR_Read", rc));
    // The digests come as one flat list in the order of the selected bits, so next runs on across
    // the selections and pairs each set bit with its digest.
    uint32_t next = 0;
    size_t before = out.size();
    for (uint32_t i = 0; i < got_sel->count; ++i) {
      const TPMS_PCR_SELECTION& s = got_sel->pcrSelections[i];
      if (s.hash != TPM2_ALG_SHA256) continue;
      // Bounded by sizeofSelect as well, because the bitmap in the answer may be shorter than the
      // one asked for.
      for (uint32_t p = 0; p < kPCRCount && p / 8 < s.sizeofSelect; ++p) {
        if (!(s.pcrSelect[p / 8] & (1u << (p % 8)))) continue;
        if (next >= values->count) return Fail("PCR_Read: fewer digests than PCRs selected");
        const TPM2B_DIGEST& d = values->digests[next++];
        out[p] = Bytes(d.buffer, d.buffer + d.size);
        want.pcrSelections[0].pcrSelect[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      }
    }
    // A round that adds nothing would repeat the same request for ever, so it ends in an error.
    if (out.size() == before) return Fail("PCR_Read: the TPM has no SHA-256 bank for these PCRs");
  }
}

// The result is an ESYS handle, not the TPM's 0x81000002, and has meaning only in this channel's
// context. A matching key is reused; otherwise a new one is created and made persistent.
Result<uint32_t> LoadSRK(TPMChannel& tpm) {
  ESYS_CONTEXT* esys = tpm.esys();
  ESYS_TR existing = KORVEL_TRY(ExistingSRK(esys));
  if (existing != ESYS_TR_NONE) return existing;

  ESYS_TR primary = KORVEL_TRY(tpm::CreateSRK(esys));
  // EvictControl stores a persistent copy and leaves the transient key loaded, so the original is
  // flushed on success and on failure alike.
  FlushOnExit flush(esys, primary);
  ESYS_TR persistent = ESYS_TR_NONE;
  TSS2_RC rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                 ESYS_TR_NONE, kSRKHandle, &persistent);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("EvictControl to 0x81000002", rc));
  return persistent;
}

// Tries the persistent handle directly, without the capability query that LoadSRK makes first. If
// the key is absent or does not match, LoadSRK takes over, including eviction and creation.
Result<uint32_t> FindSRK(TPMChannel& tpm) {
  ESYS_CONTEXT* esys = tpm.esys();
  ESYS_TR h = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_TR_FromTPMPublic(esys, kSRKHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &h);
  if (rc == TSS2_RC_SUCCESS) {
    EsysPtr<TPM2B_PUBLIC> pub;
    rc = Esys_ReadPublic(esys, h, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr, nullptr);
    if (rc == TSS2_RC_SUCCESS && tpm::MatchesSRKTemplate(pub->publicArea)) return h;
    // LoadSRK opens a handle of its own, so this one is released first.
    Esys_TR_Close(esys, &h);
  }
  return LoadSRK(tpm);
}

Result<SealedRecord> SealData(TPMChannel& tpm, uint32_t srk, std::span<const uint8_t> data,
                              std::span<const uint32_t> pcrs) {
  ESYS_CONTEXT* esys = tpm.esys();
  TPML_PCR_SELECTION policy_sel = KORVEL_TRY(Selection(pcrs));
  std::vector<uint32_t> all = AllPCRs();
  // Two selections serve different ends: policy_sel decides which PCRs must match at unseal time,
  // while creation_sel has the TPM note the state of all PCRs in the creation data. PCRs outside
  // policy_sel do not affect unsealing.
  TPML_PCR_SELECTION creation_sel = KORVEL_TRY(Selection(all));
  TPM2B_DIGEST policy = KORVEL_TRY(TrialPolicyPCR(esys, policy_sel));
  auto creation_values = KORVEL_TRY(ReadPCRValues(tpm, all));

  TPM2B_SENSITIVE_CREATE sens{};
  if (data.size() > sizeof(sens.sensitive.data.buffer))
    return Fail(fmt::format("{} bytes are too many to seal", data.size()));
  // Set up before the secret is copied in, so every return from here on wipes the structure. The
  // size check above it must stay ahead of the memcpy.
  struct CleanseSens {
    TPM2B_SENSITIVE_CREATE& s;
    ~CleanseSens() { crypto::Cleanse({reinterpret_cast<uint8_t*>(&s), sizeof s}); }
  } cleanse{sens};
  sens.sensitive.data.size = static_cast<UINT16>(data.size());
  std::memcpy(sens.sensitive.data.buffer, data.data(), data.size());

  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& p = in.publicArea;
  p.type = TPM2_ALG_KEYEDHASH;
  p.nameAlg = TPM2_ALG_SHA256;
  // USERWITHAUTH is absent, so a password cannot unseal the object and the policy is the one way
  // in. The two FIXED attributes keep it from being duplicated to another parent or TPM.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_ADMINWITHPOLICY;
  p.authPolicy = policy;
  // With a NULL scheme, a KEYEDHASH object is plain sealed data and not an HMAC key.
  p.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  TPM2B_DATA outside{};

  EsysPtr<TPM2B_PRIVATE> out_priv;
  EsysPtr<TPM2B_PUBLIC> out_pub;
  EsysPtr<TPM2B_CREATION_DATA> creation;
  EsysPtr<TPM2B_DIGEST> creation_hash;
  EsysPtr<TPMT_TK_CREATION> ticket;
  TSS2_RC rc =
      Esys_Create(esys, srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in, &outside,
                  &creation_sel, &out_priv, &out_pub, &creation, &creation_hash, &ticket);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("Create", rc));

  SealedRecord rec;
  // Only the buffer is stored, without its TPM2B size prefix; UnsealData sets the size again from
  // the length of the field.
  rec.priv.assign(out_priv->buffer, out_priv->buffer + out_priv->size);
  rec.pub = KORVEL_TRY(Marshal(Tss2_MU_TPMT_PUBLIC_Marshal, out_pub->publicArea, "public area"));
  rec.pcrs.assign(pcrs.begin(), pcrs.end());
  rec.hash = kHashSHA256;
  rec.srk = kObjectECC;
  rec.certified_pcrs = CertifiedPCRs{.hash = kHashSHA256, .pcrs = std::move(creation_values)};
  rec.creation_data = KORVEL_TRY(
      Marshal(Tss2_MU_TPMS_CREATION_DATA_Marshal, creation->creationData, "creation data"));
  rec.ticket = KORVEL_TRY(Marshal(Tss2_MU_TPMT_TK_CREATION_Marshal, *ticket.p, "creation ticket"));
  return rec;
}

Result<Bytes> UnsealData(TPMChannel& tpm, uint32_t srk, const SealedRecord& record) {
  ESYS_CONTEXT* esys = tpm.esys();
  // Selection uses the SHA-256 bank whatever the record says, so a record made for another bank is
  // refused here.
  if (record.hash != kHashSHA256) return Fail(fmt::format("unsupported PCR bank {}", record.hash));
  TPML_PCR_SELECTION sel = KORVEL_TRY(Selection(record.pcrs));

  TPM2B_PRIVATE priv{};
  if (record.priv.size() > sizeof(priv.buffer)) return Fail("the private area is too large");
  priv.size = static_cast<UINT16>(record.priv.size());
  std::memcpy(priv.buffer, record.priv.data(), record.priv.size());
  TPM2B_PUBLIC pub{};
  size_t off = 0;
  TSS2_RC rc =
      Tss2_MU_TPMT_PUBLIC_Unmarshal(record.pub.data(), record.pub.size(), &off, &pub.publicArea);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("the public area", rc));
  // The unmarshaller stops at the end of the structure, so leftover bytes show only by comparing
  // off with the input length.
  if (off != record.pub.size()) return Fail("the public area has trailing bytes");

  ESYS_TR obj = ESYS_TR_NONE;
  rc = Esys_Load(esys, srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &obj);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("Load", rc));
  FlushOnExit flush_obj(esys, obj);

  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  ESYS_TR sess = ESYS_TR_NONE;
  rc = Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                             ESYS_TR_NONE, nullptr, TPM2_SE_POLICY, &sym, TPM2_ALG_SHA256, &sess);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("start a policy session", rc));
  FlushOnExit flush_sess(esys, sess);
  TPM2B_DIGEST current{};  // no certification of the values: the TPM's own
  // With an empty digest this call compares nothing: it folds the TPM's present values into the
  // session's policy digest. If a PCR has changed since sealing, this step still succeeds and
  // Unseal is what fails.
  rc = Esys_PolicyPCR(esys, sess, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &current, &sel);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("PolicyPCR", rc));

  EsysPtr<TPM2B_SENSITIVE_DATA> out;
  rc = Esys_Unseal(esys, obj, sess, ESYS_TR_NONE, ESYS_TR_NONE, &out);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("Unseal", rc));
  Bytes secret(out->buffer, out->buffer + out->size);
  // Wipes the library's buffer after the copy and before EsysPtr frees it, so the plaintext does
  // not linger in freed memory.
  crypto::Cleanse({out->buffer, out->size});
  return secret;
}

}  // namespace korvel::signer
