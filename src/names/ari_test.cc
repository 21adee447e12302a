// The ARI certificate id against RFC 9773's example, and the chain's leaf.
#include "names/ari.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "net/test_certs.h"

namespace korvel::names {
namespace {

// A leaf whose authority key id and serial are given, as hex.
std::string LeafWith(const char* issuer_key_id, const char* serial_hex, bool with_aki = true) {
  net::testing::Issued ca, leaf;
  net::testing::Issue(ca, "CA", nullptr, true);
  net::testing::Issue(leaf, "leaf", &ca, false, "DNS:b.example,DNS:a.example");
  // The authority key id as given, or none.
  const int at = X509_get_ext_by_NID(leaf.cert, NID_authority_key_identifier, -1);
  X509_EXTENSION_free(X509_delete_ext(leaf.cert, at));
  if (with_aki) {
    long len = 0;
    unsigned char* id = OPENSSL_hexstr2buf(issuer_key_id, &len);
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, id, static_cast<int>(len));
    X509_add1_ext_i2d(leaf.cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
    OPENSSL_free(id);
  }
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serial_hex);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(leaf.cert));
  BN_free(bn);
  X509_sign(leaf.cert, ca.key, EVP_sha256());
  return net::testing::Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, leaf.cert) +
         ca.cert_pem;
}

TEST(ARI, CertIDAndLeaf) {
  // RFC 9773's example: key id 69:88:5B:..., serial 0x87654321 (its DER gains a zero byte).
  const std::string chain =
      LeafWith("69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4", "87654321");
  auto leaf = leafOf(chain);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(leaf->dns_names, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_FALSE(leaf->spki.empty());
  EXPECT_EQ(ARICertID(*leaf).value(), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // A serial without its top bit set gets no zero byte.
  auto small = leafOf(LeafWith("01:02", "7f01"));
  ASSERT_TRUE(small);
  EXPECT_EQ(ARICertID(*small).value(), "AQI.fwE");

  auto no_aki = leafOf(LeafWith("01:02", "05", false));
  ASSERT_TRUE(no_aki);
  EXPECT_EQ(ARICertID(*no_aki).error().text(), "acme: the cert has no AKI");
  EXPECT_EQ(leafOf("").error().text(), "acme: empty chain");
  EXPECT_EQ(leafOf("no pem here").error().text(), "acme: empty chain");
}

}  // namespace
}  // namespace korvel::names
