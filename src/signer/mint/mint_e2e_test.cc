// The tech mint through the real `korvel signer` over its control socket,
// on swtpm and a fresh database per test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/issue/create_ca.h"
#include "signer/mint/issue_tech_cert.h"
#include "signer/mint/request_testing.h"
#include "signer/testing/harness.h"
#include "signer/testing/role_fixture.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

using testing::SignerHarness;
using testing::SwTPM;

constexpr std::string_view kOrg = "org_tm";

// Talks to the signer through h_->Control() and reads or changes the database directly through Sql
// and Scalar. Rows that the mint depends on are therefore seeded here by hand and must agree with
// one another.
class MintE2ETest : public testing::SignerRoleFixture {
 protected:
  // A started signer, an org with a tech prefix and an active CA made by
  // CreateCA, and a tech with a passkey, a device key approved here and the
  // role tech.
  void SetUp() override {
    SignerRoleFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so without this
    // check the code below would go on with a harness that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The software passkey makes its assertions for this relying party id. The signer must be
    // configured with the same one before it starts, or it would refuse them.
    h_->config.rp.id = std::string(auth::testing::kTestRpId);
    auto init = h_->Run({"init"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    Status started = h_->Start();
    ASSERT_TRUE(started) << started.error().text();

    Sql(fmt::format(
        "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'tm');"
        "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('{0}', 'tm', 'TM', "
        "'fd00:7e::/48');"
        "INSERT INTO generations (org_id) VALUES ('{0}');"
        "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{0}', 'fd00:7e:0:7::/64', 'tech')",
        kOrg));
    CreateCAResp ca;
    Status made =
        h_->Control().Call(ctx, "CreateCA", CreateCAReq{.org = ParsedOrg(std::string(kOrg))}, &ca);
    ASSERT_TRUE(made) << made.error().text();
    // The row takes its hash, times, PEM and key reference from the CreateCA answer, because a
    // mint is refused when the CA row doesn't match its PEM.
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('ca_tm', '{}', '{}', ARRAY['fd00:7e::/48']::cidr[], '{}', '{}', "
        "'{}', 'active', '{}')",
        kOrg, ca.ca_sha, FormatRFC3339Nano(ca.not_before), FormatRFC3339Nano(ca.not_after), ca.pem,
        ca.key_ref));
    // Stores the public halves of the passkey and device key that Request signs with. The role
    // binding and the approved device are separate rows, and the mint needs both.
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, ident) VALUES ('{0}', 'T', 't');"
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', "
        "'\\x{1}', '\\x{2}', 0);"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{3}', 'ed25519', '\\x{4}');"
        "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{5}', '{0}', 'tech');"
        "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{5}', '{3}', '{0}', "
        "'approved')",
        kUser, HexEncode(passkey_.credential_id()), HexEncode(passkey_.CoseKey()),
        device_->Public().Kid(), HexEncode(device_->Public().Raw), kOrg));
  }
  // A fresh signed request of the tech at the wall clock, tech address n.
  IssueTechCertReq Request(int n) {
    // Uses the wall clock because the signer runs on its own time and accepts a timestamp only
    // within 120 s of it.
    auto env =
        testing::SealTechRequest(*device_, passkey_, testing::TechBody(ParsedOrg(kOrg), Now()));
    // ASSERT can't be used in a function that returns a value, so a failure is recorded here and
    // an empty request is sent on in place of reading the missing envelope.
    EXPECT_TRUE(env) << env.error().text();
    // The number is decimal in the mint id and hexadecimal in the address: 16 gives tmt_e2e16 and
    // fd00:7e:0:7::10.
    return {.org = ParsedOrg(std::string(kOrg)),
            .request = ToBytes(env ? env->Marshal() : ""),
            .mint = fmt::format("tmt_e2e{}", n),
            .v6_addr = fmt::format("fd00:7e:0:7::{:x}", n)};
  }
  // Copies the org and the end time from the certificate row, so an fp without such a row inserts
  // nothing.
  void Blocklist(const std::string& fp) {
    Sql(
        fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) SELECT org_id, fp, "
                    "'superseded', not_after FROM issued_certs WHERE fp = '{}'",
                    fp));
  }

  static constexpr std::string_view kUser = "usr_tm1";
  Context ctx;
  // Passkey and device key are new for each test, and SetUp registers them, so every request of a
  // test comes from the same person and device.
  auth::testing::SoftAuthenticator passkey_;
  std::shared_ptr<protocol::Ed25519Signer> device_ = protocol::testing::RandomEd25519();
};

// The mint's road: the tech's request verified and signed under the org's
// CA, stored live and audited; the same request again is spent.
TEST_F(MintE2ETest, MintsOverTheSocket) {
  IssueTechCertReq req = Request(16);
  IssueTechCertResp resp;
  Status minted = h_->Control().Call(ctx, "IssueTechCert", req, &resp);
  ASSERT_TRUE(minted) << minted.error().text();
  EXPECT_EQ(resp.user, kUser);
  EXPECT_EQ(resp.approval, "");
  auto parsed = dadaze::cert::ParsePEM(resp.pem);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->cert.Fingerprint(), resp.fp);
  EXPECT_EQ(parsed->cert.Name(), "tech usr_tm1 tmt_e2e16");
  EXPECT_EQ(parsed->cert.NotAfter(), resp.not_after);
  EXPECT_EQ(Scalar(fmt::format("SELECT concat_ws('|', state, issuance_path, tech_user) FROM "
                               "issued_certs WHERE fp = '{}'",
                               resp.fp)),
            "live|tech-mint|usr_tm1");
  EXPECT_EQ(Scalar(fmt::format("SELECT detail->>'fp' FROM signer_audit WHERE op = "
                               "'IssueTechCert' AND subject = 'tmt_e2e16'")),
            resp.fp);

  // Everything is repeated, mint id included, so the success row and the refused row end up under
  // the same subject and differ by op.
  Status again = h_->Control().Call(ctx, "IssueTechCert", req, &resp);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "signer IssueTechCert: signer: tech mint refused: this request was already minted");
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'IssueTechCert.refused' AND "
                   "subject = 'tmt_e2e16'"),
            "1");
}

// Parallel mints of one person: in every round exactly one ends with a
// live certificate and the others are refused for it.
TEST_F(MintE2ETest, ParallelMintsOfOnePersonLeaveOneLiveCertificate) {
  constexpr int kRounds = 4;
  constexpr int kParallel = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<IssueTechCertReq> reqs;
    // Numbers run from 16 to 31 over the four rounds, so no two requests share a mint id or an
    // address. The live certificate is the only thing they can collide on.
    for (int i = 0; i < kParallel; ++i) reqs.push_back(Request(16 + round * kParallel + i));
    // Sized before the threads start: each thread writes only its own element, so the results need
    // no lock, and they are read only after the join.
    std::vector<Status> got(kParallel);
    std::vector<IssueTechCertResp> resps(kParallel);
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        // Each thread has its own client and then waits until all four are ready, so the calls go
        // out close together and really compete.
        Client c = h_->Control();
        ready.fetch_add(1);
        while (ready.load() < kParallel) std::this_thread::yield();
        got[i] = c.Call(Context::Background(), "IssueTechCert", reqs[i], &resps[i]);
      });
    for (std::thread& t : threads) t.join();
    int ok = 0;
    std::string fp;
    for (int i = 0; i < kParallel; ++i) {
      if (got[i]) {
        ++ok;
        fp = resps[i].fp;
        continue;
      }
      EXPECT_EQ(got[i].error().text(),
                "signer IssueTechCert: signer: tech mint refused: a live tech cert exists: control "
                "must supersede it (blocklist) first");
    }
    // Fatal, because without exactly one winner fp doesn't name the certificate to supersede and
    // the later rounds would mean nothing.
    ASSERT_EQ(ok, 1) << "round " << round;
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM issued_certs c WHERE tech_user = '{}' AND "
                                 "NOT EXISTS (SELECT 1 FROM blocklist b WHERE b.fp = c.fp)",
                                 kUser)),
              "1");
    // Clears the way for the next round, in which otherwise all four would be refused.
    Blocklist(fp);
  }
  // Of 16 requests 4 win, so 4 success rows remain; the 12 refused ones must not have left any.
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'IssueTechCert'"),
            std::to_string(kRounds));
}

}  // namespace
}  // namespace korvel::signer
