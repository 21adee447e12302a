// Confirmation of the certificate a machine applied: which certificate
// becomes live, what is superseded, and which older certificates are
// blocklisted for the tags their successor drops.
#include "core/fleet/certblock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/test_ids.h"
#include "core/fleet/test_fleet_issue_fixture.h"
#include "protocol/documents.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
constexpr auto kCertDay = hours(24);

class ConfirmCertTest : public testing::IssueFixture {
 protected:
  // A certificate of dev in state with tags, valid until na; its PEM is
  // "pem-<fp>", so its content fingerprint is that of that text.
  std::string Cert(const std::string& dev, std::string_view state,
                   const std::vector<std::string>& tags, Time na) {
    std::string fp = NewCert(ParsedDevice(dev), state, now - kCertDay, na, "groups = " + Arr(tags));
    Sql(fmt::format("UPDATE issued_certs SET pem = 'pem-' || fp WHERE fp = '{}'", fp));
    return fp;
  }
  static std::string Reported(const std::string& fp) { return ContentFPOfPEM("pem-" + fp); }

  Result<std::vector<std::string>> Confirm(const std::string& dev, const std::string& reported) {
    Result<std::vector<std::string>> out = std::vector<std::string>{};
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = ConfirmCert(ctx, tx, DeviceID::Parse(dev).value(), reported, ContentFPOfPEM, now);
      return out ? Ok() : Status(Fail(out.error()));
    });
    EXPECT_TRUE(st) << testing::Err(st);
    return out;
  }
  std::string State(const std::string& fp) {
    return Value(fmt::format("SELECT state FROM issued_certs WHERE fp = '{}'", fp));
  }
  std::string Reason(const std::string& fp) {
    return Value(
        fmt::format("SELECT reason FROM blocklist WHERE org_id = '{}' AND fp = '{}'", org, fp));
  }
};

// Two still-valid old certificates lose tags: both are blocklisted in one
// audit line with one bump; an expired one is superseded only, and one
// that keeps every tag is superseded only.
TEST_F(ConfirmCertTest, ConfirmSupersedesAndBlocksLostTags) {
  std::string dev = NewDevice();
  Time later = now + 30 * kCertDay;
  std::string old_live = Cert(dev, "live", {"db", "web", "db"}, now + 10 * kCertDay);
  std::string old_staged = Cert(dev, "staged", {"ops"}, now + 20 * kCertDay);
  std::string expired = Cert(dev, "live", {"gone"}, now);
  std::string kept = Cert(dev, "staged", {"web"}, now + 5 * kCertDay);
  std::string fresh = Cert(dev, "staged", {"web", "new"}, later);
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));

  auto blocked = Confirm(dev, Reported(fresh));
  ASSERT_TRUE(blocked) << testing::Err(blocked);
  EXPECT_EQ(*blocked, (std::vector<std::string>{old_staged, old_live}));  // latest first
  EXPECT_EQ(State(fresh), "live");
  for (const std::string& fp : {old_live, old_staged, expired, kept})
    EXPECT_EQ(State(fp), "superseded");
  EXPECT_EQ(Reason(old_live), "tags-removed");
  EXPECT_EQ(Reason(old_staged), "tags-removed");
  EXPECT_EQ(Reason(expired), "<null>");
  EXPECT_EQ(Reason(kept), "<null>");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(R"(system:checkin cert.block_tags_removed {} {{"fps": ["{}", "{}"], )"
                  R"("live": "{}"}})",
                  dev, old_staged, old_live, fresh));

  // Again at the next check-in: the certificate is live, nothing changes.
  gen = Gen(ParsedOrg(org));
  blocked = Confirm(dev, Reported(fresh));
  ASSERT_TRUE(blocked) << testing::Err(blocked);
  EXPECT_TRUE(blocked->empty());
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
}

// What confirms nothing: a live certificate's fingerprint, another
// device's staged one, an unknown one, and the stored fp rather than the
// content fingerprint.
TEST_F(ConfirmCertTest, OnlyTheDevicesStagedCertificateConfirms) {
  std::string dev = NewDevice(), other = NewDevice();
  std::string live = Cert(dev, "live", {"web", "db"}, now + 10 * kCertDay);
  std::string staged = Cert(dev, "staged", {"web"}, now + 20 * kCertDay);
  std::string theirs = Cert(other, "staged", {}, now + 20 * kCertDay);
  int64_t lines = AuditLines(ParsedOrg(org));
  for (const std::string& reported :
       {Reported(live), Reported(theirs), std::string(64, 'a'), staged}) {
    auto blocked = Confirm(dev, reported);
    ASSERT_TRUE(blocked) << testing::Err(blocked);
    EXPECT_TRUE(blocked->empty());
  }
  EXPECT_EQ(State(live), "live");
  EXPECT_EQ(State(staged), "staged");
  EXPECT_EQ(State(theirs), "staged");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);

  // A blocklist row that exists keeps its reason.
  Sql(
      fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', '{}', "
                  "'suspended', now() + interval '1 day')",
                  org, live));
  auto blocked = Confirm(dev, Reported(staged));
  ASSERT_TRUE(blocked) << testing::Err(blocked);
  EXPECT_EQ(*blocked, std::vector<std::string>{live});
  EXPECT_EQ(Reason(live), "suspended");
}

TEST(TagsLost, SortedOnceEach) {
  EXPECT_EQ(tagsLost({"b", "a", "b", "c"}, {"c"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tagsLost({"a"}, {"a", "z"}).empty());
  EXPECT_EQ(ContentFPOfPEM("x"), protocol::ContentFP(std::string_view("x")));
}

}  // namespace
}  // namespace korvel::core
