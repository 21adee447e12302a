#include "edge/front/front.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/pem.h"
#include "net/test_certs.h"
#include "net/testing/tls_client.h"
#include "protocol/testing/tls_docs.h"

namespace korvel::edge::front {
namespace {
namespace fs = std::filesystem;
using protocol::testing::TestTLSCA;

const std::string kZone = "acme.korvel.test";
const std::vector<std::string> kNames = {"*.acme.korvel.test",
                                         "t0123456789abcdef0123.tls.acme.korvel.test"};

struct Dir {
  fs::path p;
  explicit Dir(const std::string& name) {
    p = fs::temp_directory_path() / ("front-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() { fs::remove_all(p); }
  std::string Key() const { return (p / "tls.key").string(); }
};

crypto::PublicKey KeyOf(const std::string& path) {
  auto der = ReadFile(path);
  EXPECT_TRUE(der);
  return crypto::PrivateKey::FromPKCS8(AsBytes(der.value_or("")))->Public();
}

TEST(TLS, PendingThenServing) {
  Dir d("holder");
  TLS tls(d.Key());
  EXPECT_FALSE(tls.CSR()->has_value());  // nothing held: no request
  ASSERT_TRUE(tls.Load(json::Marshal(TestTLSCA::Pending(kZone, kNames))));
  struct stat st {};
  ASSERT_EQ(::stat(d.Key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto csr = tls.CSR();
  ASSERT_TRUE(csr && csr->has_value());
  auto der = B64UrlDecode(**csr);
  ASSERT_TRUE(der);
  EXPECT_TRUE(protocol::CheckTLSCSR(*der, kNames));
  EXPECT_EQ(tls.Cert(), nullptr);

  TestTLSCA ca;
  ASSERT_TRUE(tls.Load(json::Marshal(*ca.Issue(KeyOf(d.Key()), kZone, kNames))));
  EXPECT_FALSE(tls.CSR()->has_value());
  auto served = tls.Cert();
  ASSERT_NE(served, nullptr);

  // A chain for another key: the request is due again, the old certificate
  // stays in service.
  auto other = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  ASSERT_TRUE(tls.Load(json::Marshal(*ca.Issue(other->Public(), kZone, kNames))));
  EXPECT_TRUE(tls.CSR()->has_value());
  EXPECT_EQ(tls.Cert(), served);

  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"reload units",
       [] {
         auto p = TestTLSCA::Pending(kZone, kNames);
         p.reload_units = {"nginx.service"};
         return json::Marshal(p);
       }(),
       "front: a gateway reloads no units"},
      {"unknown member", R"({"zone":"acme.korvel.test","names":[],"extra":1})",
       "front: tls doc: json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    Status st = tls.Load(c.doc);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(tls.Cert(), served);
}

TEST(TLS, StoredKeys) {
  Dir d("keys");
  ASSERT_TRUE(WriteFileDurable(d.Key(), "not der", 0600));
  TLS bad(d.Key());
  EXPECT_EQ(bad.Load(json::Marshal(TestTLSCA::Pending(kZone, kNames))).error().text(),
            "front: stored tls key: x509: failed to parse private key");

  EVP_PKEY* k = EVP_EC_gen("P-384");
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  ASSERT_TRUE(WriteFileDurable(d.Key(), std::string(reinterpret_cast<char*>(buf), n), 0600));
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(k);
  TLS p384(d.Key());
  EXPECT_EQ(p384.Load(json::Marshal(TestTLSCA::Pending(kZone, kNames))).error().text(),
            "front: stored tls key isn't P-256");
}

TEST(Front, LookupAndTarget) {
  Front f(std::make_shared<TLS>("/nonexistent/tls.key"));
  EXPECT_FALSE(f.Lookup(*IPAddr::Parse("2001:db8:64::c0a8:10a"), 443));  // no table yet
  f.SetFronts({{.addr = "2001:db8:64::c0a8:10a", .lan_port = 8443, .upstream = "https"},
               {.addr = "192.0.2.9", .lan_port = 80, .upstream = "http"},
               {.addr = "not an address", .lan_port = 80, .upstream = "http"}});
  struct Case {
    std::string ip;
    uint16_t port;
    bool found;
  } cases[] = {
      {"2001:db8:64::c0a8:10a", 443, true}, {"2001:db8:64::c0a8:10a", 8443, false},
      {"::ffff:192.0.2.9", 443, true},      {"192.0.2.9", 443, true},
      {"2001:db8:64::1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.Lookup(*IPAddr::Parse(c.ip), c.port).has_value(), c.found) << c.ip << c.port;
  EXPECT_EQ(LANTarget({.addr = "2001:db8:64::c0a8:10a", .lan_port = 8443}), "192.168.1.10:8443");
  EXPECT_EQ(LANTarget({.addr = "192.168.1.10", .lan_port = 8443}), "");
  EXPECT_EQ(LANTarget({.addr = "nonsense", .lan_port = 8443}), "");
}

// The front end to end: a bare TLS client, a fixed original destination and
// an in-test LAN service over HTTP and HTTPS.
class FrontServe : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = std::make_shared<TLS>(d_.Key());
    front_ = std::make_unique<Front>(tls_);
    front_->Route = std::make_shared<ServeRoutes>(*this);
    auto echo = [](const net::Request& r) {
      std::string out = r.method + " " + r.target + "\n";
      for (const auto& [k, v] : r.headers.fields()) out += k + ": " + v + "\n";
      return net::MakeResponse(201, "text/plain", out);
    };
    lan_ = std::make_unique<net::HttpServer>(net::ServerOptions{}, net::Handler(echo));
    http_port_ = *lan_->ListenTcp("127.0.0.1:0");
    net::testing::Issue(lan_ca_, "lan ca", nullptr, true);
    net::testing::Issue(lan_cert_, "lan", &lan_ca_, false, "DNS:lan.internal");
    https_port_ = *lan_->ListenTls("127.0.0.1:0",
                                   {.cert_pem = lan_cert_.cert_pem, .key_pem = lan_cert_.key_pem});
    front_->SetFronts({{.addr = "2001:db8:64::c0a8:10a", .lan_port = 80, .upstream = "http"},
                       {.addr = "2001:db8:64::c0a8:10b", .lan_port = 443, .upstream = "https"},
                       {.addr = "2001:db8:64::c0a8:10c", .lan_port = 1, .upstream = "http"}});
    auto port = front_->Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
  }
  void Serve() {
    ASSERT_TRUE(tls_->Load(json::Marshal(TestTLSCA::Pending(kZone, kNames))));
    ASSERT_TRUE(tls_->Load(json::Marshal(*ca_.Issue(KeyOf(d_.Key()), kZone, kNames, "front"))));
  }
  net::testing::TlsOutcome Get(const std::string& extra = "") {
    return net::testing::TlsRequest(
        {.port = port_, .server_name = "ignored.example", .alpn = {"h2", "http/1.1"}},
        "GET /p/a?q=1 HTTP/1.1\r\nHost: app.acme.korvel.test\r\nX-Forwarded-For: 6.6.6.6\r\n"
        "X-Forwarded-Proto: http\r\nForwarded: for=x\r\nConnection: close\r\n" +
            extra + "\r\n");
  }

  Dir d_{"serve"};
  TestTLSCA ca_;
  std::shared_ptr<TLS> tls_;
  std::unique_ptr<Front> front_;
  std::unique_ptr<net::HttpServer> lan_;
  net::testing::Issued lan_ca_, lan_cert_;
  uint16_t http_port_ = 0, https_port_ = 0, port_ = 0;
  std::string dst_ = "2001:db8:64::c0a8:10a";
  bool lan_refused_ = false;  // the LAN service is a closed port

  // The original destination dst_; the in-test LAN services.
  class ServeRoutes final : public Routes {
   public:
    explicit ServeRoutes(const FrontServe& t) : t_(t) {}
    Result<Address> Destination(int) const override {
      return Address{*IPAddr::Parse(t_.dst_), 443};
    }
    std::string Upstream(const render::nft::NAT64Front& f) const override {
      if (t_.lan_refused_) return "127.0.0.1:1";
      return f.upstream == "https" ? "127.0.0.1:" + std::to_string(t_.https_port_)
                                   : "127.0.0.1:" + std::to_string(t_.http_port_);
    }

   private:
    const FrontServe& t_;
  };
};

TEST_F(FrontServe, ProxiesToTheLANService) {
  // Before the first chain every handshake fails.
  EXPECT_FALSE(Get().handshake);
  Serve();
  for (std::string dst : {"2001:db8:64::c0a8:10a", "2001:db8:64::c0a8:10b"}) {
    dst_ = dst;
    auto o = Get();
    ASSERT_TRUE(o.handshake) << o.handshake.error().text();
    EXPECT_EQ(o.leaf_cn, "front") << o.response;
    EXPECT_EQ(o.alpn, "http/1.1");
    EXPECT_NE(o.response.find("HTTP/1.1 201"), std::string::npos) << o.response;
    EXPECT_NE(o.response.find("GET /p/a?q=1\n"), std::string::npos) << o.response;
    EXPECT_NE(o.response.find("Host: app.acme.korvel.test\n"), std::string::npos) << o.response;
    EXPECT_NE(o.response.find("X-Forwarded-For: 127.0.0.1\n"), std::string::npos) << o.response;
    EXPECT_NE(o.response.find("X-Forwarded-Host: app.acme.korvel.test\n"), std::string::npos);
    EXPECT_NE(o.response.find("X-Forwarded-Proto: https\n"), std::string::npos);
    EXPECT_EQ(o.response.find("6.6.6.6"), std::string::npos) << o.response;
    EXPECT_EQ(o.response.find("Forwarded: for=x"), std::string::npos) << o.response;
  }
}

TEST_F(FrontServe, RefusedServiceAndUnknownFront) {
  Serve();
  dst_ = "2001:db8:64::c0a8:10c";
  lan_refused_ = true;
  auto o = Get();
  ASSERT_TRUE(o.handshake);
  EXPECT_NE(o.response.find("HTTP/1.1 502"), std::string::npos) << o.response;
  EXPECT_NE(o.response.find("the LAN service didn't answer"), std::string::npos);
  // A connection for no known front is closed before any handshake.
  dst_ = "2001:db8:64::1";
  EXPECT_FALSE(Get().handshake);
  ASSERT_TRUE(front_->Close());
  ASSERT_TRUE(front_->Close());
}

}  // namespace
}  // namespace korvel::edge::front
