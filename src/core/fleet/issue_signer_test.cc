// The whole road through the real signer: a first certificate, its
// confirmation, an approved host key rotation and a renewal that drops a
// tag, whose confirmation blocklists the certificates left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/fleet/certblock.h"
#include "core/fleet/issue.h"
#include "core/fleet/test_fleet_issue_fixture.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "dadaze/cert/cert.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

class IssueSignerTest : public testing::IssueFixture {
 protected:
  void SetUp() override {
    IssueFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    core.Now = korvel::Clock();  // the signer's clock is the wall clock
    // Frees the range, also from an earlier test's org in this database.
    Sql("UPDATE orgs SET v4_prefix = NULL WHERE v4_prefix && '10.9.0.0/24'");
    auto made = CreateOrg(core, ctx,
                          {.handle = fmt::format("is{}", Serial()),
                           .v4_prefix = *IPPrefix::Parse("10.9.0.0/24"),
                           .Actor = "operator:local"});
    ASSERT_TRUE(made) << testing::Err(made);
    org = made->id;
  }
  // The approval the signer's issuance check reads for a first certificate.
  void Approve(const std::string& dev) {
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, expires_at) VALUES "
        "('{}', '{}', 'device', '{{\"device\":\"{}\"}}', 'user:u', 'approved', now() + "
        "interval '1 hour')",
        NewID("apr"), org, dev));
  }
  std::string Col(const std::string& fp, std::string_view col) {
    return Value(fmt::format("SELECT {} FROM issued_certs WHERE fp = '{}'", col, fp));
  }
  signer::IssueCertResp IssueFor(const std::string& dev, std::string_view why) {
    store::db::Device d = Load(ParsedDevice(dev));
    auto dec = DecideIssue(core, ctx, ParsedOrg(org), d);
    EXPECT_TRUE(dec) << testing::Err(dec);
    if (!dec) return {};
    EXPECT_EQ(dec->Why, why);
    auto got = Issue(core, ctx, ParsedOrg(org), d, *dec);
    EXPECT_TRUE(got) << testing::Err(got);
    return got ? *got : signer::IssueCertResp{};
  }
  Result<std::vector<std::string>> Confirm(const std::string& dev, const std::string& pem) {
    Result<std::vector<std::string>> out = std::vector<std::string>{};
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = ConfirmCert(ctx, tx, DeviceID::Parse(dev).value(), ContentFPOfPEM(pem), ContentFPOfPEM,
                        Clock(core));
      return out ? Ok() : Status(Fail(out.error()));
    });
    EXPECT_TRUE(st) << testing::Err(st);
    return out;
  }
  void TearDown() override {
    live_signer.TearDown();
    IssueFixture::TearDown();
  }

  testing::SignerPart live_signer{*this, core};
};

TEST_F(IssueSignerTest, IssueConfirmRotateAndDropATag) {
  std::string dev = NewDevice("endpoint", "groups = ARRAY['web', 'db']");
  // Without an approval the signer refuses the path: its error comes back
  // and nothing is stored.
  store::db::Device d = Load(ParsedDevice(dev));
  auto dec = DecideIssue(core, ctx, ParsedOrg(org), d);
  ASSERT_TRUE(dec) << testing::Err(dec);
  EXPECT_EQ(dec->Path, "enrol-approved");
  auto refused = Issue(core, ctx, ParsedOrg(org), d, *dec);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("no approval for this device"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(Count(fmt::format("FROM issued_certs WHERE device_id = '{}'", dev)), 0);

  Approve(dev);
  signer::IssueCertResp first = IssueFor(dev, "no cert");
  ASSERT_FALSE(first.fp.empty());
  EXPECT_EQ(first.path, "enrol-approved");
  EXPECT_EQ(Col(first.fp, "state"), "staged");
  auto parsed = dadaze::cert::ParsePEM(first.pem);
  ASSERT_TRUE(parsed) << testing::Err(parsed);
  EXPECT_EQ(parsed->cert.Groups(), (std::vector<std::string>{"web", "db"}));
  // Issued for the device's own key: the device row keeps it.
  EXPECT_EQ(Value(fmt::format("SELECT host_pub FROM devices WHERE id = '{}'", dev)),
            "\\x" + HexEncode(Bytes(32, 7)));

  auto none = Confirm(dev, first.pem);
  ASSERT_TRUE(none) << testing::Err(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Col(first.fp, "state"), "live");
  auto again = DecideIssue(core, ctx, ParsedOrg(org), Load(ParsedDevice(dev)));
  ASSERT_TRUE(again) << testing::Err(again);
  EXPECT_FALSE(again->Need) << again->Why;

  // An approved rotation: issued for the next key, which then becomes the
  // device's key.
  Sql(fmt::format("UPDATE devices SET allow_rekey = true, host_pub_next = '\\x{}' WHERE id = '{}'",
                  HexEncode(Bytes(32, 9)), dev));
  signer::IssueCertResp rotated = IssueFor(dev, "approved host key rotation");
  ASSERT_FALSE(rotated.fp.empty());
  EXPECT_EQ(Col(rotated.fp, "host_pub"), "\\x" + HexEncode(Bytes(32, 9)));
  EXPECT_EQ(Value(fmt::format(
                "SELECT host_pub::text || ' ' || coalesce(host_pub_next::text, 'none') || ' ' || "
                "allow_rekey FROM devices WHERE id = '{}'",
                dev)),
            "\\x" + HexEncode(Bytes(32, 9)) + " none false");

  // The tag db is removed; the renewal's confirmation blocklists both
  // certificates that still carry it.
  Sql(fmt::format("UPDATE devices SET groups = ARRAY['web'] WHERE id = '{}'", dev));
  signer::IssueCertResp dropped = IssueFor(dev, "groups changed");
  ASSERT_FALSE(dropped.fp.empty());
  int64_t gen = Gen(ParsedOrg(org));
  auto blocked = Confirm(dev, dropped.pem);
  ASSERT_TRUE(blocked) << testing::Err(blocked);
  std::vector<std::string> want = {rotated.fp, first.fp};
  std::vector<std::string> got = *blocked;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(Col(dropped.fp, "state"), "live");
  EXPECT_EQ(Col(first.fp, "state"), "superseded");
  EXPECT_EQ(Col(rotated.fp, "state"), "superseded");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(
      Count(fmt::format("FROM blocklist WHERE org_id = '{}' AND reason = 'tags-removed'", org)), 2);
}

// Issue holds no transaction and no row lock while the signer works: with
// the signer process stopped mid-call, another writer changes the device
// row under a short lock timeout; once the signer runs on, the certificate
// is issued and the approved host key is moved without undoing that write.
TEST_F(IssueSignerTest, TheSignerCallHoldsNoLock) {
  std::string dev = NewDevice("endpoint");
  Approve(dev);
  signer::IssueCertResp first = IssueFor(dev, "no cert");
  ASSERT_FALSE(first.fp.empty());
  ASSERT_TRUE(Confirm(dev, first.pem));
  Sql(fmt::format("UPDATE devices SET allow_rekey = true, host_pub_next = '\\x{}' WHERE id = '{}'",
                  HexEncode(Bytes(32, 9)), dev));
  store::db::Device d = Load(ParsedDevice(dev));
  auto dec = DecideIssue(core, ctx, ParsedOrg(org), d);
  ASSERT_TRUE(dec) << testing::Err(dec);
  ASSERT_EQ(dec->Why, "approved host key rotation");

  const pid_t signer = live_signer.h->Pid();
  ASSERT_GT(signer, 0);
  ASSERT_EQ(kill(signer, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{signer};

  auto issued =
      std::async(std::launch::async, [&] { return Issue(core, ctx, ParsedOrg(org), d, *dec); });
  ASSERT_EQ(issued.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "Issue returned while the signer was stopped";
  // Control's own sessions only: the stopped signer may itself have been
  // stopped inside one of its transactions.
  EXPECT_EQ(Count("FROM pg_stat_activity WHERE datname = current_database() AND state LIKE "
                  "'idle in transaction%' AND usename = 'korvel_control'"),
            0)
      << "a transaction is open across the signer call";
  auto writer = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(writer) << testing::Err(writer);
  Status wrote = (*writer)->ExecSimple(
      ctx, fmt::format("BEGIN; SET LOCAL lock_timeout = '300ms'; SELECT 1 FROM devices WHERE id = "
                       "'{0}' FOR UPDATE; UPDATE devices SET name = 'renamed' WHERE id = '{0}'; "
                       "COMMIT",
                       dev));
  EXPECT_TRUE(wrote) << testing::Err(wrote);
  EXPECT_EQ(issued.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the signer call ended while the signer was stopped";

  ASSERT_EQ(kill(signer, SIGCONT), 0);
  auto got = issued.get();
  ASSERT_TRUE(got) << testing::Err(got);
  EXPECT_EQ(Col(got->fp, "state"), "staged");
  EXPECT_EQ(Col(got->fp, "host_pub"), "\\x" + HexEncode(Bytes(32, 9)));
  EXPECT_EQ(Value(fmt::format("SELECT name || ' ' || host_pub::text || ' ' || allow_rekey FROM "
                              "devices WHERE id = '{}'",
                              dev)),
            "renamed \\x" + HexEncode(Bytes(32, 9)) + " false");
}

}  // namespace
}  // namespace korvel::core
