#include "core/edge/diag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/docs/diag_window.h"
#include "core/edge/test_edge_fixture.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using testing::Err;

Time At(std::string_view s) { return *ParseRFC3339(s); }

class EdgeDiagTest : public testing::EdgeFixture {
 protected:
  void SetUp() override {
    EdgeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core.Now = [this] { return now; };
    org = SeedOrg();
    host = SeedHost();
    inst = SeedDevice(ParsedOrg(org), "relay-1", "relay");
    SeedPlacement(ParsedOrg(org), host, "relay", 2001, ParsedDevice(inst));
    Sql(fmt::format("UPDATE devices SET caps = '{{edge.diag.v1}}' WHERE id = '{}'", inst));
  }
  std::string Setting() {
    return Value(fmt::format(
        "SELECT coalesce((SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = "
        "'edge_diag'), '')",
        org));
  }
  std::string Audits() {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || subject || ' ' || detail::text, '; ' ORDER BY "
        "id), '') FROM audit WHERE org_id = '{}' AND verb = 'edge.diag'",
        org));
  }

  Time now = At("2026-12-13T20:00:00.750Z");
  std::string org, host, inst;
};

TEST_F(EdgeDiagTest, RefusalsWriteNothing) {
  std::string own =
      SeedDevice(ParsedOrg(org), "relay-2", "relay");  // a device of the org, not hosted
  std::string old = SeedDevice(ParsedOrg(org), "relay-3", "relay");
  SeedPlacement(ParsedOrg(org), SeedHost("'198.51.100.10'"), "relay", 2002,
                ParsedDevice(old));  // no diag capability
  struct Case {
    const char* name;
    std::string device;
    int64_t minutes;
    std::string err;
  } cases[] = {
      {"61 minutes", inst, 61, "refused by policy: minutes is 0 (close) to 60"},
      {"negative", inst, -1, "refused by policy: minutes is 0 (close) to 60"},
      {"not hosted", own, 5,
       "refused by policy: " + own +
           " isn't one of this org's hosted edge instances (korvel edge "
           "placements --org " +
           org + ")"},
      {"no capability", old, 5,
       "refused by policy: " + old +
           " runs an edge image without the diag window (no "
           "edge.diag.v1): roll the edge image out first"},
  };
  for (const Case& c : cases) {
    auto got =
        SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(c.device), c.minutes, "user:usr_a");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.err) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrRefused)) << c.name;
  }
  // A text not of a device id's form is no hosted instance: its answer is
  // the one a device of the org that isn't hosted gets, with the text named
  // as given, the minutes refused first.
  struct Named {
    std::string text;
    int64_t minutes;
    std::string err;
  } named[] = {
      {"dev_1", 5,
       "refused by policy: dev_1 isn't one of this org's hosted edge instances (korvel edge "
       "placements --org " +
           org + ")"},
      {"", 0,
       "refused by policy:  isn't one of this org's hosted edge instances (korvel edge "
       "placements --org " +
           org + ")"},
      {"dev_1", 61, "refused by policy: minutes is 0 (close) to 60"},
      {"dev_1", -1, "refused by policy: minutes is 0 (close) to 60"},
  };
  for (const Named& n : named) {
    Error got = EdgeDiagNotPlaced(ParsedOrg(org), n.text, n.minutes);
    EXPECT_EQ(got.text(), n.err) << n.text << " " << n.minutes;
    EXPECT_TRUE(Is(got, kErrRefused));
  }
  EXPECT_EQ(Setting(), "");
  EXPECT_EQ(Audits(), "");
  // Closing needs no capability.
  EXPECT_TRUE(SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(old), 0, "user:usr_a"));
}

TEST_F(EdgeDiagTest, OpenMovePruneAndClose) {
  std::string other = SeedDevice(ParsedOrg(org), "relay-4", "relay");
  SeedPlacement(ParsedOrg(org), SeedHost("'198.51.100.11'"), "relay", 2003, ParsedDevice(other));
  Sql(fmt::format("UPDATE devices SET caps = '{{edge.diag.v1}}' WHERE id = '{}'", other));
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'edge_diag', '{{\"{}\": "
      "\"2026-12-13T19:00:00Z\", \"dev_gone\": \"later\", \"{}\": \"2026-12-13T20:10:00Z\"}}')",
      org, other, inst));

  // 60 minutes is accepted; the end is cut to the whole second; the expired
  // and unreadable entries go.
  auto opened = SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(inst), 60, "user:usr_a");
  ASSERT_TRUE(opened) << Err(opened);
  EXPECT_EQ(FormatRFC3339(*opened), "2026-12-13T21:00:00Z");
  EXPECT_EQ(Setting(), fmt::format(R"({{"{}": "2026-12-13T21:00:00Z"}})", inst));
  std::map<std::string, std::string, std::less<>> settings{{"edge_diag", Setting()}};
  EXPECT_EQ(EdgeDiagUntil(settings, ParsedDevice(inst), now), *opened) << "the render sees it open";

  // Opening another keeps this one; closing a device with none still writes.
  ASSERT_TRUE(SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(other), 5, "user:usr_a"));
  auto closed = SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(inst), 0, "user:usr_b");
  ASSERT_TRUE(closed) << Err(closed);
  EXPECT_EQ(*closed, Time{});
  EXPECT_EQ(Setting(), fmt::format(R"({{"{}": "2026-12-13T20:05:00Z"}})", other));
  ASSERT_TRUE(SetEdgeDiag(core, ctx, ParsedOrg(org), ParsedDevice(inst), 0, "user:usr_b"));
  EXPECT_EQ(
      Audits(),
      fmt::format("user:usr_a {0} {{\"until\": \"2026-12-13T21:00:00Z\", \"device\": \"{0}\", "
                  "\"minutes\": 60}}; user:usr_a {1} {{\"until\": \"2026-12-13T20:05:00Z\", "
                  "\"device\": \"{1}\", \"minutes\": 5}}; user:usr_b {0} {{\"device\": "
                  "\"{0}\", \"minutes\": 0}}; user:usr_b {0} {{\"device\": \"{0}\", "
                  "\"minutes\": 0}}",
                  inst, other));
}

}  // namespace
}  // namespace korvel::core
