// TLS 1.3 with client certificates between HttpServer and HttpClient, with
// certificates made here: a CA, a server certificate for 127.0.0.1, a client
// certificate from that CA and one from an unrelated CA.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/client.h"
#include "net/server.h"

namespace korvel::net {
namespace {

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

std::string Pem(auto write, auto* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a P-256 certificate named `cn`, signed by `issuer` (self-signed when
// null). A leaf gets `san` and both TLS usages.
void Issue(Issued& out, const char* cn, const Issued* issuer, bool ca, const char* san = nullptr) {
  static long serial = 1;
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  X509* x = out.cert = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer_cert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer_cert));
  AddExt(x, signer_cert, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer_cert, NID_authority_key_identifier, "keyid:always");
    AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
    if (san) AddExt(x, signer_cert, NID_subject_alt_name, san);
  }
  ASSERT_GT(X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256()), 0);
  out.cert_pem = Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, x);
  out.key_pem = Pem(
      [](BIO* b, EVP_PKEY* k) {
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
      },
      out.key);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    Issue(ca_, "test CA", nullptr, true);
    Issue(server_, "server", &ca_, false, "IP:127.0.0.1");
    Issue(client_, "control", &ca_, false, "DNS:control");
    Issue(other_ca_, "other CA", nullptr, true);
    Issue(stranger_, "stranger", &other_ca_, false, "DNS:stranger");
  }

  TlsConfig ServerTls(bool require) const {
    return {.cert_pem = server_.cert_pem,
            .key_pem = server_.key_pem,
            .client_ca_pem = ca_.cert_pem,
            .require_client_cert = require};
  }

  Result<Response> CallAs(uint16_t port, const Issued* who) const {
    ClientOptions o{.base_url = "https://127.0.0.1:" + std::to_string(port)};
    o.tls.ca_pem = ca_.cert_pem;
    o.tls.min_tls13 = true;
    if (who) {
      o.tls.cert_pem = who->cert_pem;
      o.tls.key_pem = who->key_pem;
    }
    HttpClient client(o);
    ClientRequest req;
    req.path = "/who";
    return client.Do(Context::Background(), req);
  }

  static Response Peer(const Request& r) {
    return MakeResponse(200, "text/plain", r.tls_peer_chain_pem);
  }

  Issued ca_, server_, client_, other_ca_, stranger_;
};

TEST_F(Tls, RequiredClientCertificate) {
  HttpServer srv({}, Handler(Peer));
  auto port = srv.ListenTls("127.0.0.1:0", ServerTls(true));
  ASSERT_TRUE(port) << port.error().text();

  auto ok = CallAs(*port, &client_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  // The chain as the client sent it: its own certificate first.
  EXPECT_TRUE(ok->body.starts_with(client_.cert_pem)) << ok->body;

  EXPECT_FALSE(CallAs(*port, nullptr));     // no certificate
  EXPECT_FALSE(CallAs(*port, &stranger_));  // a certificate from another CA
}

TEST_F(Tls, OptionalClientCertificate) {
  HttpServer srv({}, Handler(Peer));
  auto port = srv.ListenTls("127.0.0.1:0", ServerTls(false));
  ASSERT_TRUE(port) << port.error().text();
  auto anonymous = CallAs(*port, nullptr);
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->body, "");
  auto known = CallAs(*port, &client_);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_TRUE(known->body.starts_with(client_.cert_pem)) << known->body;
}

TEST_F(Tls, ClientRefusesAServerItDoesNotTrust) {
  HttpServer srv({}, Handler(Peer));
  TlsConfig cfg = ServerTls(false);
  cfg.cert_pem = stranger_.cert_pem;
  cfg.key_pem = stranger_.key_pem;
  auto port = srv.ListenTls("127.0.0.1:0", cfg);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_FALSE(CallAs(*port, &client_));
}

TEST_F(Tls, BadConfigurationIsRefusedAtListen) {
  HttpServer srv({}, Handler(Peer));
  TlsConfig mismatched = ServerTls(true);
  mismatched.key_pem = client_.key_pem;
  TlsConfig garbage = ServerTls(true);
  garbage.cert_pem = "not a certificate";
  TlsConfig no_ca = ServerTls(true);
  no_ca.client_ca_pem.clear();
  for (const TlsConfig& cfg : {mismatched, garbage, no_ca}) {
    auto port = srv.ListenTls("127.0.0.1:0", cfg);
    EXPECT_FALSE(port);
    if (!port) {
      EXPECT_TRUE(port.error().text().starts_with("net: tls: ")) << port.error().text();
    }
  }
}

}  // namespace
}  // namespace korvel::net
