/*
 * Tests the offline ceremony steps, the strict parsing of ceremony files and the transport code,
 * with freshly generated keys. Each sealing test plays both ends: it wraps a secret to a recovery
 * key, runs the operation, then unwraps the result with the transport private key and compares.
 * Labels for the results are spelled out as literals there, so a changed label format fails the
 * test instead of changing on both sides. The failing cases come in tables that start from a good
 * input and spoil one property, so the expected message shows which check refused it.
 */
#include "signer/ceremony/offline.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/json.h"
#include "base/random.h"
#include "crypto/key.h"
#include "protocol/errors.h"
#include "protocol/keys.h"
#include "signer/ceremony/files.h"
#include "signer/custody/escrow_object.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/tpm/kek.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {
namespace {

// Raw X25519 key bytes, the form that WrapTo and Unwrap take. Make reports a failed generation
// through EXPECT_TRUE, as ASSERT macros can't be used in a function that returns a value.
struct X25519Pair {
  Bytes priv, pub;
  static X25519Pair Make() {
    auto k = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
    EXPECT_TRUE(k);
    return {k->RawPrivate(), k->Public().Raw()};
  }
};

// Dereferences the key without a check, so the seed must be a valid 32-byte one.
Bytes Ed25519Public(const Bytes& seed) { return crypto::PrivateKey::Ed25519(seed)->Public().Raw(); }

// Parsing refuses bad JSON before it looks at the header, and the two kinds of failure read
// differently. A missing v or type counts as 0 or "", so the "no header" case reports type "" v0.
// The first case passes although "AAAA" decodes to just 3 bytes: the parser doesn't check key
// lengths.
TEST(CeremonyFile, StrictAndOfItsType) {
  struct Case {
    const char* name;
    std::string text;
    std::string type;
    std::string want;  // "" for success; a prefix when it ends with "…"
  } cases[] = {
      {"request", R"({"v":1,"type":"korvel-import-request","transport_pub":"AAAA"})",
       "korvel-import-request", ""},
      {"another type", R"({"v":1,"type":"korvel-import-request","transport_pub":"AAAA"})",
       "korvel-import-bundle",
       R"(not a korvel-import-bundle (v1) file: type "korvel-import-request" v1)"},
      {"v2", R"({"v":2,"type":"korvel-import-request"})", "korvel-import-request",
       R"(not a korvel-import-request (v1) file: type "korvel-import-request" v2)"},
      {"no header", R"({"transport_pub":"AAAA"})", "korvel-import-request",
       R"(not a korvel-import-request (v1) file: type "" v0)"},
      {"duplicate member", R"({"v":1,"type":"korvel-import-request","v":1})",
       "korvel-import-request", "korvel-import-request: protocol: not strict JSON: …"},
      {"trailing data", R"({"v":1,"type":"korvel-import-request"} {})", "korvel-import-request",
       "korvel-import-request: protocol: not strict JSON: trailing data after the object"},
      {"bad base64", R"({"v":1,"type":"korvel-import-request","transport_pub":"!"})",
       "korvel-import-request", "korvel-import-request: protocol: not strict JSON: …"},
  };
  for (const Case& c : cases) {
    struct ImportRequest r;
    Status st = ParseCeremonyFile(c.text, c.type, &r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(testing::HasText(st.error(), c.want)) << c.name;
    // Strictness failures must also match the protocol's error value, not just its text, so
    // callers can test for them with Is.
    if (c.want.find("not strict JSON") != std::string::npos) {
      EXPECT_TRUE(Is(st.error(), protocol::kErrNotStrictJSON)) << c.name;
    }
  }
  // The run of letters alone is 1,048,576 bytes, so the whole text is over 1 MiB. The JSON is well
  // formed, and the test asks just for a refusal, not for a given message.
  std::string big = R"({"v":1,"type":"korvel-import-request","controller_id":")" +
                    std::string(1 << 20, 'a') + "\"}";
  struct ImportRequest r;
  EXPECT_FALSE(ParseCeremonyFile(big, kImportRequestType, &r));
}

TEST(TransportCode, EightCharactersOfTheKeyID) {
  // The code is characters 1 to 8 of the key id, skipping character 0, upper-cased and split in
  // the middle: "ab12cd34" becomes "AB12-CD34". Three random keys vary the mix of letters and
  // digits.
  for (int i = 0; i < 3; ++i) {
    Bytes pub = X25519Pair::Make().pub;
    std::string kid = protocol::Kid("x25519-transport", pub);
    std::string up;
    for (char c : kid.substr(1, 8)) up += static_cast<char>(std::toupper(c));
    EXPECT_EQ(TransportCode(pub), up.substr(0, 4) + "-" + up.substr(4));
  }
}

// The ref cases follow the order of the checks: form, then agreement with the class, then whether
// that class is escrowed. Upper-case hex already fails the form check. "dnsauth" and "other" get
// as far as the last one, which shows that a well-formed ref may name a class that is never
// escrowed.
TEST(EscrowedKey, RefAndSeedChecks) {
  struct RefCase {
    std::string ref, cls, want;
  } refs[] = {
      {"sk_ca_0123456789abcdef01234567", "ca", ""},
      {"sk_registry-allocator_0123456789abcdef01234567", "registry-allocator", ""},
      {"sk_ca_0123456789ABCDEF01234567", "ca",
       R"(escrow ref "sk_ca_0123456789ABCDEF01234567" isn't a signer key ref (sk_<class>_<24 hex>))"},
      {"ca-key", "ca", R"(escrow ref "ca-key" isn't a signer key ref (sk_<class>_<24 hex>))"},
      {"sk_ca_0123456789abcdef01234567", "anchor",
       R"(escrow ref sk_ca_0123456789abcdef01234567 is a ca key, but the object says class "anchor")"},
      {"sk_dnsauth_0123456789abcdef01234567", "dnsauth", R"(class "dnsauth" is never escrowed)"},
      {"sk_other_0123456789abcdef01234567", "other", R"(class "other" is never escrowed)"},
  };
  for (const RefCase& c : refs) {
    Status st = checkEscrowedRef(c.ref, c.cls);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.ref;
  }

  Bytes seed = RandomBytes(32);
  Bytes pub = Ed25519Public(seed);
  // A 31-byte seed and a 64-byte private key both stop at the length check. A public key one byte
  // short gets past it and is refused as a mismatch.
  struct SeedCase {
    const char* name;
    Bytes seed, pub;
    std::string want;
  } seeds[] = {
      {"match", seed, pub, ""},
      {"short seed", Bytes(seed.begin(), seed.end() - 1), pub,
       "escrowed seed has the wrong length"},
      {"64-byte key", RandomBytes(64), pub, "escrowed seed has the wrong length"},
      {"other key", RandomBytes(32), pub, "the escrowed seed doesn't match its public key"},
      {"short public key", seed, Bytes(pub.begin(), pub.end() - 1),
       "the escrowed seed doesn't match its public key"},
  };
  for (const SeedCase& c : seeds) {
    Status st = checkSeed(c.seed, c.pub);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
}

// Sealing is checked by opening the bundle as the signer host would, with the transport private
// key and a label that ends in that key's code.
TEST(ResealKEK, SealsTheKEKToTheTransportKey) {
  X25519Pair recovery = X25519Pair::Make(), transport = X25519Pair::Make();
  RecoveryKey rk{.Priv = recovery.priv};
  Bytes kek = RandomBytes(32);
  auto wrap = WrapTo(recovery.pub, "korvel/1/kek-recovery", kek);
  ASSERT_TRUE(wrap);
  ResealRequest req{.type = std::string(kResealRequestType),
                    .pcr_map = "img",
                    .recovery_pub = recovery.pub,
                    .recovery_wrap = *wrap,
                    .transport_pub = transport.pub};
  auto bundle = ResealKEK(rk, req);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->v, 1);
  EXPECT_EQ(bundle->type, "korvel-reseal-bundle");
  EXPECT_EQ(bundle->transport_pub, transport.pub);
  auto opened =
      Unwrap(transport.priv, "korvel/1/reseal\n" + TransportCode(transport.pub), bundle->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kek);

  X25519Pair other = X25519Pair::Make();
  ResealRequest other_key = req;
  // Just the named key changes; the wrap would still open with rk. The refusal therefore comes
  // from comparing public keys, not from unwrapping.
  other_key.recovery_pub = other.pub;
  ResealRequest damaged = req;
  // One flipped bit in the last byte must make the unwrap fail, with the error carrying the step's
  // prefix.
  damaged.recovery_wrap.back() ^= 1;
  // This wrap is genuine and opens without error, so the size check alone can refuse its 31-byte
  // content.
  auto short_wrap = WrapTo(recovery.pub, "korvel/1/kek-recovery", RandomBytes(31));
  ASSERT_TRUE(short_wrap);
  ResealRequest short_kek = req;
  short_kek.recovery_wrap = *short_wrap;
  struct Case {
    const char* name;
    ResealRequest r;
    std::string want;
  } cases[] = {
      {"other recovery key", other_key,
       "the KEK is wrapped to recovery key " + protocol::Kid("x25519", other.pub) +
           ", not this one (" + protocol::Kid("x25519", recovery.pub) + ")"},
      {"damaged wrap", damaged, "open the KEK recovery wrap: …"},
      {"short KEK", short_kek, "the KEK is 31 bytes"},
  };
  for (const Case& c : cases) {
    auto r = ResealKEK(rk, c.r);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(testing::HasText(r.error(), c.want)) << c.name;
  }
}

// An escrow object of the key, wrapped to the recovery key as the backend
// writes it.
std::string EscrowOf(const Bytes& recovery_pub, std::string ref, std::string cls, std::string org,
                     const Bytes& seed, Bytes pub) {
  // Nothing here checks that ref, class, seed and public key agree, which lets the cases below
  // build objects that contradict themselves. The label uses the ref as given, so the wrap still
  // opens and the later checks are reached.
  auto wrapped = WrapTo(recovery_pub, EscrowLabel(ref), seed);
  EXPECT_TRUE(wrapped);
  return json::Marshal(EscrowObject{.ref = std::move(ref),
                                    .class_ = std::move(cls),
                                    .org = NamedOrg(org),
                                    .public_ = std::move(pub),
                                    .wrapped = wrapped.value_or(Bytes{}),
                                    .recovery_kid = protocol::Kid("x25519", recovery_pub)});
}

// The good object goes through first and its bundle must repeat the object's ref, class, org and
// public key, since the host relies on them to open and store the key.
TEST(UnescrowTo, SealsTheSeedToTheImportRequest) {
  X25519Pair recovery = X25519Pair::Make(), transport = X25519Pair::Make();
  RecoveryKey rk{.Priv = recovery.priv};
  // The transport key is the one member UnescrowTo reads; the others just make the request look
  // complete.
  struct ImportRequest req {
    .type = std::string(kImportRequestType), .controller_id = "ctl_x",
    .transport_pub = transport.pub
  };
  Bytes seed = RandomBytes(32);
  Bytes pub = Ed25519Public(seed);
  std::string ref = NewRef("ca");
  std::string obj = EscrowOf(recovery.pub, ref, "ca", "org_a", seed, pub);
  auto bundle = UnescrowTo(rk, AsBytes(obj), req);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->type, "korvel-import-bundle");
  EXPECT_EQ(bundle->ref, ref);
  EXPECT_EQ(bundle->class_, "ca");
  EXPECT_EQ(bundle->org.Text(), "org_a");
  EXPECT_EQ(bundle->public_, pub);
  EXPECT_EQ(bundle->transport_pub, transport.pub);
  // The label is the prefix, ref, class and org on separate lines. Opening with it shows that the
  // sealed seed is bound to all of them.
  auto opened = Unwrap(transport.priv, "korvel/1/import\n" + ref + "\nca\norg_a", bundle->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, seed);
  // The written bundle reads back as one.
  struct ImportBundle back;
  ASSERT_TRUE(ParseCeremonyFile(json::Marshal(*bundle), kImportBundleType, &back));
  EXPECT_EQ(back, *bundle);

  // The first three objects open with the recovery key and fail a later check: an unescrowed
  // class, a ref of another class, a seed of another key. The last is wrapped to a different
  // recovery key and fails on opening.
  std::string dns_ref = NewRef("dnsauth");
  std::string ca_ref = NewRef("ca");
  struct Case {
    const char* name;
    std::string obj, want;
  } cases[] = {
      {"dnsauth", EscrowOf(recovery.pub, dns_ref, "dnsauth", "", seed, pub),
       R"(class "dnsauth" is never escrowed)"},
      {"ref of another class", EscrowOf(recovery.pub, ca_ref, "anchor", "org_a", seed, pub),
       "escrow ref " + ca_ref + R"( is a ca key, but the object says class "anchor")"},
      {"seed of another key", EscrowOf(recovery.pub, ca_ref, "ca", "org_a", RandomBytes(32), pub),
       "the escrowed seed doesn't match its public key"},
      {"to another recovery key",
       EscrowOf(X25519Pair::Make().pub, ca_ref, "ca", "org_a", seed, pub), "escrow: …"},
  };
  for (const Case& c : cases) {
    auto r = UnescrowTo(rk, AsBytes(c.obj), req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(testing::HasText(r.error(), c.want)) << c.name;
  }
}

}  // namespace
}  // namespace korvel::signer
