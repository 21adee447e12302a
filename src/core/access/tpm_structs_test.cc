// The TPM structure reader and writer: the structures swtpm made (the
// committed vectors) read and write back byte for byte; structures of
// every object and attestation type that tpm2-tss writes read back to the
// same fields and bytes; cut and malformed input is refused with the field
// it stopped at.
#include "core/access/tpm_structs.h"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <functional>

#include "base/json.h"
#include "base/sha256.h"
#include "core/access/test_same_tpm_vectors.h"
#include "protocol/join.h"

namespace korvel::core::tpm {
namespace tpm_structs_test {

namespace v = same_tpm_vectors;

// Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value; if parsing
// fails, the caller still gets a proof and runs on with it.
protocol::SameTPMProof VectorProof() {
  protocol::SameTPMProof p;
  EXPECT_TRUE(json::Unmarshal(v::kClaims, &p));
  return p;
}

// Besides the round trip, ties the vectors together: each certification must name the key sent
// with it, and carry the hash of the challenge.
TEST(TPMStructs, TheTPMsStructuresReadAndWriteBack) {
  protocol::SameTPMProof p = VectorProof();
  auto aik = DecodePublic(p.aik_public);
  ASSERT_TRUE(aik) << aik.error().text();
  // Equal sizes show that the field holds one structure and nothing after it.
  EXPECT_EQ(aik->size, p.aik_public.size());
  EXPECT_EQ(MarshalPublic(aik->value), p.aik_public);
  EXPECT_EQ(aik->value.type, kAlgRSA);
  EXPECT_EQ(aik->value.rsa_key_bits, 2048);
  // The modulus of a 2048-bit key is 2048 / 8 = 256 bytes.
  EXPECT_EQ(aik->value.unique.size(), 256u);
  EXPECT_EQ(aik->value.scheme, (Scheme{.scheme = kAlgRSASSA, .hash = kAlgSHA256}));
  // Masked to the two bits of interest, so the key's other attributes don't affect the result.
  EXPECT_EQ(aik->value.attributes & (kAttrRestricted | kAttrSign), kAttrRestricted | kAttrSign);

  // Both certifications must carry this digest as their extra data, not the challenge itself.
  const Digest extra = Sha256(*HexDecode(v::kChallenge));
  for (const auto& [claim, point] : {std::pair{p.kid1, v::kKid1}, std::pair{p.kid2, v::kKid2}}) {
    auto key = DecodePublic(claim.public_);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->size, claim.public_.size());
    EXPECT_EQ(MarshalPublic(key->value), claim.public_);
    EXPECT_EQ(key->value.curve, kECCNistP256);
    // Builds the uncompressed point form: 04, then x, then y. On P-256 that is 1 + 32 + 32 = 65
    // bytes, so a coordinate that lost its leading zeros wouldn't match.
    Bytes xy = key->value.ecc_x;
    xy.insert(xy.end(), key->value.ecc_y.begin(), key->value.ecc_y.end());
    EXPECT_EQ("04" + HexEncode(xy), point);

    auto at = DecodeAttest(claim.attest);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(at->size, claim.attest.size());
    EXPECT_EQ(MarshalAttest(at->value), claim.attest);
    EXPECT_EQ(at->value.magic, kGeneratedValue);
    EXPECT_EQ(at->value.type, kSTAttestCertify);
    EXPECT_EQ(at->value.extra_data, Bytes(extra.begin(), extra.end()));
    // A TPM object name is the 2-byte name algorithm, here 00 0B for SHA-256, and the digest of
    // the public area: 2 + 32 = 34 bytes. The hash covers all of public_, so it relies on the size
    // check above.
    Bytes name{0x00, 0x0B};
    Digest h = Sha256(claim.public_);
    name.insert(name.end(), h.begin(), h.end());
    EXPECT_EQ(at->value.name, name);
  }
}

// Every proper prefix of a structure is refused; bytes after one are left.
TEST(TPMStructs, CutInputIsRefusedAndTrailingBytesAreLeft) {
  protocol::SameTPMProof p = VectorProof();
  // Stops one short of the full length, which decodes; n = 0 tries the empty input. The printed n
  // tells which cut was wrongly accepted.
  for (size_t n = 0; n < p.aik_public.size(); ++n)
    EXPECT_FALSE(DecodePublic(std::span(p.aik_public).first(n))) << n;
  for (size_t n = 0; n < p.kid1.attest.size(); ++n)
    EXPECT_FALSE(DecodeAttest(std::span(p.kid1.attest).first(n))) << n;
  Bytes longer = p.kid1.public_;
  longer.push_back(0xAA);
  auto got = DecodePublic(longer);
  ASSERT_TRUE(got);
  // The reported size leaves out the appended byte, which is how a caller can tell that something
  // follows.
  EXPECT_EQ(got->size, p.kid1.public_.size());
  // With no input the first read fails, so the error names the first field.
  EXPECT_EQ(DecodePublic(std::span<const uint8_t>()).error().text(), "TPMT_PUBLIC.type: cut short");
}

// tpm2-tss's writer and this reader agree on every object type and on the
// attestation types, field for field and byte for byte.
TEST(TPMStructs, AgreesWithTheTCGLayoutsOfEachType) {
  // fill sets the tpm2-tss structure that the library writes; check looks at the fields this
  // reader got from those bytes. The two sides share no code, so a layout error in one shows.
  struct PublicCase {
    std::string name;
    std::function<void(TPMT_PUBLIC&)> fill;
    std::function<void(const Public&)> check;
  };
  const std::vector<PublicCase> publics{
      {"RSA decrypt key with AES and OAEP",
       [](TPMT_PUBLIC& t) {
         t.type = TPM2_ALG_RSA;
         t.parameters.rsaDetail.symmetric = {
             .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
         t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_OAEP;
         t.parameters.rsaDetail.scheme.details.oaep.hashAlg = TPM2_ALG_SHA384;
         t.parameters.rsaDetail.keyBits = 3072;
         t.parameters.rsaDetail.exponent = 3;
         // 3072 bits / 8 = 384 bytes, which is within the reader's bound of 512.
         t.unique.rsa.size = 384;
         std::memset(t.unique.rsa.buffer, 0x5A, 384);
       },
       [](const Public& p) {
         EXPECT_EQ(p.symmetric, (SymDef{kAlgAES, 128, kAlgCFB}));
         // 0x0017 is OAEP and 0x000C is SHA-384, neither of which has a constant in the header.
         EXPECT_EQ(p.scheme, (Scheme{.scheme = 0x0017, .hash = 0x000C}));
         EXPECT_EQ(p.rsa_key_bits, 3072);
         EXPECT_EQ(p.rsa_exponent, 3u);
         EXPECT_EQ(p.unique, Bytes(384, 0x5A));
       }},
      {"ECC key with ECDAA and a KDF",
       [](TPMT_PUBLIC& t) {
         t.type = TPM2_ALG_ECC;
         // A null algorithm is followed directly by the scheme, so reading a key size here would
         // shift every later field.
         t.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
         t.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDAA;
         // ECDAA is the ECC scheme with a second detail field, and a count of 9 shows that it
         // lands in extra.
         t.parameters.eccDetail.scheme.details.ecdaa = {.hashAlg = TPM2_ALG_SHA256, .count = 9};
         t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
         t.parameters.eccDetail.kdf.scheme = TPM2_ALG_KDF1_SP800_56A;
         t.parameters.eccDetail.kdf.details.kdf1_sp800_56a.hashAlg = TPM2_ALG_SHA256;
         t.unique.ecc.x.size = 48;
         // Differs from x's 48 bytes to show that each coordinate has its own length. Only the
         // last byte is set, so the leading zeros must survive the reading: 00 00 07.
         t.unique.ecc.y.size = 3;
         t.unique.ecc.y.buffer[2] = 7;
       },
       [](const Public& p) {
         EXPECT_EQ(p.scheme, (Scheme{.scheme = kAlgECDAA, .hash = kAlgSHA256, .extra = 9}));
         EXPECT_EQ(p.curve, 0x0004);
         // 0x0020 is the SP 800-56A KDF, read through the KDF kind rather than the ECC one.
         EXPECT_EQ(p.kdf, (Scheme{.scheme = 0x0020, .hash = kAlgSHA256}));
         EXPECT_EQ(p.ecc_x, Bytes(48, 0));
         EXPECT_EQ(p.ecc_y, (Bytes{0, 0, 7}));
       }},
      {"keyed hash with XOR",
       [](TPMT_PUBLIC& t) {
         t.type = TPM2_ALG_KEYEDHASH;
         t.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_XOR;
         // XOR has two details, the hash and then the KDF, whose identifier 0x0022 must come back
         // in extra.
         t.parameters.keyedHashDetail.scheme.details.exclusiveOr = {.hashAlg = TPM2_ALG_SHA256,
                                                                    .kdf = TPM2_ALG_KDF1_SP800_108};
         t.unique.keyedHash.size = 32;
         // The one case with a policy; in the others that buffer is empty, so both forms of the
         // head are read.
         t.authPolicy.size = 32;
         t.authPolicy.buffer[0] = 1;
       },
       [](const Public& p) {
         EXPECT_EQ(p.scheme, (Scheme{.scheme = kAlgXOR, .hash = kAlgSHA256, .extra = 0x0022}));
         EXPECT_EQ(p.unique.size(), 32u);
         EXPECT_EQ(p.auth_policy.size(), 32u);
       }},
      {"symmetric cipher",
       [](TPMT_PUBLIC& t) {
         t.type = TPM2_ALG_SYMCIPHER;
         t.parameters.symDetail.sym = {
             .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 256}, .mode = {.aes = TPM2_ALG_CTR}};
         t.unique.sym.size = 32;
       },
       [](const Public& p) {
         // 0x0040 is the CTR mode.
         EXPECT_EQ(p.symmetric, (SymDef{kAlgAES, 256, 0x0040}));
         EXPECT_EQ(p.unique.size(), 32u);
       }},
  };
  for (const PublicCase& c : publics) {
    SCOPED_TRACE(c.name);
    // Zeroed so that sizes a case doesn't set are 0 and buffer bytes it doesn't set are 00.
    TPMT_PUBLIC t{};
    t.nameAlg = TPM2_ALG_SHA256;
    t.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_DECRYPT;
    c.fill(t);
    // The structure's own size is room enough, since the wire form leaves out padding and unused
    // buffer space.
    uint8_t buf[sizeof(TPMT_PUBLIC)];
    // An offset that goes in and out: the library starts writing at it and leaves it after the
    // last byte, so from 0 it ends as the length.
    size_t n = 0;
    ASSERT_EQ(Tss2_MU_TPMT_PUBLIC_Marshal(&t, buf, sizeof buf, &n), TSS2_RC_SUCCESS);
    Bytes wire(buf, buf + n);
    auto got = DecodePublic(wire);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, n);
    EXPECT_EQ(got->value.name_alg, kAlgSHA256);
    EXPECT_EQ(got->value.attributes, kAttrFixedTPM | kAttrDecrypt);
    c.check(got->value);
    EXPECT_EQ(MarshalPublic(got->value), wire);
  }

  // Has no check of its own, because the attested member of most types is kept as raw bytes; the
  // comparison with the wire form at the end covers it.
  struct AttestCase {
    std::string name;
    TPM2_ST type;
    std::function<void(TPMU_ATTEST&)> fill;
  };
  const std::vector<AttestCase> attests{
      {"quote", TPM2_ST_ATTEST_QUOTE,
       [](TPMU_ATTEST& u) {
         u.quote.pcrSelect.count = 2;
         // Goes out as 00 0B 03 81 00 01: the hash, 3 bitmap bytes, then bits for PCRs 0, 7 and
         // 16. With the count, the second bank and the digest, the member takes 4 + 6 + 6 + 34 =
         // 50 bytes.
         u.quote.pcrSelect.pcrSelections[0] = {TPM2_ALG_SHA256, 3, {0x81, 0, 1}};
         u.quote.pcrSelect.pcrSelections[1] = {TPM2_ALG_SHA1, 3, {1, 2, 3}};
         u.quote.pcrDigest.size = 32;
       }},
      {"time", TPM2_ST_ATTEST_TIME,
       [](TPMU_ATTEST& u) {
         u.time.time.time = 77;
         // Passes through the nested clock check, which takes 0 or 1 only.
         u.time.time.clockInfo.safe = 1;
         u.time.firmwareVersion = 5;
       }},
      {"creation", TPM2_ST_ATTEST_CREATION,
       [](TPMU_ATTEST& u) {
         // 34 is the size of a SHA-256 name: 2 bytes of algorithm and 32 of digest.
         u.creation.objectName.size = 34;
         u.creation.creationHash.size = 32;
       }},
      {"command audit", TPM2_ST_ATTEST_COMMAND_AUDIT,
       [](TPMU_ATTEST& u) {
         u.commandAudit.auditCounter = 3;
         u.commandAudit.digestAlg = TPM2_ALG_SHA256;
         u.commandAudit.auditDigest.size = 32;
         u.commandAudit.commandDigest.size = 32;
       }},
      {"session audit", TPM2_ST_ATTEST_SESSION_AUDIT,
       [](TPMU_ATTEST& u) {
         u.sessionAudit.exclusiveSession = 1;
         // A 20-byte digest, unlike the 32 used elsewhere, as the reader sets an upper bound and
         // no fixed length.
         u.sessionAudit.sessionDigest.size = 20;
       }},
      {"NV", TPM2_ST_ATTEST_NV,
       [](TPMU_ATTEST& u) {
         u.nv.indexName.size = 34;
         u.nv.offset = 4;
         // The member comes to 36 + 2 + 102 = 140 bytes, counting the size fields of the name and
         // the contents.
         u.nv.nvContents.size = 100;
       }},
      {"certify", TPM2_ST_ATTEST_CERTIFY,
       [](TPMU_ATTEST& u) {
         u.certify.name.size = 34;
         u.certify.name.name[1] = 0x0B;
         u.certify.qualifiedName.size = 34;
       }},
  };
  for (const AttestCase& c : attests) {
    SCOPED_TRACE(c.name);
    TPMS_ATTEST t{};
    t.magic = TPM2_GENERATED_VALUE;
    // Has to match the union member that fill sets, as the library picks the member to write by
    // this type.
    t.type = c.type;
    t.qualifiedSigner.size = 34;
    t.extraData.size = 32;
    // Sets the last byte, so that losing the end of the buffer would change the bytes compared.
    t.extraData.buffer[31] = 9;
    t.clockInfo = {.clock = 1, .resetCount = 2, .restartCount = 3, .safe = 1};
    // Eight different bytes, so any mistake in byte order changes the value.
    t.firmwareVersion = 0x0102030405060708;
    c.fill(t.attested);
    uint8_t buf[sizeof(TPMS_ATTEST)];
    size_t n = 0;
    ASSERT_EQ(Tss2_MU_TPMS_ATTEST_Marshal(&t, buf, sizeof buf, &n), TSS2_RC_SUCCESS);
    Bytes wire(buf, buf + n);
    auto got = DecodeAttest(wire);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, n);
    EXPECT_EQ(got->value.type, c.type);
    EXPECT_EQ(got->value.clock, (ClockInfo{1, 2, 3, 1}));
    EXPECT_EQ(got->value.firmware_version, 0x0102030405060708u);
    EXPECT_EQ(got->value.extra_data.size(), 32u);
    // Only certify fills name. The object names in the creation and NV cases stay inside the raw
    // attested bytes.
    EXPECT_EQ(got->value.name.size(), c.type == TPM2_ST_ATTEST_CERTIFY ? 34u : 0u);
    EXPECT_EQ(MarshalAttest(got->value), wire);
  }
}

TEST(TPMStructs, MalformedStructuresNameTheirField) {
  protocol::SameTPMProof p = VectorProof();
  // Offsets into the committed structures.
  auto patched = [](Bytes b, size_t at, std::initializer_list<uint8_t> with) {
    // Overwrites in place, so the length and later offsets stay as they were; b is a copy, so the
    // cases don't affect one another.
    std::copy(with.begin(), with.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  struct Case {
    std::string name;
    Bytes in;
    bool attest;
    std::string error;
  };
  // Offsets used below: type 0, policy size 8, symmetric 10, scheme 12 with its hash at 14, curve
  // 16, kdf 18, x's size 20. They hold only while the vector has an empty policy, a null symmetric
  // algorithm and a null kdf.
  const Bytes& pub = p.kid1.public_;  // ECC: type, nameAlg, attrs, policy(2+0), sym...
  // The signer starts at 6 and takes 36 bytes, the extra data takes 34, and the clock's safe byte
  // comes after 8 + 4 + 4 more: 6 + 36 + 34 + 16 = 92.
  const Bytes& at = p.kid1.attest;    // magic, type, signer(2+34), extra(2+32), ...
  // The over-long sizes are each one past the bound: 0x41 is 65 against 64, 0x81 is 129 against
  // 128, and 0x45 is 69 against 68.
  const std::vector<Case> cases{
      {"unknown object type", patched(pub, 0, {0x00, 0x02}), false,
       "TPMT_PUBLIC.type: unknown object type 0x0002"},
      {"policy over its bound", patched(pub, 8, {0x00, 0x41}), false,
       "TPMT_PUBLIC.authPolicy: 65 bytes is over its 64"},
      {"unknown symmetric algorithm", patched(pub, 10, {0x00, 0x01}), false,
       "TPMT_PUBLIC.parameters: unknown algorithm 0x0001"},
      {"an RSA scheme on an ECC key", patched(pub, 12, {0x00, 0x14}), false,
       "TPMT_PUBLIC.parameters: unknown scheme 0x0014"},
      {"coordinate over its bound", patched(pub, 20, {0x00, 0x81}), false,
       "TPMT_PUBLIC.unique: 129 bytes is over its 128"},
      {"unknown attestation type", patched(at, 4, {0x80, 0x20}), true,
       "TPMS_ATTEST.type: unknown attestation type 0x8020"},
      {"name over its bound", patched(at, 6, {0x00, 0x45}), true,
       "TPMS_ATTEST.qualifiedSigner: 69 bytes is over its 68"},
      {"clock safe neither yes nor no", patched(at, 6 + 36 + 34 + 16, {0x02}), true,
       "TPMS_ATTEST.clockInfo: safe isn't YES or NO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the decoder accepts the input, so the comparison fails with a readable
    // difference.
    std::string err;
    // Both decoders run on every input, and the attest flag picks whose error is kept.
    if (auto a = DecodeAttest(c.in); c.attest && !a) err = a.error().text();
    if (auto k = DecodePublic(c.in); !c.attest && !k) err = k.error().text();
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace tpm_structs_test
}  // namespace korvel::core::tpm
