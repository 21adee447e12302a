#include "dadaze/cert/cert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sha256.h"
#include "crypto/key.h"
#include "dadaze/cert/testing/soft_key.h"

namespace korvel::dadaze::cert {
namespace {

using testing::SoftKey;

template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}
std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }

const Time kT0 = FromUnixSeconds(1'800'000'000);
constexpr auto kDay = std::chrono::hours(24);

IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

Details CADetails(const Bytes& pub) {
  Details d;
  d.name = "acme CA 2026-03-01";
  d.networks = {P("fd14:4fb8:10::/48"), P("100.124.4.0/22")};
  d.is_ca = true;
  d.not_before = kT0 - std::chrono::seconds(60);
  d.not_after = kT0 + 1825 * kDay;
  d.public_key = pub;
  return d;
}

Details HostDetails() {
  Details d;
  d.name = "laptop-7";
  d.networks = {P("fd14:4fb8:10::7/48"), P("100.124.4.7/22")};
  d.unsafe_networks = {P("192.168.10.0/24")};
  d.groups = {"users", "eng"};
  d.not_before = kT0;
  d.not_after = kT0 + 30 * kDay;
  d.public_key = Bytes(32, 0x5A);  // an X25519 host key
  return d;
}

TEST(Certificate, SignParseAndRead) {
  const SoftKey ca_key = SoftKey::Ed25519(1);
  Result<Certificate> ca = Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  ASSERT_TRUE(ca) << ca.error().text();
  Result<Certificate> host = Sign(HostDetails(), &*ca, ca_key.Func());
  ASSERT_TRUE(host) << host.error().text();

  EXPECT_EQ(ca->Issuer(), "");
  EXPECT_EQ(host->Issuer(), ca->Fingerprint());
  EXPECT_EQ(host->Fingerprint(), Sha256Hex(host->Marshal()));
  EXPECT_EQ(host->Fingerprint().size(), 64u);
  EXPECT_EQ(host->details(), HostDetails());
  EXPECT_EQ(host->Version(), 2);
  EXPECT_EQ(host->GetCurve(), Curve::kCurve25519);
  EXPECT_FALSE(host->IsCA());
  EXPECT_TRUE(ca->IsCA());
  EXPECT_TRUE(host->CheckSignature(ca_key.Public()));
  EXPECT_TRUE(ca->CheckSignature(ca_key.Public()));
  EXPECT_FALSE(host->CheckSignature(SoftKey::Ed25519(2).Public()));
  EXPECT_FALSE(host->Expired(kT0 + 30 * kDay));
  EXPECT_TRUE(host->Expired(kT0 + 30 * kDay + std::chrono::seconds(1)));

  for (const Certificate* c : {&*ca, &*host}) {
    Result<Certificate> back = Parse(c->Marshal());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *c);
    EXPECT_EQ(back->details(), c->details());
    EXPECT_EQ(back->Issuer(), c->Issuer());
    const std::string text = c->MarshalPEM() + "rest of text";
    Result<FromPEM> pem = ParsePEM(text);
    ASSERT_TRUE(pem) << pem.error().text();
    EXPECT_EQ(pem->cert, *c);
    EXPECT_EQ(pem->rest, "rest of text");
  }
  // The same details signed again give the same bytes (Ed25519 is
  // deterministic), so the fingerprint is a function of the certificate.
  EXPECT_EQ(Sign(HostDetails(), &*ca, ca_key.Func())->Fingerprint(), host->Fingerprint());
}

TEST(Certificate, IssuerBounds) {
  const SoftKey ca_key = SoftKey::Ed25519(1);
  Details ca_d = CADetails(ca_key.Public());
  ca_d.groups = {"users", "eng", "ops"};
  ca_d.unsafe_networks = {P("192.168.0.0/16"), P("2001:db8::/32")};
  Certificate ca = *Sign(ca_d, nullptr, ca_key.Func());
  Certificate host = *Sign(HostDetails(), &ca, ca_key.Func());
  const SoftKey p256 = SoftKey::P256();
  Details p256_d = CADetails(p256.Public());
  p256_d.curve = Curve::kP256;
  Certificate p256_ca = *Sign(p256_d, nullptr, p256.Func());

  struct Case {
    std::string what;
    void (*edit)(Details&);
    const Certificate* issuer;
    std::string want;
  } cases[] = {
      {"inside", [](Details&) {}, &ca, "ok"},
      {"validity at the edges",
       [](Details& d) {
         d.not_before = kT0 - std::chrono::seconds(60), d.not_after = kT0 + 1825 * kDay;
       },
       &ca, "ok"},
      {"starts early", [](Details& d) { d.not_before = kT0 - std::chrono::seconds(61); }, &ca,
       "cert: outside the issuer's bounds: not_before 2027-01-15T07:58:59Z is before the issuer's "
       "2027-01-15T07:59:00Z"},
      {"ends late", [](Details& d) { d.not_after = kT0 + 1825 * kDay + std::chrono::seconds(1); },
       &ca,
       "cert: outside the issuer's bounds: not_after 2032-01-14T08:00:01Z is after the issuer's "
       "2032-01-14T08:00:00Z"},
      {"group", [](Details& d) { d.groups.push_back("admins"); }, &ca,
       "cert: outside the issuer's bounds: group \"admins\" isn't one of the issuer's"},
      {"network", [](Details& d) { d.networks.push_back(P("fd14:4fb8:11::1/48")); }, &ca,
       "cert: outside the issuer's bounds: network fd14:4fb8:11::1/48 isn't inside the issuer's "
       "networks"},
      {"wider network", [](Details& d) { d.networks = {P("100.124.4.7/21")}; }, &ca,
       "cert: outside the issuer's bounds: network 100.124.4.7/21 isn't inside the issuer's "
       "networks"},
      {"unsafe", [](Details& d) { d.unsafe_networks.push_back(P("10.0.0.0/8")); }, &ca,
       "cert: outside the issuer's bounds: unsafe network 10.0.0.0/8 isn't inside the issuer's "
       "unsafe networks"},
      {"unsafe family", [](Details& d) { d.unsafe_networks = {P("2001:db8:1::/48")}; }, &ca, "ok"},
      {"not a CA", [](Details&) {}, &host,
       "cert: outside the issuer's bounds: the issuer isn't a CA"},
      {"curve", [](Details&) {}, &p256_ca,
       "cert: outside the issuer's bounds: a CURVE25519 certificate under a P256 CA"},
      {"self-signed host", [](Details&) {}, nullptr,
       "cert: outside the issuer's bounds: only a CA signs itself"},
  };
  for (const Case& c : cases) {
    Details d = HostDetails();
    c.edit(d);
    EXPECT_EQ(Text(Sign(d, c.issuer, ca_key.Func())), c.want) << c.what;
  }

  // An issuer without groups or unsafe networks does not restrict them.
  Certificate open_ca = *Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  Details d = HostDetails();
  d.groups = {"anything"};
  d.unsafe_networks = {P("203.0.113.0/24")};
  EXPECT_EQ(Text(Sign(d, &open_ca, ca_key.Func())), "ok");
}

TEST(Certificate, SignerFaults) {
  const SoftKey ca_key = SoftKey::Ed25519(1), other = SoftKey::Ed25519(2);
  Certificate ca = *Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  EXPECT_EQ(Text(Sign(HostDetails(), &ca, other.Func())),
            "cert: the signature doesn't verify with the issuer's key");
  const Error gone = NewError("backend: key sealed");
  Result<Certificate> r = Sign(
      HostDetails(), &ca, [&](std::span<const uint8_t>) -> Result<Bytes> { return Fail(gone); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(gone));
  EXPECT_EQ(Text(Sign(HostDetails(), &ca,
                      [](std::span<const uint8_t>) -> Result<Bytes> { return Bytes(71); })),
            "cert: the signature is 71 bytes, not 64");
}

TEST(Certificate, InvalidDetails) {
  const SoftKey ca_key = SoftKey::Ed25519(1);
  Certificate ca = *Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  struct Case {
    void (*edit)(Details&);
    std::string want;
  } cases[] = {
      {[](Details& d) { d.version = 3; }, "version 3"},
      {[](Details& d) { d.not_after += std::chrono::milliseconds(500); },
       "validity times are whole seconds"},
      {[](Details& d) { d.not_after = d.not_before - std::chrono::seconds(1); },
       "not_after is before not_before"},
      {[](Details& d) { d.public_key.pop_back(); }, "a Curve25519 key is 32 bytes"},
      {[](Details& d) { d.groups.assign(256, "g"); }, "more than 255 groups"},
      {[](Details& d) { d.groups = {""}; }, "a group of 0 bytes"},
      {[](Details& d) { d.name.assign(256, 'n'); }, "name over 255 bytes"},
      {[](Details& d) { d.networks.push_back(IPPrefix()); }, "an invalid network"},
  };
  for (const Case& c : cases) {
    Details d = HostDetails();
    c.edit(d);
    Result<Certificate> r = Sign(d, &ca, ca_key.Func());
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(Is(r.error(), kErrMalformed));
    EXPECT_EQ(r.error().text(), "cert: malformed certificate: " + c.want);
  }
}

TEST(Certificate, TamperedAndTrailing) {
  const SoftKey ca_key = SoftKey::Ed25519(1);
  Certificate ca = *Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  const Bytes good = Sign(HostDetails(), &ca, ca_key.Func())->Marshal();
  // Any one changed byte is either refused by the reader or breaks the
  // signature; it never yields another certificate the CA signed.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x01;
    Result<Certificate> c = Parse(b);
    EXPECT_TRUE(!c || !c->CheckSignature(ca_key.Public())) << "byte " << i;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(Text(Parse(longer)), "cert: malformed certificate: trailing data");
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_TRUE(Is(Parse(std::span(good).first(n)).error(), kErrMalformed)) << n;
  // The body's length must match its fields.
  Bytes wrong_len = good;
  wrong_len[5] += 1;
  EXPECT_FALSE(Parse(wrong_len));
  // Flags other than the CA bit are refused.
  Bytes flags = good;
  flags[8] = 0x03;
  EXPECT_EQ(Text(Parse(flags)), "cert: malformed certificate: flags 0x3");
}

TEST(Certificate, P256AndVersion1AreRead) {
  const SoftKey key = SoftKey::P256();
  Details d = CADetails(key.Public());
  d.curve = Curve::kP256;
  Certificate ca = *Sign(d, nullptr, key.Func());
  Result<FromPEM> read = ParsePEM(ca.MarshalPEM());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->cert.GetCurve(), Curve::kP256);
  EXPECT_TRUE(read->cert.CheckSignature(key.Public()));
  EXPECT_EQ(Text(read->cert.VerifyPrivateKey(Curve::kP256, key.Private())), "ok");

  const SoftKey ed = SoftKey::Ed25519(3);
  Details v1 = CADetails(ed.Public());
  v1.version = kVersion1;
  Result<FromPEM> old = ParsePEM(Sign(v1, nullptr, ed.Func())->MarshalPEM());
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(old->cert.Version(), 1);
  EXPECT_EQ(CurveName(Curve::kP256), "P256");
}

TEST(Certificate, PrivateKeys) {
  const SoftKey ca_key = SoftKey::Ed25519(1), other = SoftKey::Ed25519(2);
  Certificate ca = *Sign(CADetails(ca_key.Public()), nullptr, ca_key.Func());
  EXPECT_EQ(Text(ca.VerifyPrivateKey(Curve::kCurve25519, ca_key.Private())), "ok");
  Bytes full = ca_key.Private();
  const Bytes pub_half = ca_key.Public();
  full.insert(full.end(), pub_half.begin(), pub_half.end());
  EXPECT_EQ(Text(ca.VerifyPrivateKey(Curve::kCurve25519, full)), "ok");
  full.back() ^= 1;  // a public half that isn't the seed's
  EXPECT_EQ(Text(ca.VerifyPrivateKey(Curve::kCurve25519, full)),
            "cert: the private key isn't this certificate's");
  EXPECT_EQ(Text(ca.VerifyPrivateKey(Curve::kCurve25519, other.Private())),
            "cert: the private key isn't this certificate's");
  EXPECT_EQ(Text(ca.VerifyPrivateKey(Curve::kCurve25519, Bytes(48, 1))),
            "cert: the private key isn't this certificate's");
  EXPECT_EQ(
      Text(ca.VerifyPrivateKey(Curve::kP256, Bytes(32, 1))),
      "cert: the private key isn't this certificate's: a P256 key for a CURVE25519 certificate");

  // A host certificate's key is X25519.
  crypto::PrivateKey x = *crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  const Bytes priv = x.RawPrivate(), pub = x.Public().Raw();
  Details h = HostDetails();
  h.public_key = pub;
  Certificate host = *Sign(h, &ca, ca_key.Func());
  EXPECT_EQ(Text(host.VerifyPrivateKey(Curve::kCurve25519, priv)), "ok");
  EXPECT_EQ(Text(host.VerifyPrivateKey(Curve::kCurve25519, ca_key.Private())),
            "cert: the private key isn't this certificate's");
}

TEST(PEM, KeysAndStrictness) {
  const SoftKey ed = SoftKey::Ed25519(1);
  SigningKey k{Curve::kCurve25519, ed.Private()};
  std::string pem = *MarshalSigningKeyPEM(k);
  EXPECT_TRUE(pem.starts_with("-----BEGIN DADAZE SIGNING KEY-----\n"));
  const std::string text = pem + "\n";
  Result<SigningKeyFromPEM> back = ParseSigningKeyPEM(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->key, k);
  EXPECT_EQ(back->rest, "\n");
  EXPECT_FALSE(MarshalSigningKeyPEM(SigningKey{Curve::kP256, Bytes(33)}));

  std::string pub = *MarshalHostPublicKeyPEM(Bytes(32, 7));
  EXPECT_EQ(pub,
            "-----BEGIN DADAZE HOST PUBLIC KEY-----\nBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n"
            "-----END DADAZE HOST PUBLIC KEY-----\n");
  EXPECT_EQ(Text(MarshalHostPublicKeyPEM(Bytes(31))), "cert: an X25519 key is 32 bytes, not 31");
  EXPECT_TRUE(MarshalHostPrivateKeyPEM(Bytes(32))->starts_with(
      "-----BEGIN DADAZE HOST PRIVATE KEY-----\n"));
  const std::string priv = *MarshalHostPrivateKeyPEM(Bytes(32, 9));
  const std::string priv_text = priv + "rest";
  Result<HostKeyFromPEM> key = ParseHostPrivateKeyPEM(priv_text);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->key, Bytes(32, 9));
  EXPECT_EQ(key->rest, "rest");
  EXPECT_EQ(Text(ParseHostPrivateKeyPEM(pub)),
            "cert: malformed PEM: DADAZE HOST PRIVATE KEY: the text doesn't begin with its block");
  EXPECT_EQ(Text(ParseHostPrivateKeyPEM("-----BEGIN DADAZE HOST PRIVATE KEY-----\nBwcHBw==\n"
                                        "-----END DADAZE HOST PRIVATE KEY-----\n")),
            "cert: malformed certificate: an X25519 key is 32 bytes, not 4");
  // A key PEM is no certificate, and the reverse.
  EXPECT_EQ(Text(ParsePEM(pub)),
            "cert: malformed PEM: DADAZE CERT: the text doesn't begin with its block");
  EXPECT_FALSE(ParseSigningKeyPEM(pub));

  Certificate ca = *Sign(CADetails(ed.Public()), nullptr, ed.Func());
  const std::string good = ca.MarshalPEM();
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(Text(ParsePEM(crlf)), "ok");
  EXPECT_EQ(Text(ParsePEM(" \t\r\n" + good)), "ok");
  std::string no_final_newline = good.substr(0, good.size() - 1);
  EXPECT_EQ(Text(ParsePEM(no_final_newline)), "ok");
  const std::string body_err = "cert: malformed PEM: DADAZE CERT: malformed body";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"x" + good, "cert: malformed PEM: DADAZE CERT: the text doesn't begin with its block"},
      {"", "cert: malformed PEM: DADAZE CERT: no block"},
      // A header line, a line broken off short, and a missing end line.
      {std::string(good).insert(good.find('\n') + 1, "Proc-Type: 4\n"), body_err},
      {std::string(good).insert(good.find('\n') + 30, "\n"), body_err},
      {good.substr(0, good.find("-----END")), body_err},
      {"-----BEGIN DADAZE CERT-----\n-----END DADAZE CERT-----\n", body_err},
      {"-----BEGIN DADAZE CERT-----\n!!!!\n-----END DADAZE CERT-----\n", body_err},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(ParsePEM(c.text)), c.want) << c.text;
  // Two certificates: the second is the rest.
  const std::string both = good + good;
  Result<FromPEM> two = ParsePEM(both);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->rest, good);
}

}  // namespace
}  // namespace korvel::dadaze::cert
