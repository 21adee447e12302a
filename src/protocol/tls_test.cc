/*
 * Exercises the TLS names, requests, documents and reload units of tls.h, comparing the exact text
 * of nearly each refusal so that the order of the checks is pinned as well as their outcome.
 * Requests and certificates are built directly with OpenSSL, since the refusal cases need shapes
 * that NewTLSCSR does not make, such as foreign keys, extra extensions and other kinds of names.
 * Builders take an EVP_PKEY and return DER, which the tests hand to CheckTLSCSR or wrap in a
 * TLSDoc for VerifyTLSDoc. The tests share only the constant zone and names, and make fresh keys
 * each time.
 */
#include "protocol/tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "crypto/evp.h"
#include "crypto/pem.h"

namespace korvel::protocol {
namespace tls_test {

using crypto::Evp;

// Folds success and failure into one string, so a table can hold "ok" or the expected error text
// in the same column.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}
std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }

const std::string kZone = "acme.example.com";
// Built from kZone, which must stay defined above it: namespace-scope objects in one source file
// are initialised in the order of their definitions. The order of the two names, wildcard first,
// is the one CheckTLSNames requires.
const std::vector<std::string> kNames = {"*." + kZone,
                                         TLSLabel("org_a", "dev_1", kZone) + ".tls." + kZone};

TLSKey P256() { return std::move(*NewTLSKey()); }

// ---- building requests and certificates the way other tools might ----

struct SAN {
  int type;  // GEN_DNS, GEN_IPADD, GEN_EMAIL
  // The raw content of the name: text for a DNS name or e-mail, the four address bytes for an IPv4
  // address.
  std::string value;
};

// The caller owns the result. Each set0 or push call hands its argument on, the string to the name
// and the name to the stack, so a single GENERAL_NAMES_free releases everything.
GENERAL_NAMES* Names(const std::vector<SAN>& sans) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const SAN& s : sans) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    // X.509 encodes an IP address as an OCTET STRING, while DNS names and e-mail addresses are
    // IA5Strings.
    ASN1_STRING* v = s.type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    // The explicit length keeps zero bytes inside an address, which a C string would end at.
    ASN1_STRING_set(v, s.value.data(), static_cast<int>(s.value.size()));
    GENERAL_NAME_set0_value(g, s.type, v);
    sk_GENERAL_NAME_push(gens, g);
  }
  return gens;
}

std::vector<SAN> DNS(const std::vector<std::string>& names) {
  std::vector<SAN> out;
  for (const std::string& n : names) out.push_back({GEN_DNS, n});
  return out;
}

// The defaults describe a request that CheckTLSCSR accepts when the key is on P-256, so a test
// changes one field and knows what caused the refusal.
struct CSROpts {
  std::vector<SAN> sans = DNS(kNames);
  std::vector<std::pair<int, std::string>> subject;  // (nid, value)
  bool key_usage = false;
};

Bytes BuildCSR(EVP_PKEY* key, const CSROpts& o) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, X509_REQ_VERSION_1);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  // Position -1 with set 0 appends each entry as a separate name component, so two common names
  // become two components in the given order.
  for (const auto& [nid, v] : o.subject)
    X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  X509_REQ_set_pubkey(req, key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  GENERAL_NAMES* gens = Names(o.sans);
  // The extension holds its own encoding of the names, which is why they can be freed on the next
  // line.
  sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, gens));
  GENERAL_NAMES_free(gens);
  if (o.key_usage) {
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    // Bit 0 of key usage is digitalSignature. The extension is marked critical, unlike the names
    // above.
    ASN1_BIT_STRING_set_bit(ku, 0, 1);
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_key_usage, 1, ku));
    ASN1_BIT_STRING_free(ku);
  }
  // Puts the extensions into the request as one attribute. This has to come before signing,
  // because the signature covers the attributes, the key and the subject.
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(req, key, EVP_sha256());
  // The first call, with a null output, only returns the length. The second writes the bytes and
  // moves its pointer past them, hence the separate p.
  int n = i2d_X509_REQ(req, nullptr);
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_X509_REQ(req, &p);
  X509_REQ_free(req);
  return der;
}

// One certificate in the forms a TLSDoc needs: DER for the fingerprint, PEM for the chain, and the
// expiry as text.
struct Leaf {
  Bytes der;
  std::string pem;
  std::string not_after;
};

// A certificate for subject_key signed by signer_key, expiring at not_after.
Leaf BuildCert(EVP_PKEY* subject_key, EVP_PKEY* signer_key, const std::vector<SAN>& sans,
               int64_t not_after) {
  X509* c = X509_new();
  // The encoded value 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  // The issuer name is the same whichever key signs, and the subject stays empty, so certificates
  // from this builder are not linked to each other by name.
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test issuer"), -1, -1, 0);
  // The certificate is valid for one day, ending at not_after.
  ASN1_TIME_set(X509_getm_notBefore(c), not_after - 86400);
  ASN1_TIME_set(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, subject_key);
  GENERAL_NAMES* gens = Names(sans);
  X509_add1_ext_i2d(c, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  X509_sign(c, signer_key, EVP_sha256());
  Leaf out;
  int n = i2d_X509(c, nullptr);
  out.der.resize(static_cast<size_t>(n));
  uint8_t* p = out.der.data();
  i2d_X509(c, &p);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  // data points into the memory of the BIO, so the text must be copied before BIO_free.
  out.pem.assign(data, static_cast<size_t>(len));
  BIO_free(b);
  X509_free(c);
  out.not_after = FormatRFC3339(FromUnixSeconds(not_after));
  return out;
}

TEST(TLSLabel, StableAndBound) {
  std::string l = TLSLabel("org_a", "dev_1", kZone);
  // "t" and 20 hex digits make 21 characters.
  EXPECT_EQ(l.size(), 21u);
  EXPECT_EQ(l, TLSLabel("org_a", "dev_1", kZone));
  // Recomputes the label from its parts, so a change of prefix, field order or separator fails
  // here. Devices' names depend on this value staying the same.
  LineJoined in;
  in.Add("korvel/1/tls-label").Add("org_a").Add("dev_1").Add(kZone);
  EXPECT_EQ(l, "t" + Sha256Hex(in.bytes()).substr(0, 20));
  EXPECT_NE(l, TLSLabel("org_b", "dev_1", kZone));
  EXPECT_NE(l, TLSLabel("org_a", "dev_2", kZone));
  EXPECT_NE(l, TLSLabel("org_a", "dev_1", "other.example.com"));
}

TEST(CheckTLSNames, Rules) {
  // Made for another org and device than kNames. CheckTLSNames is given neither, so it can judge
  // just the form of a label, not whose it is.
  const std::string label = TLSLabel("o", "d", kZone);
  struct Case {
    std::string zone;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {kZone, kNames, "ok"},
      {"Acme.example.com", kNames,
       "protocol: tls zone \"Acme.example.com\" isn't a lower-case DNS name (LDH labels)"},
      {"localhost",
       {"*.localhost", label + ".tls.localhost"},
       "protocol: tls zone \"localhost\" isn't a lower-case DNS name (LDH labels)"},
      {kZone + ".", kNames,
       "protocol: tls zone \"acme.example.com.\" isn't a lower-case DNS name (LDH labels)"},
      {"-a.example.com", kNames,
       "protocol: tls zone \"-a.example.com\" isn't a lower-case DNS name (LDH labels)"},
      {kZone,
       {kNames[1], kNames[0]},
       "protocol: tls names [" + kNames[1] + " " + kNames[0] +
           "] aren't *.acme.example.com and one label"},
      {kZone,
       {kNames[0], kNames[1], kNames[1]},
       "protocol: tls names [" + kNames[0] + " " + kNames[1] + " " + kNames[1] +
           "] aren't *.acme.example.com and one label"},
      {kZone,
       {kNames[0], "tABCDEF0123456789abcd.tls." + kZone},
       "protocol: tls name \"tABCDEF0123456789abcd.tls.acme.example.com\" isn't an opaque tls "
       "label under "
       "tls.acme.example.com"},
      {kZone,
       {kNames[0], label.substr(0, 20) + ".tls." + kZone},
       "protocol: tls name \"" + label.substr(0, 20) +
           ".tls.acme.example.com\" isn't an opaque tls label under "
           "tls.acme.example.com"},
      {kZone,
       {kNames[0], label + ".tls.other.com"},
       "protocol: tls name \"" + label +
           ".tls.other.com\" isn't an opaque tls label under tls.acme.example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(CheckTLSNames(c.zone, c.names)), c.want) << c.zone;
  // A label may have 63 bytes but not 64. The last name has 250 + 4 = 254 bytes, past the limit of
  // 253 for a whole name, and its first label is too long as well.
  EXPECT_TRUE(IsLDHName(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(IsLDHName(std::string(64, 'a') + ".b"));
  EXPECT_FALSE(IsLDHName(std::string(250, 'a') + ".bcd"));
}

TEST(TLSCSR, MadeRequestPasses) {
  TLSKey key = P256();
  Result<Bytes> der = NewTLSCSR(key, kNames);
  ASSERT_TRUE(der) << der.error().text();
  Result<TLSRequest> req = CheckTLSCSR(*der, kNames);
  ASSERT_TRUE(req) << req.error().text();
  // Keys are compared by the hash of their public key encoding, so the key read from the request
  // is the one that made it.
  EXPECT_EQ(*SPKIHash(req->key), *SPKIHash(key.Public()));
  EXPECT_EQ(SPKIHash(key.Public())->size(), 64u);
  EXPECT_EQ(req->der, *der);
  EXPECT_EQ(req->names, kNames);
  // The other order of the expected names passes too.
  EXPECT_EQ(Text(CheckTLSCSR(*der, {kNames[1], kNames[0]})), "ok");
}

TEST(TLSCSR, Refusals) {
  TLSKey key = P256();
  Bytes good = *NewTLSCSR(key, kNames);
  // The size is checked before parsing: this filler is no request either, yet the size is what
  // gets reported. An empty input gets the same answer.
  EXPECT_EQ(Text(CheckTLSCSR(Bytes(2049, 0x30), kNames)), "protocol: tls csr size");
  EXPECT_EQ(Text(CheckTLSCSR(Bytes(), kNames)), "protocol: tls csr size");
  Bytes longer = good;
  // The request itself is still whole, so parsing succeeds and the one byte left over is what is
  // refused.
  longer.push_back(0);
  EXPECT_EQ(Text(CheckTLSCSR(longer, kNames)), "protocol: tls csr has trailing data");
  EXPECT_TRUE(Text(CheckTLSCSR(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, kNames))
                  .starts_with("protocol: tls csr: "));
  Bytes bad_sig = good;
  // The signature is the last element of a request, so flipping a bit in the final byte leaves the
  // form, key and names intact and breaks only the signature.
  bad_sig.back() ^= 0x01;
  EXPECT_EQ(Text(CheckTLSCSR(bad_sig, kNames)),
            "protocol: tls csr signature: the request isn't signed by its own key");

  // An elliptic curve key on another curve and a key of another kind. Both requests are properly
  // signed by their own key, so it is the key check that refuses them.
  crypto::PkeyPtr p384(EVP_EC_gen("P-384"));
  TLSKey rsa = *crypto::PrivateKey::GenerateRSA(2048);
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(p384.get(), {}), kNames)), "protocol: a tls key is P-256");
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(rsa), {}), kNames)), "protocol: a tls key is P-256");
  EXPECT_EQ(Text(NewTLSCSR(rsa, kNames)), "protocol: a tls key is P-256");

  const std::string want_names = "want exactly [" + kNames[0] + " " + kNames[1] + "]";
  CSROpts ip;
  // The length 4 is needed because the address contains zero bytes. The error lists DNS names
  // alone, so both lists in it read the same although the added address is the cause.
  ip.sans.push_back({GEN_IPADD, std::string("\x0a\x00\x00\x01", 4)});
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), ip), kNames)),
            "protocol: tls csr names [" + kNames[0] + " " + kNames[1] + "], " + want_names);
  CSROpts one;
  one.sans = DNS({kNames[1]});
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), one), kNames)),
            "protocol: tls csr names [" + kNames[1] + "], " + want_names);
  CSROpts ku;
  ku.key_usage = true;
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), ku), kNames)),
            "protocol: tls csr extension 2.5.29.15");
  CSROpts org;
  org.subject = {{NID_organizationName, "acme"}};
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), org), kNames)),
            "protocol: tls csr subject is empty or one of its names");
  CSROpts two;
  // Each common name would be allowed alone, as the wildcard case below shows, but a subject with
  // two entries is refused.
  two.subject = {{NID_commonName, kNames[0]}, {NID_commonName, kNames[1]}};
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), two), kNames)),
            "protocol: tls csr subject is empty or one of its names");
  CSROpts wildcard_cn;
  wildcard_cn.subject = {{NID_commonName, kNames[0]}};
  EXPECT_EQ(Text(CheckTLSCSR(BuildCSR(Evp(key), wildcard_cn), kNames)), "ok");
}

TEST(TLSCSR, OtherSANKindsAndEncoding) {
  TLSKey key = P256();
  // A directory name is no e-mail, IP or URI name: the names match, and the
  // strict SAN check refuses it.
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, X509_REQ_VERSION_1);
  X509_REQ_set_pubkey(req, Evp(key));
  GENERAL_NAMES* gens = Names(DNS(kNames));
  GENERAL_NAME* dir = GENERAL_NAME_new();
  X509_NAME* dn = X509_NAME_new();
  X509_NAME_add_entry_by_txt(dn, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"),
                             -1, -1, 0);
  // Ownership of dn passes to dir, and the push passes dir to gens, so GENERAL_NAMES_free releases
  // all three.
  GENERAL_NAME_set0_value(dir, GEN_DIRNAME, dn);
  sk_GENERAL_NAME_push(gens, dir);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, gens));
  GENERAL_NAMES_free(gens);
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(req, Evp(key), EVP_sha256());
  unsigned char* buf = nullptr;
  // Given a pointer to null, i2d allocates the buffer itself and leaves buf at its start. The
  // buffer must go back through OPENSSL_free.
  int n = i2d_X509_REQ(req, &buf);
  Bytes der(buf, buf + n);
  OPENSSL_free(buf);
  X509_REQ_free(req);
  EXPECT_EQ(Text(CheckTLSCSR(der, kNames)), "protocol: a SAN other than a DNS name");
}

TEST(VerifyTLSDoc, AcceptsTheDevicesLeaf) {
  TLSKey dev = P256(), ca = P256();
  // The leaf lists its names in the opposite order to the document, which is accepted, and the
  // parsed leaf keeps the certificate's order.
  Leaf leaf = BuildCert(Evp(dev), Evp(ca), DNS({kNames[1], kNames[0]}), 1'900'000'000);
  Leaf issuer = BuildCert(Evp(ca), Evp(ca), DNS({"ca.example.com"}), 1'900'000'000);
  // The blank line between the blocks and the spaces after the last one check that white space
  // around PEM blocks is allowed.
  TLSDoc doc{
      kZone,          kNames,           Sha256Hex(leaf.der), leaf.pem + "\n" + issuer.pem + "  \n",
      leaf.not_after, {"nginx.service"}};
  EXPECT_EQ(leaf.not_after, "2030-03-17T17:46:40Z");
  Result<VerifiedTLS> v = VerifyTLSDoc(dev.Public(), doc);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->chain.size(), 2u);
  EXPECT_EQ(v->chain[0], leaf.der);
  EXPECT_EQ(v->chain[1], issuer.der);
  EXPECT_EQ(v->leaf.der, leaf.der);
  EXPECT_EQ(v->leaf.key, dev.Public());
  EXPECT_EQ(v->leaf.names, (std::vector<std::string>{kNames[1], kNames[0]}));
  EXPECT_EQ(FormatRFC3339(v->leaf.not_after), leaf.not_after);
}

TEST(VerifyTLSDoc, Refusals) {
  TLSKey dev = P256(), other = P256(), ca = P256();
  Leaf leaf = BuildCert(Evp(dev), Evp(ca), DNS(kNames), 1'900'000'000);
  const TLSDoc good{kZone, kNames, Sha256Hex(leaf.der), leaf.pem, leaf.not_after, {}};
  // Right names and expiry but another device's key, so only the key comparison can refuse it.
  Leaf foreign = BuildCert(Evp(other), Evp(ca), DNS(kNames), 1'900'000'000);
  Leaf with_ip = BuildCert(Evp(dev), Evp(ca),
                           {{GEN_DNS, kNames[0]}, {GEN_DNS, kNames[1]}, {GEN_IPADD, "\1\2\3\4"}},
                           1'900'000'000);
  Leaf one_name = BuildCert(Evp(dev), Evp(ca), DNS({kNames[0]}), 1'900'000'000);
  // Most cases change one thing in the good document. Where the certificate itself is swapped,
  // cert_fp is recomputed, or the fingerprint check would answer first. The two "before pending"
  // cases pin that units and names are checked even without a chain. A chain of white space is not
  // empty, so it counts as malformed and not as pending. 17:46:40Z and 18:46:40+01:00 are the same
  // instant, yet the second is refused: not_after must match as text.
  struct Case {
    std::string what;
    TLSDoc doc;
    std::string want;
  } cases[] = {
      {"good", good, "ok"},
      {"pending", TLSDoc{kZone, kNames, "", "", "", {}},
       "protocol: tls entry is pending (no chain)"},
      {"units before pending", TLSDoc{kZone, kNames, "", "", "", {"korvel.service"}},
       "protocol: reload unit \"korvel.service\" is one of Korvel's own units"},
      {"names before pending", TLSDoc{kZone, {kNames[0]}, "", "", "", {}},
       "protocol: tls names [" + kNames[0] + "] aren't *.acme.example.com and one label"},
      {"stray text",
       TLSDoc{kZone, kNames, good.cert_fp, leaf.pem + "more text\n", good.not_after, {}},
       "protocol: tls chain isn't PEM certificates"},
      {"text first", TLSDoc{kZone, kNames, good.cert_fp, "x\n" + leaf.pem, good.not_after, {}},
       "protocol: tls chain isn't PEM certificates"},
      {"blank", TLSDoc{kZone, kNames, good.cert_fp, " \n\t", good.not_after, {}},
       "protocol: tls chain isn't PEM certificates"},
      {"key block",
       TLSDoc{kZone,
              kNames,
              good.cert_fp,
              leaf.pem + crypto::MarshalPrivateKeyPEM(dev),
              good.not_after,
              {}},
       "protocol: tls chain holds a \"PRIVATE KEY\" block"},
      {"bad leaf",
       TLSDoc{kZone,
              kNames,
              good.cert_fp,
              "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n",
              good.not_after,
              {}},
       "protocol: tls leaf: "},
      {"fp case", TLSDoc{kZone, kNames, "A" + good.cert_fp.substr(1), leaf.pem, good.not_after, {}},
       "protocol: cert_fp isn't the leaf's SHA-256"},
      {"other key", TLSDoc{kZone, kNames, Sha256Hex(foreign.der), foreign.pem, good.not_after, {}},
       "protocol: the leaf isn't for this device's tls key"},
      {"ip san", TLSDoc{kZone, kNames, Sha256Hex(with_ip.der), with_ip.pem, good.not_after, {}},
       "protocol: a SAN other than a DNS name"},
      {"one name", TLSDoc{kZone, kNames, Sha256Hex(one_name.der), one_name.pem, good.not_after, {}},
       "protocol: the leaf names [" + kNames[0] + "], not [" + kNames[0] + " " + kNames[1] + "]"},
      {"fraction", TLSDoc{kZone, kNames, good.cert_fp, leaf.pem, "2030-03-17T17:46:40.000Z", {}},
       "protocol: not_after isn't the leaf's"},
      {"offset", TLSDoc{kZone, kNames, good.cert_fp, leaf.pem, "2030-03-17T18:46:40+01:00", {}},
       "protocol: not_after isn't the leaf's"},
  };
  for (const Case& c : cases) {
    std::string got = Text(VerifyTLSDoc(dev.Public(), c.doc));
    // An expected text ending in ": " is compared as a prefix, leaving the parser's detail after
    // it open.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(CheckReloadUnits, Rules) {
  EXPECT_EQ(Text(CheckReloadUnits({})), "ok");
  std::vector<std::string> sixteen, seventeen;
  // Distinct units u0 to u15. The seventeenth is distinct too, so that only the count can refuse
  // the longer list.
  for (int i = 0; i < 16; ++i) sixteen.push_back("u" + std::to_string(i) + ".service");
  seventeen = sixteen;
  seventeen.push_back("u99.service");
  EXPECT_EQ(Text(CheckReloadUnits(sixteen)), "ok");
  EXPECT_EQ(Text(CheckReloadUnits(seventeen)), "protocol: at most 16 reload units");
  // The limit of 64 bytes applies to the name without ".service". "korvelx" passes because a
  // reserved name is "korvel" alone or followed by one of "-", "@", "." and "_". A "-" is refused
  // at the start but allowed later. In the last case the error shows the first of the two UTF-8
  // bytes, 0xC3, as the character with that code.
  struct Case {
    std::string unit, want;
  } cases[] = {
      {"nginx.service", "ok"},
      {"korvelx.service", "ok"},
      {"a-b.c@d_e.service", "ok"},
      {std::string(64, 'a') + ".service", "ok"},
      {std::string(65, 'a') + ".service", "protocol: reload unit \"" + std::string(65, 'a') +
                                              ".service\" isn't a distinct <name>.service"},
      {"nginx", "protocol: reload unit \"nginx\" isn't a distinct <name>.service"},
      {".service", "protocol: reload unit \".service\" isn't a distinct <name>.service"},
      {"korvel.service", "protocol: reload unit \"korvel.service\" is one of Korvel's own units"},
      {"korvel-agent.service",
       "protocol: reload unit \"korvel-agent.service\" is one of Korvel's own units"},
      {"korvel@1.service",
       "protocol: reload unit \"korvel@1.service\" is one of Korvel's own units"},
      {"Nginx.service", "protocol: reload unit \"Nginx.service\" has 'N'"},
      {"-x.service", "protocol: reload unit \"-x.service\" has '-'"},
      {"ng\xC3\xA9.service", "protocol: reload unit \"ngé.service\" has 'Ã'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(CheckReloadUnits({c.unit})), c.want) << c.unit;
  // The repeated units are not next to each other, so comparing neighbours alone would miss them.
  EXPECT_EQ(Text(CheckReloadUnits({"nginx.service", "caddy.service", "nginx.service"})),
            "protocol: reload unit \"nginx.service\" isn't a distinct <name>.service");
}

}  // namespace tls_test
}  // namespace korvel::protocol
