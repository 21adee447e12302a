// The same-TPM check step by step, over proofs a software AIK signs so that
// each defect can be shaped; the TPM-made proofs are in
// same_tpm_swtpm_test.cc. Also the loading of the configured roots and the
// certificate readers.
#include "core/access/same_tpm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "core/entry/test_same_tpm_fixture.h"
#include "crypto/pem.h"

namespace korvel::core {
namespace same_tpm_check {

using namespace same_tpm_testing;
using protocol::SameTPMKeyClaim;
using protocol::SameTPMProof;

// One sound software-made proof, its keys and its CA, made once.
struct World {
  // Default member initializers run in declaration order and before the constructor's body: root
  // has to stand above inter and pin, which are made from it, and the keys have to exist before
  // the body certifies them.
  SoftAIK aik = SoftAIK::Make();
  crypto::PrivateKey k1 = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  crypto::PrivateKey k2 = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  Bytes challenge = ToBytes("the join challenge");
  Bytes extra;
  TestCA root = TestCA::Root("Soft TPM Root");
  TestCA inter = root.Intermediate("Soft TPM CA");
  std::string pin = root.fingerprint();
  Bytes leaf;
  SameTPMProof proof;
  SameTPMInput in;

  // The order of the steps matters. ClaimFor puts extra into each attestation, so the challenge's
  // digest must be in place before the proof is built, and leaf must be issued before it is
  // listed. The certificates go leaf first, then the intermediate; the table below edits them as
  // c[0] and c[1]. The root is not among them: it is handed over through Roots.
  World() {
    Digest d = Sha256(challenge);
    extra.assign(d.begin(), d.end());
    leaf = inter.Issue(aik.key.Public(), {});
    proof = {.v = 1,
             .aik_certs = {leaf, inter.der()},
             .aik_public = aik.public_area,
             .kid2 = ClaimFor(k2),
             .kid1 = ClaimFor(k1)};
    in = {.Challenge = challenge,
          .Kid1 = Es256(k1),
          .Kid2 = Es256(k2),
          .Roots = {root.der()},
          .Chain = true,
          .Now = FromUnixSeconds(1'800'000'000)};
  }
  // Raw() is the uncompressed point: a 0x04 byte, then 32 bytes of X and 32 of Y, 65 in all. The
  // tests below index it on that basis.
  static protocol::PublicKey Es256(const crypto::PrivateKey& k) {
    return {"es256", k.Public().Raw()};
  }
  // The same marshalled bytes are certified and sent along, so the certified name matches the
  // public area. Needs extra to be set already.
  SameTPMKeyClaim ClaimFor(const crypto::PrivateKey& k) const {
    Bytes pub = tpm::MarshalPublic(P256Public(k.Public().Raw()));
    return aik.Claim(aik.Certify(pub, extra), pub);
  }
  // A claim for the public area `p`, certified (and signed) as attest says
  // after `shape` changes it.
  SameTPMKeyClaim Shaped(const tpm::Public& p,
                         const std::function<void(tpm::Attest&)>& shape = nullptr) const {
    // The name is computed from the public area as given and shape runs before the signature is
    // made. A changed area or attestation therefore still carries a good AIK signature, and the
    // check gets past that step to the defect under test.
    Bytes pub = tpm::MarshalPublic(p);
    tpm::Attest a = aik.Certify(pub, extra);
    if (shape) shape(a);
    return aik.Claim(a, pub);
  }
  tpm::Public Pub1() const { return P256Public(k1.Public().Raw()); }
};

World& W() {
  // Made at first use and never deleted, so views into it, such as the pin in Check, stay valid
  // until the process ends. The tests share it: copy proof and in before changing them, or one
  // test's defect reaches the next.
  static World* w = new World;
  return *w;
}

// The reason sameTPM gives for in (with the world's pin); a result that is
// not OK carries no thumbprint and no manufacturer.
std::string Check(const SameTPMInput& in, SameTPMResult* out = nullptr) {
  const std::string_view pins[] = {W().pin};
  SameTPMResult r = sameTPM(in, pins);
  // OK and an empty Reason have to agree in both directions, so a failure without a reason is
  // caught as well as a success that carries one.
  EXPECT_EQ(r.OK, r.Reason.empty());
  if (!r.OK) {
    // Joining the two strings lets one comparison show that both are empty.
    EXPECT_EQ(r.AIKThumbprint + r.Manufacturer, "");
  }
  if (out) *out = r;
  return r.Reason;
}

TEST(SameTPMCheck, ASoundProofIsProvenWithItsAIKAndManufacturer) {
  SameTPMResult r;
  SameTPMInput in = W().in;
  // The claims travel as JSON text. The world's input leaves Claims unset, so each test fills it
  // in on its own copy.
  in.Claims = json::Marshal(W().proof);
  EXPECT_EQ(Check(in, &r), "");
  EXPECT_TRUE(r.OK);
  // The thumbprint is taken over the AIK certificate's DER, not over the AIK's public key.
  EXPECT_EQ(r.AIKThumbprint, Sha256Hex(W().leaf));
  EXPECT_EQ(r.Manufacturer, "id:53574D00");
}

// Each step's defect, in the check's order: the first failing step answers.
TEST(SameTPMCheck, TheFirstFailingStepGivesTheReason) {
  World& w = W();
  using Change = std::function<void(SameTPMProof&, SameTPMInput&)>;
  // Bits are set first and cleared second, so a bit named in both ends up cleared. The claims keep
  // their signatures by the unchanged AIK, which doesn't matter here because the AIK's own
  // attributes are judged before any claim.
  auto aik_attrs = [&](uint32_t set, uint32_t clear) -> Change {
    // set and clear are captured by value because the returned function runs from the table's
    // loop, after this helper has returned. The helpers below copy f for the same reason.
    return [&w, set, clear](SameTPMProof& p, SameTPMInput&) {
      tpm::Public a = w.aik.pub;
      a.attributes = (a.attributes | set) & ~clear;
      p.aik_public = tpm::MarshalPublic(a);
    };
  };
  // Edits the public area first and certifies the result, so signature and name stay consistent
  // and only the key's own properties can fail.
  auto kid1_public = [&](std::function<void(tpm::Public&)> f) -> Change {
    return [&w, f](SameTPMProof& p, SameTPMInput&) {
      tpm::Public k = w.Pub1();
      f(k);
      p.kid1 = w.Shaped(k);
    };
  };
  // Leaves the public area sound and edits only the attestation, before it is signed.
  auto kid1_attest = [&](std::function<void(tpm::Attest&)> f) -> Change {
    return [&w, f](SameTPMProof& p, SameTPMInput&) { p.kid1 = w.Shaped(w.Pub1(), f); };
  };
  auto chain = [&](std::function<void(std::vector<Bytes>&)> f) -> Change {
    return [f](SameTPMProof& p, SameTPMInput&) { f(p.aik_certs); };
  };
  // An ECC point that is not on P-256, with the console key claiming it.
  Bytes off_curve(65, 0x11);
  // 0x04 marks an uncompressed point; the other 64 bytes give X and Y as 32 bytes of 0x11 each.
  // The shape is right, so only a test of the curve equation can refuse it.
  off_curve[0] = 0x04;

  struct Case {
    std::string name;
    Change change;
    std::string reason;
    // Optional rather than a plain string, because empty text is itself a case: "empty claims"
    // sets raw to "", while the rows that leave it out send the marshalled proof.
    std::optional<std::string> raw;  // claims text in place of the proof's
  };
  // Each row has to pass all steps before its own, otherwise an earlier reason would answer.
  // Several rows therefore repair what their defect would break on the way. An empty reason means
  // the proof is still accepted.
  const std::vector<Case> cases{
      {"empty claims", nullptr, "no same-TPM claims", ""},
      {"null claims", nullptr, "no same-TPM claims", "null"},
      {"claims not an object", nullptr, "the same-TPM claims are malformed", "[1]"},
      {"version of the wrong type", nullptr, "the same-TPM claims are malformed", R"({"v":"1"})"},
      {"bytes not base64", nullptr, "the same-TPM claims are malformed",
       R"({"v":1,"aik_public":"!!"})"},
      {"nothing but unknown keys", nullptr, "unknown same-TPM proof version 0", R"({"x":1})"},
      {"unavailable, whatever else it holds",
       [](SameTPMProof& p, auto&) {
         // Version 7 would be refused too, so getting the agent's own text back shows that
         // unavailable is looked at before the version.
         p.unavailable = "no TPM 2.0 here";
         p.v = 7;
       },
       "the agent made no claims: no TPM 2.0 here"},
      {"version 2", [](SameTPMProof& p, auto&) { p.v = 2; }, "unknown same-TPM proof version 2"},
      {"one key twice", [](auto&, SameTPMInput& in) { in.Kid2 = in.Kid1; },
       "kid1 and kid2 are the same key"},
      {"two empty public areas",
       [](SameTPMProof& p, auto&) { p.kid1.public_.clear(), p.kid2.public_.clear(); },
       "kid1 and kid2 are the same key"},
      {"no AIK public area", [](SameTPMProof& p, auto&) { p.aik_public.clear(); },
       "AIK: its public area doesn't parse"},
      {"AIK that decrypts", aik_attrs(tpm::kAttrDecrypt, 0),
       "AIK: not a restricted signing key fixed to its TPM"},
      {"AIK not restricted", aik_attrs(0, tpm::kAttrRestricted),
       "AIK: not a restricted signing key fixed to its TPM"},
      {"AIK not fixed to its TPM", aik_attrs(0, tpm::kAttrFixedTPM),
       "AIK: not a restricted signing key fixed to its TPM"},
      {"ECC AIK",
       [&](SameTPMProof& p, auto&) {
         // The P-256 area gets the restricted bit so that it passes the attribute step; what is
         // left to refuse is its key type.
         tpm::Public a = w.Pub1();
         a.attributes |= tpm::kAttrRestricted;
         p.aik_public = tpm::MarshalPublic(a);
       },
       "AIK: not an RSA key"},
      {"signature by another key",
       [&](SameTPMProof& p, auto&) { p.kid1.sig = *w.k1.SignES256Raw(p.kid1.attest); },
       "kid1: the AIK's signature doesn't check out"},
      {"signed bytes that aren't an attestation",
       [&](SameTPMProof& p, auto&) {
         // The replaced bytes are signed afresh by the AIK, which takes the check past the
         // signature and on to the parser.
         p.kid1.attest = ToBytes("\xff\x54\x43\x47 not much");
         p.kid1.sig = *w.aik.key.SignRS256(p.kid1.attest);
       },
       "kid1: the attestation doesn't parse"},
      {"magic not TPM-generated", kid1_attest([](tpm::Attest& a) { a.magic = 0x12345678; }),
       "kid1: not a TPM-generated certify"},
      {"a quote, not a certify", kid1_attest([](tpm::Attest& a) {
         // The body is swapped together with the type. A certify body under a quote's type might
         // not parse, and the parser's reason would then hide the one wanted here.
         a.type = tpm::kSTAttestQuote;
         a.attested = {0, 0, 0, 0, 0, 0};  // no PCR banks, an empty digest
       }),
       "kid1: not a TPM-generated certify"},
      {"another statement", kid1_attest([](tpm::Attest& a) { a.extra_data.assign(32, 0); }),
       "kid1: its extraData isn't this join's statement"},
      {"public area cut short", [](SameTPMProof& p, auto&) { p.kid1.public_.resize(20); },
       "kid1: its public area doesn't parse"},
      {"name over SHA-1", kid1_public([](tpm::Public& k) { k.name_alg = 0x0004; }),
       "kid1: its name isn't SHA-256"},
      {"certified name of another key",
       kid1_attest([&](tpm::Attest& a) { a.name = w.aik.Certify(w.aik.public_area, {}).name; }),
       "kid1: the certified name isn't its public area's"},
      {"restricted key", kid1_public([](tpm::Public& k) { k.attributes |= tpm::kAttrRestricted; }),
       "kid1: the key isn't a signing key generated in and fixed to its TPM"},
      {"key made outside the TPM",
       kid1_public([](tpm::Public& k) { k.attributes &= ~tpm::kAttrSensitiveDataOrigin; }),
       "kid1: the key isn't a signing key generated in and fixed to its TPM"},
      {"key that may leave its parent",
       kid1_public([](tpm::Public& k) { k.attributes &= ~tpm::kAttrFixedParent; }),
       "kid1: the key isn't a signing key generated in and fixed to its TPM"},
      {"RSA key", kid1_public([&](tpm::Public& k) {
         // The AIK's area is borrowed as a ready RSA key. Its restricted bit has to go, or the
         // attribute step would answer before the key type is looked at.
         k = w.aik.pub;
         k.attributes &= ~tpm::kAttrRestricted;
       }),
       "kid1: the key isn't ECC"},
      {"P-384 key", kid1_public([](tpm::Public& k) { k.curve = 0x0004; }),
       "kid1: the key isn't P-256"},
      {"coordinate over 32 bytes",
       kid1_public([](tpm::Public& k) { k.ecc_x.insert(k.ecc_x.begin(), 0); }),
       "kid1: the key isn't P-256"},
      {"another console key",
       [&](auto&, SameTPMInput& in) {
         // Kid1 becomes k2, which is also the world's Kid2, so Kid2 has to change or the row would
         // stop at "kid1 and kid2 are the same key". The single byte is enough for it, as kid1
         // fails before kid2 is judged.
         in.Kid1 = World::Es256(w.k2), in.Kid2 = {"es256", {1}};
       },
       "kid1: the certified key isn't the join's key"},
      {"a point off the curve",
       [&, off_curve](SameTPMProof& p, SameTPMInput& in) {
         // The claim and the join's key hold the same bad point, so comparing them finds no
         // difference and the refusal has to come from the curve test.
         p.kid1 = w.Shaped(P256Public(off_curve));
         in.Kid1 = {"es256", off_curve};
       },
       "kid1: the key isn't P-256"},
      {"decrypt on the key isn't looked at",
       kid1_public([](tpm::Public& k) { k.attributes |= tpm::kAttrDecrypt; }), ""},
      {"kid2 after a sound kid1", [](SameTPMProof& p, auto&) { p.kid2.sig.back() ^= 1; },
       "kid2: the AIK's signature doesn't check out"},
      {"chain check off", [](auto&, SameTPMInput& in) { in.Chain = false; },
       "the AIK certificate chain isn't checked yet on this control (decision 531: until the "
       "probe proves one)"},
      {"no AIK certificate", chain([](auto& c) { c.clear(); }), "AIK certificate: none"},
      {"AIK certificate unreadable", chain([](auto& c) { c[0].push_back(0); }),
       "AIK certificate: it doesn't parse"},
      {"intermediate unreadable", chain([](auto& c) { c[1].resize(10); }),
       "AIK certificate: an intermediate doesn't parse"},
      {"intermediate missing", chain([](auto& c) { c.pop_back(); }),
       "AIK certificate: it doesn't chain to a pinned root: unable to get local issuer "
       "certificate"},
      {"root not configured", [](auto&, SameTPMInput& in) { in.Roots.clear(); },
       "AIK certificate: it doesn't chain to a pinned root: unable to get local issuer "
       "certificate"},
      {"AIK certificate expired",
       [](auto&, SameTPMInput& in) { in.Now = FromUnixSeconds(2'900'000'000); },
       "AIK certificate: it doesn't chain to a pinned root: certificate has expired"},
      {"AIK certificate of a CA",
       chain([&](auto& c) { c[0] = w.inter.Issue(w.aik.key.Public(), {.ca = true}); }),
       "AIK certificate: it is a CA certificate"},
      {"AIK certificate without the AIK usage",
       chain([&](auto& c) { c[0] = w.inter.Issue(w.aik.key.Public(), {.aik_eku = false}); }),
       "AIK certificate: it lacks the AIK EKU (2.23.133.8.3)"},
      {"AIK certificate of another key",
       chain([&](auto& c) { c[0] = w.inter.Issue(w.k1.Public(), {}); }),
       "AIK certificate: it certifies another key than the AIK's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Proof and input are copied afresh for each row, so no defect carries over. A row without a
    // change still runs, with its raw text as the claims.
    SameTPMProof p = w.proof;
    SameTPMInput in = w.in;
    if (c.change) c.change(p, in);
    in.Claims = c.raw ? *c.raw : json::Marshal(p);
    EXPECT_EQ(Check(in), c.reason);
  }
}

// A coordinate the TPM writes without its leading zero bytes is placed
// right-aligned in the join's point.
TEST(SameTPMCheck, ShortCoordinatesAreRightAligned) {
  World& w = W();
  std::optional<crypto::PrivateKey> k;
  // X starts with a zero byte in about one key of 256. Over 4096 tries the chance of finding none
  // is about one in ten million, so the loop is bounded without making the test flaky. Index 1 is
  // X's first byte, after the 0x04 marker.
  for (int i = 0; i < 4096 && !k; ++i) {
    crypto::PrivateKey c = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
    if (c.Public().Raw()[1] == 0) k = c;
  }
  ASSERT_TRUE(k);
  tpm::Public pub = P256Public(k->Public().Raw());
  // The claim now has 31 bytes of X while the join's key keeps all 32. Placed left-aligned, the
  // two points would differ and the answer would be that the certified key isn't the join's.
  pub.ecc_x.erase(pub.ecc_x.begin());
  SameTPMProof p = w.proof;
  p.kid1 = w.Shaped(pub);
  SameTPMInput in = w.in;
  in.Kid1 = World::Es256(*k);
  in.Claims = json::Marshal(p);
  EXPECT_EQ(Check(in), "");
}

// The process id in the name keeps test processes running side by side apart. The stream is a
// temporary, so it is flushed and closed before the path is returned and the file can be read at
// once.
std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("korvel-sametpm-" + std::to_string(::getpid()) + "-" + name))
                         .string();
  std::ofstream(path) << text;
  return path;
}

TEST(LoadTPMRoots, TakesPinnedCertificatesAndRefusesTheRest) {
  World& w = W();
  // The quote and the newline in the name are there to show that the refusal escapes them: the
  // expected text holds \" and \n as written characters.
  TestCA odd = TestCA::Root("Odd \"Root\"\n");
  const std::string_view pins[] = {w.pin};
  // The loader has to pass over both the loose text and a PEM block of another type to reach the
  // certificate.
  const std::string pinned =
      WriteTemp("pinned.pem", "a comment line\n" + crypto::EncodePEM("PUBLIC KEY", Bytes{1, 2}) +
                                  CertPEM(w.root.der()));
  const std::string unpinned = WriteTemp("odd.pem", CertPEM(odd.der()));
  const std::string none = WriteTemp("none.pem", crypto::EncodePEM("PUBLIC KEY", Bytes{1, 2}));
  // The DER header promises three bytes of content and one follows, so the PEM decodes but the
  // certificate inside does not.
  const std::string bad =
      WriteTemp("bad.pem", crypto::EncodePEM("CERTIFICATE", Bytes{0x30, 0x03, 1}));
  // Written and then removed, so that the path is known to be absent. The table calls ReadFile on
  // it to get the expected error text, so the removal has to come before the table.
  const std::string missing = WriteTemp("gone.pem", "");
  std::filesystem::remove(missing);

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool chain;
    std::string error;  // empty: loads
    size_t roots = 0;
  };
  // The rows that fail on a file have the chain check off: a listed file is judged whatever that
  // switch says. In the unpinned row a good root comes first and doesn't save the list.
  const std::vector<Case> cases{
      {"a pinned root among other text", {pinned}, true, "", 1},
      {"no roots, no chain check", {}, false, "", 0},
      {"no roots with the chain check", {}, true, "same_tpm_chain needs tpm_roots"},
      {"an unpinned root",
       {pinned, unpinned},
       false,
       "tpm_roots: \"Odd \\\"Root\\\"\\n\" isn't a pinned TPM root (sha256 " + odd.fingerprint() +
           ")"},
      {"a file without a certificate",
       {none},
       false,
       "tpm_roots: " + none + " holds no PEM certificate"},
      {"a file that can't be read",
       {missing},
       false,
       "tpm_roots: " + ReadFile(missing).error().text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadTPMRoots(c.paths, c.chain, pins);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.roots);
      // front() on an empty vector is undefined, so the rows that expect no roots skip it.
      if (c.roots) {
        EXPECT_EQ(got->front(), w.root.der());
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // A certificate block that doesn't parse names its file and the parser's reason.
  auto got = LoadTPMRoots(std::vector<std::string>{bad}, false, pins);
  ASSERT_FALSE(got);
  // Only the prefix is compared, since the rest is the certificate parser's wording.
  EXPECT_TRUE(got.error().text().starts_with("tpm_roots: " + bad + ": ")) << got.error().text();
  // The built-in list pins none of the test roots.
  EXPECT_FALSE(LoadTPMRoot(w.root.der()));
  for (const std::string& p : {pinned, unpinned, none, bad}) std::filesystem::remove(p);
}

// A roots list whose only pinned entry is not a configured certificate.
TEST(SameTPMCheck, OnlyPinnedRootsAnchorTheChain) {
  World& w = W();
  // Kept in a named string because the array below holds only a view of it. The world's root is
  // still configured in Roots, so the pin alone decides. Check isn't used here, as it would pass
  // the world's own pin.
  const std::string pin = TestCA::Root("Other").fingerprint();
  const std::string_view other[] = {pin};
  SameTPMInput in = w.in;
  in.Claims = json::Marshal(w.proof);
  EXPECT_EQ(sameTPM(in, other).Reason,
            "AIK certificate: it doesn't chain to a pinned root: unable to get local issuer "
            "certificate");
}

TEST(SameTPMCertificates, UsageAndManufacturerAreFoundInTheirExtensions) {
  World& w = W();
  const crypto::PublicKey key = w.aik.key.Public();
  // A sequence of 7 bytes holding one object identifier of 5, the encoding of 2.23.133.8.3 that
  // the last test spells out. The broken form below keeps the same lengths but stops after 3 of
  // the 7 bytes.
  const Bytes eku_aik = {0x30, 0x07, 0x06, 0x05, 0x67, 0x81, 0x05, 0x08, 0x03};
  const Bytes eku_broken = {0x30, 0x07, 0x06, 0x05, 0x67};
  const Bytes san_dns = {0x30, 0x06, 0x82, 0x04, 'h', 'o', 's', 't'};
  // The manufacturer OID followed by an element longer than what is left.
  const Bytes san_cut = {0x30, 0x09, 0x06, 0x05, 0x67, 0x81, 0x05, 0x02, 0x01, 0x0c, 0x20};
  // The sequence's 16 bytes are 7 for the identifier, 2 for the string's header and 7 for
  // "id:1234".
  const Bytes san_good = {0x30, 0x10, 0x06, 0x05, 0x67, 0x81, 0x05, 0x02, 0x01,
                          0x0c, 0x07, 'i',  'd',  ':',  '1',  '2',  '3',  '4'};
  struct Case {
    std::string name;
    CertSpec spec;
    bool eku;
    std::string manufacturer;
  };
  // An empty manufacturer leaves out the default alternative name, so the names in raw_exts are
  // the only ones found. The two readers differ on repeats: the usage search goes on past an
  // extension without the AIK usage, while the manufacturer search ends at the first name that
  // decodes without one.
  const std::vector<Case> cases{
      {"AIK certificate", {}, true, "id:53574D00"},
      {"no AIK usage, no alternative name", {.aik_eku = false, .manufacturer = ""}, false, ""},
      {"the usage in a second usage extension",
       {.aik_eku = false, .raw_exts = {{"2.5.29.37", {0x30, 0x00}}, {"2.5.29.37", eku_aik}}},
       true,
       "id:53574D00"},
      {"an undecodable usage extension is skipped",
       {.raw_exts = {{"2.5.29.37", eku_broken}}},
       true,
       "id:53574D00"},
      {"only an undecodable usage extension",
       {.aik_eku = false, .raw_exts = {{"2.5.29.37", eku_broken}}},
       false,
       "id:53574D00"},
      {"a first alternative name without a manufacturer ends the search",
       {.manufacturer = "", .raw_exts = {{"2.5.29.17", san_dns}, {"2.5.29.17", san_good}}},
       true,
       ""},
      {"a manufacturer that doesn't decode passes to the next name",
       {.manufacturer = "", .raw_exts = {{"2.5.29.17", san_cut}, {"2.5.29.17", san_good}}},
       true,
       "id:1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes der = w.inter.Issue(key, c.spec);
    EXPECT_EQ(hasAIKEKU(der), c.eku);
    EXPECT_EQ(tpmManufacturer(der), c.manufacturer);
  }
  // Bytes that are no certificate give the same answers as a certificate lacking the extension:
  // false and an empty string, with no separate error.
  EXPECT_FALSE(hasAIKEKU(ToBytes("not a certificate")));
  EXPECT_EQ(tpmManufacturer(ToBytes("not a certificate")), "");
}

TEST(SameTPMCertificates, ObjectIdentifiersEncodeAsDER) {
  // The first two numbers share a byte, 2 * 40 + 23 = 103 = 0x67. 133 is over 127 and takes two
  // base-128 digits, 1 * 128 + 5, written 81 05. With 02 and 01 that makes five bytes after the
  // tag 06 and the length 05.
  EXPECT_EQ(HexEncode(mustMarshalOID("2.23.133.2.1")), "06056781050201");
  EXPECT_EQ(HexEncode(mustMarshalOID("2.23.133.8.3")), "06056781050803");
  // Here each number fits one byte: 2 * 40 + 5 = 85 = 0x55, then 29 = 0x1d and 37 = 0x25.
  EXPECT_EQ(HexEncode(mustMarshalOID("2.5.29.37")), "0603551d25");
  // Text that is no identifier gives empty bytes, so a caller has to tell that apart from an
  // encoding.
  EXPECT_TRUE(mustMarshalOID("not an oid").empty());
  EXPECT_TRUE(mustMarshalOID("").empty());
}

}  // namespace same_tpm_check
}  // namespace korvel::core
