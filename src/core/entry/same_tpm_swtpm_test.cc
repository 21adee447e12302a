// The same-TPM check over proofs that a real TPM (swtpm) made: a restricted
// RSA AIK from TPM2_CreatePrimary, two P-256 signing keys from TPM2_Create
// under the storage root key, and TPM2_Certify of each with the SHA-256 of
// the join challenge as its qualifying data; the AIK certificate comes from
// a test CA. With
// KORVEL_WRITE_TPM_VECTORS=<file> the test also writes the proof it made as
// the vectors header (test_same_tpm_vectors.h) that the decoder tests, the
// fuzz seeds and the benchmark read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "base/sha256.h"
#include "core/access/same_tpm.h"
#include "core/entry/test_same_tpm_fixture.h"
#include "signer/tpm/tpm_ops.h"
#include "tpm/esys.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core {
namespace same_tpm_swtpm {

using same_tpm_testing::CertSpec;
using same_tpm_testing::TestCA;

using korvel::tpm::FlushOnExit;
using korvel::tpm::TSSError;
// Holds the outputs that ESYS allocates and leaves to the caller, also when a function returns
// early.
template <class T>
using Owned = korvel::tpm::EsysPtr<T>;

// Gives the public area in the TPM's wire form, without the size field that TPM2B_PUBLIC puts in
// front. A key's TPM name is a hash over exactly these bytes, and the certification attests that
// name, so one byte more or less breaks the proof. A buffer as large as the C struct is enough,
// since the wire form has no padding. If marshalling fails the result is empty.
Bytes MarshalPublicArea(const TPMT_PUBLIC& p) {
  uint8_t buf[sizeof(TPMT_PUBLIC)];
  size_t off = 0;
  if (Tss2_MU_TPMT_PUBLIC_Marshal(&p, buf, sizeof buf, &off) != TSS2_RC_SUCCESS) return {};
  return Bytes(buf, buf + off);
}

// A signing key that stays in this TPM and was made there, used by
// password: the parts the AIK and the join keys share.
TPM2B_PUBLIC SigningTemplate(TPMI_ALG_PUBLIC type, TPMA_OBJECT more) {
  // more carries the attributes in which the two kinds differ: RESTRICTED for the AIK, nothing for
  // the join keys. The callers add the parameters of their own algorithm.
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = type;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_SIGN_ENCRYPT | more;
  return t;
}

// RESTRICTED makes the TPM refuse to sign an outside digest that could pass for one of its own
// statements, which is what gives the AIK's signature its weight. Such a signing key needs its
// scheme fixed in the template. The exponent is left at 0, which a TPM takes as 65537.
TPM2B_PUBLIC AIKTemplate() {
  TPM2B_PUBLIC t = SigningTemplate(TPM2_ALG_RSA, TPMA_OBJECT_RESTRICTED);
  TPMS_RSA_PARMS& r = t.publicArea.parameters.rsaDetail;
  r.symmetric.algorithm = TPM2_ALG_NULL;
  r.scheme.scheme = TPM2_ALG_RSASSA;
  r.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  r.keyBits = 2048;
  return t;
}

// ECDSA with SHA-256 on P-256, the pair that the join protocol calls ES256. The key isn't
// restricted, so it can sign ordinary messages too.
TPM2B_PUBLIC KeyTemplate() {
  TPM2B_PUBLIC t = SigningTemplate(TPM2_ALG_ECC, 0);
  TPMS_ECC_PARMS& e = t.publicArea.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_NULL;
  e.scheme.scheme = TPM2_ALG_ECDSA;
  e.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// One key in the forms the check compares: the certified public area, the public key as the join
// knows it, and the AIK's statement about it. The first two must describe the same point.
struct Key {
  Bytes public_area;
  protocol::PublicKey key;  // es256
  protocol::SameTPMKeyClaim claim;
};

// The public parts and signatures that remain once the TPM objects are flushed, so the cases can
// be built without going back to the TPM.
struct Made {
  Bytes aik_public;
  crypto::PublicKey aik;
  Key kid1, kid2;
  // kid1 certified with the challenge itself as qualifying data.
  protocol::SameTPMKeyClaim kid1_raw_challenge;
};

// Has the AIK sign the TPM's own statement about a loaded key, with qualifying placed in it as
// extraData. Both handles must be loaded. Each object needs its own authorization, hence the two
// password sessions.
Result<protocol::SameTPMKeyClaim> Certify(ESYS_CONTEXT* esys, ESYS_TR key, ESYS_TR aik,
                                          std::span<const uint8_t> qualifying,
                                          const Bytes& public_area) {
  TPM2B_DATA q{};
  // qualifying has to fit the buffer of TPM2B_DATA; both uses here pass 32 bytes, a SHA-256 digest
  // or the raw challenge.
  q.size = static_cast<UINT16>(qualifying.size());
  std::copy(qualifying.begin(), qualifying.end(), q.buffer);
  // Has to agree with the scheme fixed in the AIK's template, or the TPM refuses the command.
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  Owned<TPM2B_ATTEST> info;
  Owned<TPMT_SIGNATURE> sig;
  TSS2_RC rc = Esys_Certify(esys, key, aik, ESYS_TR_PASSWORD, ESYS_TR_PASSWORD, ESYS_TR_NONE, &q,
                            &scheme, &info, &sig);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("certify", rc));
  // The rsassa member of the union is the right one to read because the scheme above asked for
  // RSASSA.
  const TPM2B_PUBLIC_KEY_RSA& s = sig->signature.rsassa.sig;
  // The attested bytes are copied as the TPM gave them, since the signature covers exactly those
  // bytes.
  return protocol::SameTPMKeyClaim{
      .attest = Bytes(info->attestationData, info->attestationData + info->size),
      .sig = Bytes(s.buffer, s.buffer + s.size),
      .public_ = public_area};
}

// Creates the AIK, then makes, loads and certifies the two join keys one after the other. An error
// at one of the steps ends the run with that step's name.
Result<Made> MakeOnTPM(const korvel::tpm::TPMOpener& open, std::span<const uint8_t> challenge) {
  korvel::tpm::TPMChannel ch = KORVEL_TRY(open());
  ESYS_CONTEXT* esys = ch.esys();
  // Left empty, so the new keys get an empty password, which is what the password sessions below
  // present.
  TPM2B_SENSITIVE_CREATE sens{};
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  Made m;
  // Declared outside the block because the certifications in the loop still need the handle, and
  // after ch so that it is destroyed while the channel is still open.
  FlushOnExit aik{esys};
  {
    TPM2B_PUBLIC tmpl = AIKTemplate();
    Owned<TPM2B_PUBLIC> pub;
    TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &sens, &tmpl, &outside, &pcrs, &aik.h, &pub,
                                    nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("create the AIK", rc));
    m.aik_public = MarshalPublicArea(pub->publicArea);
    const TPM2B_PUBLIC_KEY_RSA& n = pub->publicArea.unique.rsa;
    // The bytes 01 00 01 are 65537, the exponent that the template's 0 stands for; the TPM returns
    // only the modulus in unique.
    const uint8_t e[] = {0x01, 0x00, 0x01};
    m.aik = *crypto::PublicKey::RSA(std::span<const uint8_t>(n.buffer, n.size), e);
  }
  // The keys' parent: the signer's storage root key (persistent).
  const ESYS_TR parent = KORVEL_TRY(signer::LoadSRK(ch));
  TSS2_RC rc = TSS2_RC_SUCCESS;
  const Digest extra = Sha256(challenge);
  // Both keys share the same template and parent; the TPM draws fresh random values for each, so
  // they still come out different.
  for (Key* k : {&m.kid1, &m.kid2}) {
    TPM2B_PUBLIC ktmpl = KeyTemplate();
    Owned<TPM2B_PRIVATE> priv;
    Owned<TPM2B_PUBLIC> pub;
    // Create only returns the key, with its private part wrapped by the parent. The key can be
    // used once Load has brought it into the TPM.
    rc = Esys_Create(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &ktmpl,
                     &outside, &pcrs, &priv, &pub, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("create a key", rc));
    // Flushed at the end of each round, so that at most the AIK and one join key are loaded; a TPM
    // has few slots for such objects.
    FlushOnExit key{esys};
    rc = Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv.p, pub.p,
                   &key.h);
    if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("load a key", rc));
    k->public_area = MarshalPublicArea(pub->publicArea);
    const TPMS_ECC_POINT& pt = pub->publicArea.unique.ecc;
    // 0x04 marks an uncompressed point. With x and y of 32 bytes each, raw comes to 65 bytes.
    Bytes raw{0x04};
    raw.insert(raw.end(), pt.x.buffer, pt.x.buffer + pt.x.size);
    raw.insert(raw.end(), pt.y.buffer, pt.y.buffer + pt.y.size);
    k->key = {std::string(protocol::kAlgES256), raw};
    k->claim = KORVEL_TRY(Certify(esys, key.h, aik.h, extra, k->public_area));
    // Made inside the loop because the key is loaded only here. It is a sound certification over
    // the wrong extraData, the raw challenge instead of its hash, for one of the cases below.
    if (k == &m.kid1)
      m.kid1_raw_challenge = KORVEL_TRY(Certify(esys, key.h, aik.h, challenge, k->public_area));
  }
  return m;
}

std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }

// Writes the vectors header from one sound proof.
void WriteVectors(const char* path, const SameTPMInput& in, const TestCA& root,
                  const std::string& manufacturer) {
  std::ofstream f(path);
  f << "// A same-TPM proof that swtpm made (AIK from TPM2_CreatePrimary, keys from\n"
       "// TPM2_Create, TPM2_Certify over the SHA-256 of the challenge) with its AIK\n"
       "// certificate from a test root. Written by same_tpm_swtpm_test.cc with\n"
       "// KORVEL_WRITE_TPM_VECTORS=<this file>; read by the decoder tests, the\n"
       "// fuzz seeds and the benchmark. Test-only.\n"
       "#pragma once\n\n#include <cstdint>\n#include <string_view>\n\n"
       "namespace korvel::core::same_tpm_vectors {\n\n";
  f << fmt::format("inline constexpr std::string_view kChallenge = \"{}\";\n", Hex(in.Challenge));
  f << fmt::format("inline constexpr std::string_view kKid1 = \"{}\";\n", Hex(in.Kid1.Raw));
  f << fmt::format("inline constexpr std::string_view kKid2 = \"{}\";\n", Hex(in.Kid2.Raw));
  f << fmt::format("inline constexpr std::string_view kRoot = \"{}\";\n", Hex(root.der()));
  f << fmt::format("inline constexpr std::string_view kRootSHA256 = \"{}\";\n", root.fingerprint());
  f << fmt::format("inline constexpr std::string_view kManufacturer = \"{}\";\n", manufacturer);
  // Cut down to whole seconds, since the header keeps the time as a plain integer.
  f << fmt::format("inline constexpr int64_t kNow = {};\n",
                   std::chrono::floor<std::chrono::seconds>(in.Now).time_since_epoch().count());
  f << "// The claims JSON.\n";
  // The claims go into a raw string literal, so the JSON's quotes need no escapes; this holds
  // while the text has no )" in it.
  f << fmt::format("inline constexpr std::string_view kClaims =\n    R\"({})\";\n\n", in.Claims);
  f << "}  // namespace korvel::core::same_tpm_vectors\n";
}

class SameTPMOnSwTPM : public korvel::tpm::testing::SwTPMTest {};

// A proof the TPM made passes, and the defects the check's edge cases name
// are reported with their reasons, on the same TPM-made parts.
TEST_F(SameTPMOnSwTPM, ChecksWhatTheTPMCertified) {
  // 32 bytes, as long as a SHA-256 digest, so the case that certifies the raw challenge differs
  // from a sound one in value and not in length.
  const Bytes challenge = ToBytes("join challenge: 32 bytes of it..");
  auto made = MakeOnTPM(tpm().Opener(), challenge);
  ASSERT_TRUE(made) << made.error().text();
  TestCA root = TestCA::Root("Test TPM Root");
  // The AIK certificate comes from an intermediate, so the sound chain has three steps: leaf,
  // intermediate, root. The proof brings the first two, and Roots supplies the last.
  TestCA inter = root.Intermediate("Test TPM Intermediate");
  TestCA stranger = TestCA::Root("Unpinned Root");
  const std::string pin = root.fingerprint();
  // The view points into pin, which therefore has to outlive the uses of pins below.
  const std::string_view pins[] = {pin};
  const Bytes leaf = inter.Issue(made->aik, {});
  // The check gets its time through the input, so the result doesn't change with the clock of the
  // machine; the vectors header stores the same value as kNow.
  const Time now = FromUnixSeconds(1'800'000'000);

  protocol::SameTPMProof proof{.v = 1,
                               .aik_certs = {leaf, inter.der()},
                               .aik_public = made->aik_public,
                               .kid2 = made->kid2.claim,
                               .kid1 = made->kid1.claim};
  // Roots holds the stranger's certificate as well, while pins names only the test root. Being
  // listed in Roots therefore isn't enough, which the case with an unpinned root depends on.
  SameTPMInput sound{.Claims = json::Marshal(proof),
                     .Challenge = challenge,
                     .Kid1 = made->kid1.key,
                     .Kid2 = made->kid2.key,
                     .Roots = {stranger.der(), root.der()},
                     .Chain = true,
                     .Now = now};

  SameTPMResult ok = sameTPM(sound, pins);
  EXPECT_TRUE(ok.OK) << ok.Reason;
  EXPECT_EQ(ok.Reason, "");
  // The thumbprint is the SHA-256 of the AIK certificate alone, without the intermediate.
  EXPECT_EQ(ok.AIKThumbprint, Sha256Hex(leaf));
  EXPECT_EQ(ok.Manufacturer, "id:53574D00");
  if (const char* path = std::getenv("KORVEL_WRITE_TPM_VECTORS"))
    WriteVectors(path, sound, root, ok.Manufacturer);
  // The built-in pins don't hold the test root.
  EXPECT_EQ(sameTPM(sound).Reason,
            "AIK certificate: it doesn't chain to a pinned root: unable to get local issuer "
            "certificate");

  // One change to the sound proof or its input, with the reason it must lead to.
  struct Case {
    std::string name;
    std::function<void(protocol::SameTPMProof&, SameTPMInput&)> change;
    std::string reason;  // empty: OK
    // Compared only for a case that passes; when there is a reason, the reported manufacturer has
    // to be empty.
    std::string manufacturer;
  };
  const std::vector<Case> cases{
      {"chain check off after both certifications passed",
       [](auto&, SameTPMInput& in) { in.Chain = false; },
       "the AIK certificate chain isn't checked yet on this control (decision 531: until the "
       "probe proves one)"},
      {"a broken certification reports first with the chain off",
       [](protocol::SameTPMProof& p, SameTPMInput& in) {
         // Two defects at once: the flipped signature bit must be reported and not the chain being
         // off, which shows that the certifications are checked first.
         in.Chain = false;
         p.kid2.sig[10] ^= 1;
       },
       "kid2: the AIK's signature doesn't check out"},
      {"extraData is the challenge itself",
       [&](protocol::SameTPMProof& p, auto&) { p.kid1 = made->kid1_raw_challenge; },
       "kid1: its extraData isn't this join's statement"},
      {"another challenge", [](auto&, SameTPMInput& in) { in.Challenge = ToBytes("another join"); },
       "kid1: its extraData isn't this join's statement"},
      {"an ed25519 console key",
       [](auto&, SameTPMInput& in) {
         // The certified key is a P-256 one, so a join key of another algorithm reads as a plain
         // mismatch and gets no reason of its own.
         in.Kid1 = {"ed25519", Bytes(32, 7)};
       },
       "kid1: the certified key isn't the join's key"},
      {"the claims swapped", [](protocol::SameTPMProof& p, auto&) { std::swap(p.kid1, p.kid2); },
       "kid1: the certified key isn't the join's key"},
      {"a certified public area with a trailing byte",
       [](protocol::SameTPMProof& p, auto&) { p.kid2.public_.push_back(0); },
       "kid2: its public area doesn't parse"},
      {"both claims carry one public area",
       [](protocol::SameTPMProof& p, auto&) { p.kid2.public_ = p.kid1.public_; },
       "kid1 and kid2 are the same key"},
      {"an AIK certificate chaining only to an unpinned root",
       [&](protocol::SameTPMProof& p, auto&) { p.aik_certs = {stranger.Issue(made->aik, {})}; },
       "AIK certificate: it doesn't chain to a pinned root: unable to get local issuer "
       "certificate"},
      {"an AIK certificate of another key",
       [&](protocol::SameTPMProof& p, auto&) {
         // The new certificate still chains through the intermediate to the pinned root, so the
         // foreign key is the only defect left.
         p.aik_certs[0] = inter.Issue(crypto::PrivateKey::GenerateRSA(2048)->Public(), {});
       },
       "AIK certificate: it certifies another key than the AIK's"},
      {"an AIK certificate without a subject alternative name",
       [&](protocol::SameTPMProof& p, auto&) {
         // The check still passes, with an empty manufacturer: that value is reported when the
         // certificate has it, not required.
         p.aik_certs[0] = inter.Issue(made->aik, CertSpec{.manufacturer = ""});
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on copies, so its change doesn't reach the next one.
    protocol::SameTPMProof p = proof;
    SameTPMInput in = sound;
    c.change(p, in);
    // Written after the change, so edits to p reach the check; a change that set in.Claims
    // directly would be overwritten here.
    in.Claims = json::Marshal(p);
    SameTPMResult got = sameTPM(in, pins);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.OK, c.reason.empty());
    EXPECT_EQ(got.Manufacturer, c.reason.empty() ? c.manufacturer : "");
    // The thumbprint is present exactly when the check passed, so a failed result names no AIK.
    EXPECT_EQ(got.AIKThumbprint.empty(), !c.reason.empty());
  }
}

}  // namespace same_tpm_swtpm
}  // namespace korvel::core
