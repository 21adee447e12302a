// The splash server's enrolment and check-ins against the in-test device
// API (protocol/testing/device_api.h): the zones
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
#include "net/testing/tls_client.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/testing/device_api.h"
#include "protocol/testing/tls_docs.h"
#include "protocol/tls.h"

namespace korvel::edge::splash {
namespace {
namespace fs = std::filesystem;
namespace pr = protocol;

// The two names a zone's certificate covers here: "acme.korvel.test" gives "*.acme.korvel.test"
// and a fixed label under "tls.acme.korvel.test".
std::vector<std::string> ZoneNames(const std::string& zone) {
  return {"*." + zone, "t0123456789abcdef0123.tls." + zone};
}

// Gives each test a new Splash with an empty state directory, a fake device API and a test CA. The
// Splash is built but not enrolled, so a test queues its documents with Next first and then calls
// Enrol.
class SplashCheckin : public ::testing::Test {
 protected:
  pr::testing::FakeDeviceAPI api_{"org_splash", "dev_splash"};
  fs::path dir_;
  std::unique_ptr<Splash> s_;
  pr::testing::TestTLSCA ca_;

  void SetUp() override {
    api_.Shape([](const std::string& op, pr::Resp& resp) {
      if (op == "enroll") resp.dev = "dev_splash";
    });
    // The process id keeps test processes running side by side apart, and remove_all clears what
    // an earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("splash-checkin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The blanks and the newline are deliberate input: Enrol trims the code, and Checkins expects
    // exactly "code-1234".
    ASSERT_TRUE(WriteFileDurable((dir_ / "code").string(), "  code-1234\n", 0600));
    auto s = Splash::New({.ControlURL = api_.URL(),
                          .Org = "org_splash",
                          .AnchorKid = api_.AnchorKid(),
                          .ControllerID = std::string(pr::testing::FakeDeviceAPI::kControllerID),
                          .CodeFile = (dir_ / "code").string(),
                          .Name = "splash",
                          .StateDir = dir_.string(),
                          .Suffix = "korvel.test",
                          .Log = [](const std::string&) {}});
    ASSERT_TRUE(s) << s.error().text();
    s_ = std::move(*s);
    // New has already drawn the seed, so the API gets the public half derived from the snapshot;
    // the key can't be registered before the Splash exists.
    std::array<uint8_t, 32> seed{};
    const Bytes stored = s_->Snapshot().seed;
    std::copy(stored.begin(), stored.end(), seed.begin());
    api_.SetDeviceKey(pr::Ed25519Signer(pr::Ed25519KeyFromSeed(seed)).Public());
  }
  void TearDown() override {
    // The Splash goes first, which closes its servers before their state directory is removed.
    s_.reset();
    fs::remove_all(dir_);
  }
  void Next(const std::string& kind, int64_t gen, const std::string& content) {
    api_.Next(kind, gen, content);
  }
  // Decodes the whole request log afresh on each call, so the result grows with the test.
  // Enrolment requests are checked and skipped; the rest must parse as check-ins.
  std::vector<pr::CheckinReq> Checkins() {
    std::vector<pr::CheckinReq> out;
    for (const auto& r : api_.Requests()) {
      if (r.op == "enroll") {
        pr::EnrollReq e;
        EXPECT_TRUE(json::Unmarshal(AsText(r.body), &e));
        EXPECT_EQ(e.code, "code-1234");
        EXPECT_EQ(e.hostname, "splash");
        continue;
      }
      pr::CheckinReq c;
      EXPECT_TRUE(json::Unmarshal(AsText(r.body), &c));
      EXPECT_EQ(c.dev, "dev_splash");
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(SplashCheckin, PendingRequestsChainsAndRefusals) {
  const std::string a = "acme.korvel.test", b = "beta.korvel.test";
  // "acme" sorts before "beta", as LoadDoc requires strictly ascending zones.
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
  // A key is made for each zone as soon as it appears, while its certificate is still pending.
  EXPECT_EQ(saved.tls_keys.size(), 2u);
  EXPECT_EQ(saved.have.trust, 1);
  EXPECT_FALSE(saved.have.splash_tls.empty());

  // The check-in carries one request per pending zone.
  ASSERT_TRUE(s_->Checkin(Context::Background()));
  ASSERT_EQ(Checkins().size(), 1u);
  const std::map<std::string, std::string> csrs = Checkins()[0].tls_csrs;
  ASSERT_EQ(csrs.size(), 2u);
  pr::SplashTLSDoc issued;
  // Each certificate is issued for the key in the request itself. With another key, LoadDoc would
  // put the zone back to pending instead of serving it.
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
  EXPECT_EQ(Checkins().back().tls_csrs.size(), 2u);  // sent before the chains came
  net::Request hz{.method = "GET", .target = "/healthz", .path = "/healthz"};
  net::Response h = s_->Health(hz);
  EXPECT_EQ(h.status, 200) << h.body;
  // The match stops before last_checkin, whose value changes from run to run.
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
  // Nothing is pending since generation 2, so the check-in carries no requests, and the refused
  // zone adds none.
  EXPECT_TRUE(Checkins().back().tls_csrs.empty());

  // The chains serve over TLS by server name.
  auto port = s_->Serve("127.0.0.1:0");
  ASSERT_TRUE(port);
  // Dropping the first label of "x.beta.korvel.test" leaves "beta.korvel.test", the zone whose
  // certificate must be chosen.
  auto o = net::testing::TlsRequest({.port = *port, .server_name = "x.beta.korvel.test"}, "");
  ASSERT_TRUE(o.handshake) << o.handshake.error().text();
  EXPECT_EQ(o.leaf_cn, b);

  // A restart from the state file serves the same chains with the same keys.
  s_.reset();
  auto again = Splash::New({.StateDir = dir_.string(), .Suffix = "korvel.test"});
  ASSERT_TRUE(again) << again.error().text();
  // A count of 2 also shows that the stored keys match the chains: a zone with a different key
  // would be counted as pending.
  EXPECT_EQ((*again)->Certs(), 2);
}

}  // namespace
}  // namespace korvel::edge::splash
