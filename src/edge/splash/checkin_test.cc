// The splash server's enrolment and check-ins against an in-test device
// API that verifies each request with the protocol's own verification and
// seals its answers and documents with a test controller key: the zones
// arrive pending, the next check-in carries a request per zone, the chains
// that answer them are served, and a replayed or refused document changes
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "edge/splash/splash.h"
#include "net/server.h"
#include "net/testing/tls_client.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/testing/tls_docs.h"
#include "protocol/tls.h"
#include "protocol/trust.h"
#include "protocol/verify.h"

namespace korvel::edge::splash {
namespace {
namespace fs = std::filesystem;
namespace pr = protocol;

std::shared_ptr<pr::Ed25519Signer> Key(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return pr::NewEd25519Signer(pr::Ed25519KeyFromSeed(seed));
}

std::vector<std::string> ZoneNames(const std::string& zone) {
  return {"*." + zone, "t0123456789abcdef0123.tls." + zone};
}

class SplashCheckin : public ::testing::Test {
 protected:
  std::shared_ptr<pr::Ed25519Signer> anchor_ = Key(1), ctl_ = Key(2);
  std::string trust_;
  pr::NonceCache nonces_{std::chrono::seconds(240)};
  std::unique_ptr<net::HttpServer> api_;
  uint16_t port_ = 0;
  fs::path dir_;
  std::unique_ptr<Splash> s_;
  pr::testing::TestTLSCA ca_;

  std::mutex mu_;
  pr::PublicKey dev_key_;
  std::vector<pr::CheckinReq> checkins_;
  // The documents of the next answer: kind, generation, content.
  std::vector<std::tuple<std::string, int64_t, std::string>> next_;

  void SetUp() override {
    pr::TrustDoc d;
    d.pv = 1;
    d.org = "org_splash";
    d.epoch = 1;
    pr::PublicKey a = anchor_->Public(), c = ctl_->Public();
    d.anchor = pr::TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller = {"ctl_1",
                    {"https://ctl"},
                    std::nullopt,
                    {pr::TrustKeyOf(c.Alg, c.Raw, Now() + std::chrono::hours(24))}};
    d.not_before = FormatRFC3339(Now() - std::chrono::seconds(60));
    trust_ = pr::Seal(*anchor_, "trust", json::Marshal(d), false)->Marshal();
    api_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{.worker_threads = 2, .io_threads = 1},
        net::Handler([this](const net::Request& r) { return Handle(r); }));
    port_ = *api_->ListenTcp("127.0.0.1:0");

    dir_ = fs::temp_directory_path() / ("splash-checkin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(WriteFileDurable((dir_ / "code").string(), "  code-1234\n", 0600));
    auto s = Splash::New({.ControlURL = "http://127.0.0.1:" + std::to_string(port_),
                          .Org = "org_splash",
                          .AnchorKid = anchor_->Public().Kid(),
                          .ControllerID = "ctl_1",
                          .CodeFile = (dir_ / "code").string(),
                          .Name = "splash",
                          .StateDir = dir_.string(),
                          .Suffix = "korvel.test",
                          .Log = [](const std::string&) {}});
    ASSERT_TRUE(s) << s.error().text();
    s_ = std::move(*s);
    std::array<uint8_t, 32> seed{};
    const Bytes stored = s_->Snapshot().seed;
    std::copy(stored.begin(), stored.end(), seed.begin());
    dev_key_ = pr::Ed25519Signer(pr::Ed25519KeyFromSeed(seed)).Public();
  }
  void TearDown() override {
    s_.reset();
    api_->Close();
    fs::remove_all(dir_);
  }

  std::string DocEnvelope(const std::string& kind, int64_t gen, const std::string& content) {
    pr::Doc d;
    d.pv = 1;
    d.kind = kind;
    d.org = "org_splash";
    d.dev = "dev_splash";
    d.gen = gen;
    d.fp = pr::ContentFP(content);
    d.issued_at = FormatRFC3339(Now());
    d.media = "application/json";
    d.content = B64UrlEncode(content);
    return pr::Seal(*ctl_, "doc", json::Marshal(d), false)->Marshal();
  }

  net::Response Handle(const net::Request& r) {
    const std::string op = r.path.substr(std::string("/v1/").size());
    pr::VerifyOptions vo;
    vo.lookup = [this](std::string_view kid) -> Result<pr::PublicKey> {
      if (kid == dev_key_.Kid()) return dev_key_;
      return Fail(pr::kErrUnauthenticated);
    };
    vo.aud = "ctl_1";
    vo.nonces = &nonces_;
    pr::Verification v = pr::VerifyRequest(r.body, op, vo);
    if (!v.verified || !v.status)
      return net::MakeResponse(401, "application/json", "{\"error\":\"unauthenticated\"}");
    pr::Resp resp = pr::RespondTo(v.verified->Body, Now());
    std::lock_guard lock(mu_);
    if (op == "enroll") {
      pr::EnrollReq req;
      EXPECT_TRUE(json::Unmarshal(AsText(v.verified->Body), &req));
      EXPECT_EQ(req.code, "code-1234");
      EXPECT_EQ(req.hostname, "splash");
      resp.dev = "dev_splash";
    } else {
      pr::CheckinReq req;
      EXPECT_TRUE(json::Unmarshal(AsText(v.verified->Body), &req));
      EXPECT_EQ(req.dev, "dev_splash");
      checkins_.push_back(req);
    }
    resp.docs.push_back(json::RawJson{trust_});
    for (const auto& [kind, gen, content] : next_)
      resp.docs.push_back(json::RawJson{DocEnvelope(kind, gen, content)});
    next_.clear();
    std::string body = pr::Seal(*ctl_, "ctl-resp", json::Marshal(resp), false)->Marshal();
    return net::MakeResponse(200, "application/json", std::move(body));
  }
  void Next(const std::string& kind, int64_t gen, const std::string& content) {
    std::lock_guard lock(mu_);
    next_.emplace_back(kind, gen, content);
  }
};

TEST_F(SplashCheckin, PendingRequestsChainsAndRefusals) {
  const std::string a = "acme.korvel.test", b = "beta.korvel.test";
  Next("splash-tls", 1,
       json::Marshal(pr::SplashTLSDoc{{pr::testing::TestTLSCA::Pending(a, ZoneNames(a)),
                                       pr::testing::TestTLSCA::Pending(b, ZoneNames(b))}}));
  Status st = s_->Enrol(Context::Background());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "code"));
  EXPECT_EQ(s_->Pending(), 2);
  State saved;
  ASSERT_TRUE(json::Unmarshal(*ReadFile((dir_ / "splash-state.json").string()), &saved));
  EXPECT_EQ(saved.dev, "dev_splash");
  EXPECT_EQ(saved.tls_keys.size(), 2u);
  EXPECT_EQ(saved.have.trust, 1);
  EXPECT_FALSE(saved.have.splash_tls.empty());

  // The check-in carries one request per pending zone.
  ASSERT_TRUE(s_->Checkin(Context::Background()));
  std::map<std::string, std::string> csrs;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(checkins_.size(), 1u);
    csrs = checkins_[0].tls_csrs;
  }
  ASSERT_EQ(csrs.size(), 2u);
  pr::SplashTLSDoc issued;
  for (const std::string& z : {a, b}) {
    auto der = B64UrlDecode(csrs.at(z));
    ASSERT_TRUE(der);
    auto req = pr::CheckTLSCSR(*der, ZoneNames(z));
    ASSERT_TRUE(req) << req.error().text();
    issued.certs.push_back(*ca_.Issue(req->key, z, ZoneNames(z), z));
  }
  Next("splash-tls", 2, json::Marshal(issued));
  ASSERT_TRUE(s_->Checkin(Context::Background()));
  EXPECT_EQ(s_->Certs(), 2);
  EXPECT_EQ(s_->Pending(), 0);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(checkins_.back().tls_csrs.size() == 2u);  // sent before the chains came
  }
  net::Request hz{.method = "GET", .target = "/healthz", .path = "/healthz"};
  net::Response h = s_->Health(hz);
  EXPECT_EQ(h.status, 200) << h.body;
  EXPECT_NE(h.body.find("\"certs\":2,\"enrolled\":true,"), std::string::npos) << h.body;

  // A replayed generation is refused and changes nothing.
  Next("splash-tls", 2, json::Marshal(pr::SplashTLSDoc{}));
  EXPECT_FALSE(s_->Checkin(Context::Background()));
  EXPECT_EQ(s_->Certs(), 2);
  // A refused document is refused whole: the check-in fails, the
  // certificates stay.
  Next("splash-tls", 3,
       json::Marshal(pr::SplashTLSDoc{{pr::testing::TestTLSCA::Pending(
           "status.korvel.test", ZoneNames("status.korvel.test"))}}));
  st = s_->Checkin(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "splash: splash-tls refused: entry \"status.korvel.test\": a reserved label");
  EXPECT_EQ(s_->Certs(), 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(checkins_.back().tls_csrs.empty());
  }

  // The chains serve over TLS by server name.
  auto port = s_->Serve("127.0.0.1:0");
  ASSERT_TRUE(port);
  auto o = net::testing::TlsRequest({.port = *port, .server_name = "x.beta.korvel.test"}, "");
  ASSERT_TRUE(o.handshake) << o.handshake.error().text();
  EXPECT_EQ(o.leaf_cn, b);

  // A restart from the state file serves the same chains with the same keys.
  s_.reset();
  auto again = Splash::New({.StateDir = dir_.string(), .Suffix = "korvel.test"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Certs(), 2);
}

}  // namespace
}  // namespace korvel::edge::splash
