/*
 * Runs the splash server on a scratch state directory, partly by calling its handlers directly and
 * partly through real TLS handshakes on loopback. The fixture opens a server before each test and
 * can open it again on the same directory, which is how a state file written by a test is read
 * back. Documents go in through LoadDoc and are judged by the counts, the key table in the
 * snapshot and the captured log lines. A chain has to be issued for the key the server made
 * itself, so a zone is loaded as pending first.
 */
#include "edge/splash/splash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "net/testing/tls_client.h"
#include "protocol/testing/tls_docs.h"
#include "protocol/tls.h"

namespace korvel::edge::splash {
namespace {
namespace fs = std::filesystem;
using protocol::testing::TestTLSCA;

// For acme.korvel.test these are "*.acme.korvel.test" and one fixed name under
// "tls.acme.korvel.test". The bare zone isn't among them, which is why a handshake for it is
// expected to fail.
std::vector<std::string> Names(const std::string& zone) {
  return {"*." + zone, "t0123456789abcdef0123.tls." + zone};
}

class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("splash-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Open();
  }
  void TearDown() override {
    // The Log callback uses mu_ and lines_, which are declared after s_ and so would be destroyed
    // before it. Resetting here ends the server while both still exist, and before its directory
    // goes.
    s_.reset();
    fs::remove_all(dir_);
  }
  // Starts a server from whatever state dir_ holds, after closing the previous one. Captured lines
  // carry over from one call to the next.
  void Open() {
    s_.reset();
    auto s = Splash::New(Config{.ControlURL = "http://127.0.0.1:1",
                                .Org = "org_splash",
                                .AnchorKid = "kid",
                                .ControllerID = "ctl",
                                .CodeFile = (dir_ / "code").string(),
                                .Name = "splash",
                                .StateDir = dir_.string(),
                                .Suffix = "korvel.test",
                                .Log = [this](const std::string& l) {
                                  // The server may log from its listener threads while the test
                                  // reads, hence the lock on both sides.
                                  std::lock_guard lock(mu_);
                                  lines_.push_back(l);
                                }});
    ASSERT_TRUE(s) << s.error().text();
    s_ = std::move(*s);
  }
  // Keeps the given order and repeats, so that a test can build a document the server must refuse.
  std::string Doc(const std::vector<protocol::TLSDoc>& certs) {
    return json::Marshal(protocol::SplashTLSDoc{certs});
  }
  // The zone's key as the server stores it.
  crypto::PublicKey KeyOf(const std::string& zone) {
    return protocol::ParseTLSKey(s_->Snapshot().tls_keys.at(zone))->Public();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path dir_;
  std::unique_ptr<Splash> s_;
  TestTLSCA ca_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SplashTest, RefusesADocumentWhole) {
  const auto p = [&](const std::string& z) { return TestTLSCA::Pending(z, Names(z)); };
  ASSERT_TRUE(s_->LoadDoc(Doc({p("acme.korvel.test"), p("beta.korvel.test")})));
  EXPECT_EQ(s_->Pending(), 2);
  const auto keys = s_->Snapshot().tls_keys;
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"order", Doc({p("beta.korvel.test"), p("acme.korvel.test")}),
       "entry \"acme.korvel.test\": not one label under korvel.test, or out of order"},
      {"repeat", Doc({p("acme.korvel.test"), p("acme.korvel.test")}),
       "entry \"acme.korvel.test\": not one label under korvel.test, or out of order"},
      {"two labels", Doc({p("a.b.korvel.test")}),
       "entry \"a.b.korvel.test\": not one label under korvel.test, or out of order"},
      {"other suffix", Doc({p("acme.other.test")}),
       "entry \"acme.other.test\": not one label under korvel.test, or out of order"},
      {"reserved", Doc({p("status.korvel.test")}),
       "entry \"status.korvel.test\": a reserved label"},
      {"idn", Doc({p("xn--bcher-kva.korvel.test")}),
       "entry \"xn--bcher-kva.korvel.test\": a reserved label"},
      {"underscore", Doc({p("_x.korvel.test")}), "entry \"_x.korvel.test\": a reserved label"},
      {"unknown member", R"({"certs":[],"x":1})", "splash-tls doc: json: unknown field \"x\""},
  };
  for (const auto& c : cases) {
    Status st = s_->LoadDoc(c.doc);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
  // In the repeat case the first acme entry is good by itself. A count of 2 and unchanged keys
  // show that it wasn't applied before the second entry was refused.
  EXPECT_EQ(s_->Pending(), 2);
  EXPECT_EQ(s_->Snapshot().tls_keys, keys);
  // Reserved labels match whole, not by prefix: status is refused above, status2 is accepted.
  // Loading replaces the table, so acme and beta both go.
  EXPECT_TRUE(s_->LoadDoc(Doc({p("status2.korvel.test")})));
  // A zone no longer listed loses its key.
  EXPECT_EQ(s_->Snapshot().tls_keys.size(), 1u);
  EXPECT_TRUE(s_->Snapshot().tls_keys.contains("status2.korvel.test"));
}

TEST_F(SplashTest, ChainsAndTheServerName) {
  const std::string a = "acme.korvel.test", b = "beta.korvel.test";
  ASSERT_TRUE(s_->LoadDoc(Doc({TestTLSCA::Pending(a, Names(a)), TestTLSCA::Pending(b, Names(b))})));
  auto other = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  // a: a chain for its key; b: a chain for an older key, so still pending.
  ASSERT_TRUE(s_->LoadDoc(Doc({*ca_.Issue(KeyOf(a), a, Names(a), "acme"),
                               *ca_.Issue(other->Public(), b, Names(b), "beta")})));
  EXPECT_EQ(s_->Certs(), 1);
  EXPECT_EQ(s_->Pending(), 1);

  auto port = s_->Serve("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  struct Case {
    std::string sni;
    bool ok;
  } cases[] = {
      {"www.acme.korvel.test", true},  {"WWW.Acme.Korvel.Test.", true},
      {"a.b.acme.korvel.test", false}, {"acme.korvel.test", false},
      {"www.beta.korvel.test", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto o =
        net::testing::TlsRequest({.port = *port, .server_name = c.sni, .alpn = {"h2", "http/1.1"}},
                                 "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(static_cast<bool>(o.handshake), c.ok) << c.sni;
    if (!c.ok) continue;
    EXPECT_EQ(o.leaf_cn, "acme");
    EXPECT_EQ(o.alpn, "http/1.1");  // h2 isn't spoken, so it isn't chosen
    EXPECT_NE(o.response.find("This is a private Korvel network."), std::string::npos);
  }
  auto lines = Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.ends_with(" access zone=acme.korvel.test status=200\n");
                         }),
            lines.end());
  // One such line is enough, whichever of the four refused handshakes wrote it; a refusal has no
  // zone to report.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.ends_with(" access zone=- status=no-cert\n");
                         }),
            lines.end());
}

TEST_F(SplashTest, PageHeadersAndMethods) {
  struct Case {
    std::string method;
    int status;
    bool body;
  } cases[] = {{"GET", 200, true}, {"HEAD", 200, false}, {"POST", 405, false}};
  for (const auto& c : cases) {
    net::Request req{.method = c.method, .target = "/any", .path = "/any"};
    // No handshake takes place here, so the tag that Choose would fill with the zone is set by
    // hand.
    req.conn_tag = "acme.korvel.test";
    net::Response r = s_->Handle(req);
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(!r.body.empty(), c.body) << c.method;
    EXPECT_EQ(r.headers.Get("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(r.headers.Get("Content-Security-Policy").starts_with("default-src 'none';"));
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
    }
  }
  const std::string_view page = Page();
  for (std::string_view must :
       {"<title>Private Korvel network</title>", "Rido vozarez ida.", "Private name",
        "Join it to reach this name.", "Already a member?", "Not yet?"})
    EXPECT_NE(page.find(must), std::string_view::npos) << must;
  // The page has to stand alone, without scripts, forms or linked resources. The src pattern stops
  // at "http" so that it catches https as well.
  for (std::string_view never : {"<script", "<form", "src=\"http", "<link"})
    EXPECT_EQ(page.find(never), std::string_view::npos) << never;
}

TEST_F(SplashTest, HealthBeforeTheFirstCheckin) {
  net::Request req{.method = "GET", .target = "/healthz", .path = "/healthz"};
  net::Response r = s_->Health(req);
  EXPECT_EQ(r.status, 503);
  // Before the first check-in the time is the zero value, printed as year 1, and the 503 still
  // carries the full body.
  EXPECT_EQ(
      r.body,
      "{\"certs\":0,\"enrolled\":false,\"last_checkin\":\"0001-01-01T00:00:00Z\",\"ok\":false,"
      "\"pending\":0}\n");
  // The path is matched exactly, so a trailing slash makes it another path.
  req.path = "/healthz/";
  EXPECT_EQ(s_->Health(req).status, 404);
}

TEST_F(SplashTest, RunWithoutCodeEnds) {
  // The code file under dir_ was never written and the fresh state has no device, so Run returns
  // an error instead of entering its loop.
  Status st = s_->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("splash: no device and no infra code: "))
      << st.error().text();
}

TEST_F(SplashTest, StoredDocumentThatNoLongerLoads) {
  // A state whose stored document names a zone under another suffix.
  State st = s_->Snapshot();
  st.splash = json::RawJson{Doc({TestTLSCA::Pending("acme.other.test", Names("acme.other.test"))})};
  // The first server is still open here and closes inside Open, after this write. The test
  // therefore relies on closing not saving the old state over the new file.
  ASSERT_TRUE(WriteFileDurable((dir_ / "splash-state.json").string(), json::Marshal(st), 0600));
  Open();
  // A stored document that is refused isn't fatal: New succeeds with empty tables and logs the
  // reason.
  EXPECT_EQ(s_->Certs() + s_->Pending(), 0);
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(
      " splash stored splash-tls refused: entry \"acme.other.test\": not one label under "
      "korvel.test, or out of order\n"))
      << lines.back();
  // A state file that doesn't parse is fatal, unlike the refused document above: New fails rather
  // than starting over with an empty state.
  ASSERT_TRUE(WriteFileDurable((dir_ / "splash-state.json").string(), "{not json", 0600));
  auto bad = Splash::New(Config{.StateDir = dir_.string()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("splash: state: ")) << bad.error().text();
}

}  // namespace
}  // namespace korvel::edge::splash
