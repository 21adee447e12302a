/*
 * Exercises Clock and Init, the latter against a database and two kinds of signer. A fake HTTP
 * server on a Unix socket plays a signer without a key, while a signer harness backed by a
 * software TPM supplies a real one. NewCore builds a Core from a chosen signer client, id and
 * URLs, and Instance or a direct query then shows what Init left in the instance row. The TPM is
 * started once and used by both harness tests, and each test makes its own harness on it.
 */
#include "core/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "net/server.h"
#include "protocol/keys.h"
#include "render/profile/korvel.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/testing/harness.h"
#include "store/conn.h"
#include "store/db/instance.h"
#include "store/db/query_testing.h"
#include "store/store.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core {
namespace {

TEST(Clock, FollowsTheSystemClockOrTheNowHook) {
  Core c;
  // Two system reads bracket the call, so the test holds however slowly it runs and needs no
  // tolerance.
  Time before = korvel::Now();
  Time t = Clock(c);
  EXPECT_GE(t, before);
  EXPECT_LE(t, korvel::Now());

  Result<Time> fixed = ParseRFC3339("2027-03-04T05:06:07Z");
  ASSERT_TRUE(fixed);
  // The hook captures fixed by reference, so fixed has to outlive each call to Clock that follows.
  c.Now = [&] { return *fixed; };
  EXPECT_EQ(Clock(c), *fixed);
}

// --- Init --------------------------------------------------------------------------

class InitTest : public store::db::qtest::QueryFixture {
 protected:
  // A Core over this suite's database and the given signer client.
  std::unique_ptr<Core> NewCore(signer::Client client, std::string id,
                                std::vector<std::string> urls) {
    auto c = std::make_unique<Core>();
    auto s = store::Store::Open(ctx, db().control_url);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // If the open fails, DB stays null and Init answers with its missing-store error.
    EXPECT_TRUE(s) << s.error().text();
    if (s) c->DB = std::make_shared<store::Store>(std::move(*s));
    c->Signer = std::make_shared<const signer::Client>(std::move(client));
    c->ControllerID = std::move(id);
    c->URLs = std::move(urls);
    return c;
  }
  store::db::GetInstanceRow Instance() {
    store::db::GetInstanceRow row;
    InInstance([&](store::Tx& tx) {
      auto r = store::db::GetInstance(ctx, tx);
      // A failed ASSERT leaves only this lambda, so Instance then returns a default row and the
      // caller's comparisons run against that.
      ASSERT_TRUE(r) << r.error().text();
      row = *r;
    });
    return row;
  }
};

// A signer that holds no controller key: its listing is empty. Nothing is
// written to the instance row.
TEST_F(InitTest, ASignerWithoutAControllerKeyStopsStartUp) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("korvel-core-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string sock = dir + "/signer.sock";
  net::HttpServer fake({}, [](const net::Request& req) {
    // Only the key listing is answered. Any other signer call would get a 404, so the error text
    // expected below shows that Init stopped on the empty list itself.
    if (req.path != "/v1/signer/PublicKeys") return net::MakeResponse(404, "text/plain", "no");
    return net::MakeResponse(200, "application/json", R"({"controller":[]})");
  });
  ASSERT_TRUE(fake.ListenUnix(sock));
  auto c = NewCore(signer::UnixClient(sock), "ctl_a1", {"https://a.example"});
  Status st = Init(*c, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "core: the signer has no controller key (run korvel signer init)");
  EXPECT_EQ(Value("SELECT count(*) FROM instance"), "0");
  ASSERT_TRUE(c->Render) << "the built-in profile is loaded before the signer is asked";
  EXPECT_EQ(c->Render->name, "korvel");
  fake.Close();
  std::filesystem::remove_all(dir);
}

class InitSignerTest : public InitTest {
 protected:
  // A TPM that fails to start is recorded instead of reported here; each test then asserts tpm_
  // and prints the saved error text.
  static void SetUpTestSuite() {
    auto t = korvel::tpm::testing::SwTPM::Start();
    if (t)
      tpm_ = std::move(*t);
    else
      start_error_ = t.error().text();
  }
  static void TearDownTestSuite() {
    tpm_.reset();
    InitTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<korvel::tpm::testing::SwTPM> tpm_;
  static inline std::string start_error_;
};

// The real signer: the first start writes the instance row; a second start
// with another controller id and other URLs keeps the first id and replaces
// the URLs and key ids.
TEST_F(InitSignerTest, KeepsTheFirstControllerIDAndReplacesTheURLs) {
  ASSERT_TRUE(tpm_) << start_error_;
  auto h = signer::testing::SignerHarness::Make(db().signer_url, *tpm_);
  ASSERT_TRUE(h) << h.error().text();
  // The init command comes before Start because it gives the signer its controller key, without
  // which Init would refuse.
  auto init = (*h)->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  Status started = (*h)->Start();
  ASSERT_TRUE(started) << started.error().text();

  auto first = NewCore((*h)->Control(), "ctl_first1", {"https://one.example"});
  Status st = Init(*first, ctx);
  ASSERT_TRUE(st) << st.error().text();
  const protocol::PublicKey& key = ControllerKey(*first);
  EXPECT_EQ(key.Alg, "ed25519");
  // An Ed25519 public key is 32 bytes long.
  EXPECT_EQ(key.Raw.size(), 32u);
  store::db::GetInstanceRow row = Instance();
  EXPECT_EQ(row.controller_id, "ctl_first1");
  EXPECT_EQ(row.urls, std::vector<std::string>{"https://one.example"});
  EXPECT_EQ(row.controller_kids, std::vector<std::string>{key.Kid()});

  // The same signer and database with a new Core stand for a restart under changed settings, so
  // whatever differs in the row comes from the id and URLs alone.
  auto second =
      NewCore((*h)->Control(), "ctl_second2", {"https://two.example", "https://three.example"});
  st = Init(*second, ctx);
  ASSERT_TRUE(st) << st.error().text();
  row = Instance();
  EXPECT_EQ(row.controller_id, "ctl_first1");
  EXPECT_EQ(row.urls, (std::vector<std::string>{"https://two.example", "https://three.example"}));
  // The key id is unchanged because both Cores read the same signer's key.
  EXPECT_EQ(row.controller_kids, std::vector<std::string>{key.Kid()});

  // The controller signer seals through the signer with the kept key.
  auto sealed =
      CtlSigner(*second).Seal(ctx, "ctl-resp", ToBytes(R"({"pv":1,"req":"r1","ok":true})"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Verifying with the key Init kept shows that it matches the private key the signer sealed with.
  EXPECT_TRUE(sealed->VerifyAs("ctl-resp", ControllerKey(*second)));
  (*h)->Stop();
}

// A controller id the instance row refuses ends start-up with that error.
TEST_F(InitSignerTest, ABadControllerIDFailsTheInstanceWrite) {
  ASSERT_TRUE(tpm_) << start_error_;
  auto h = signer::testing::SignerHarness::Make(db().signer_url, *tpm_);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ((*h)->Run({"init"}).code, 0);
  ASSERT_TRUE((*h)->Start());
  // The database is shared across the suite, so a row from an earlier test may exist. With it
  // gone, the write must insert the bad id, and the final count of 0 shows that nothing was
  // stored.
  Sql("DELETE FROM instance");
  // The upper-case letters and the hyphen break the id's form. The signer does hold a key, so Init
  // gets past the key check and fails at the write.
  auto c = NewCore((*h)->Control(), "CTL-Upper", {"https://x.example"});
  Status st = Init(*c, ctx);
  EXPECT_EQ(store::db::qtest::SqlState(st), "23514");  // the controller id's check
  EXPECT_EQ(Value("SELECT count(*) FROM instance"), "0");
  (*h)->Stop();
}

}  // namespace
}  // namespace korvel::core
