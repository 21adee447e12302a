// The shadow summary over an org imported with the real signer and log rows
// seeded as the bridge writes them.
#include "importv0/shadow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/random.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/service/errors.h"
#include "importv0/importer.h"
#include "importv0/testing/export_gen.h"
#include "signer/import/records.h"

namespace korvel::importv0 {
namespace shadow_test {

// Joins the org fixture with a signer, which the test needs both to create the import key and to
// run the import.
class ShadowTest : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before the signer starts.
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
  }

  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};
};

// Follows one org through two states, imported without log rows and then with rows, and ends with
// an org that imported nothing.
TEST_F(ShadowTest, SummarisesActiveImportedDevices) {
  const std::string handle = fmt::format("sh{}", Serial());
  testing::ExportGen g("sh" + handle, "10.47.0.0/16", 0x31);
  signer::ImportKeyResp key;
  ASSERT_TRUE(live_signer.h->Operator().Call(ctx, "CreateImportKey",
                                             signer::ImportKeyReq{.handle = handle}, &key));
  // Both must be set before Write, which seals the CA key to import_pub and puts import_ref in the
  // manifest.
  g.import_ref = key.ref;
  g.import_pub = key.public_;
  for (int i = 5; i <= 8; ++i) g.AddDevice(fmt::format("10.47.0.{}", i));
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvel-sh-" + HexEncode(RandomBytes(6)));
  // Write creates the directory itself and fails if it exists, so only a random name is prepared
  // above.
  ASSERT_TRUE(g.Write(dir.string()));
  auto e = Read(dir.string());
  // Removed before the assertion, so a failed read leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(e) << e.error().text();
  auto r = Importer(core).Import(ctx, *e, handle, std::nullopt, false, "");
  ASSERT_TRUE(r && r->ok) << (r ? "problems" : r.error().text());
  const std::string org = r->org;
  // Looks up a device id by the last part of its address; host() drops the prefix length, leaving
  // bare address text to compare.
  auto id = [&](int last) {
    return Value(fmt::format(
        "SELECT id FROM devices WHERE org_id = '{}' AND host(v4_addr) = '10.47.0.{}'", org, last));
  };

  ShadowReport empty;
  // The call succeeds although the report is not ok: devices exist, but none has compared yet.
  ASSERT_TRUE(Shadow(ctx, core, org, &empty));
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.devices, 4);
  EXPECT_EQ(empty.unseen.size(), 4u);
  EXPECT_EQ(empty.seen, 0);
  EXPECT_EQ(json::Marshal(empty.since), "\"0001-01-01T00:00:00Z\"");

  // .5: ten rows, one render difference; .6: a key mismatch; .7 revoked
  // with rows (counts toward since only); .8 unseen.
  for (int i = 0; i < 10; ++i)
    Sql(
        fmt::format("INSERT INTO v0_shadow_log (org_id, device_id, kid_ok, render_ok, created_at) "
                    "VALUES ('{}', '{}', true, {}, now())",
                    org, id(5), i == 3 ? "false" : "true"));
  Sql(fmt::format(
      "INSERT INTO v0_shadow_log (org_id, device_id, kid_ok, render_ok) VALUES "
      "('{0}', '{1}', false, true);"
      "INSERT INTO v0_shadow_log (org_id, device_id, kid_ok, render_ok, created_at) VALUES "
      "('{0}', '{2}', false, false, '2020-01-01T00:00:00Z');"
      "UPDATE devices SET status = 'revoked' WHERE id = '{2}'",
      org, id(6), id(7)));
  ShadowReport s;
  ASSERT_TRUE(Shadow(ctx, core, org, &s));
  EXPECT_FALSE(s.ok);
  // The revoked .7 has left the four imported devices.
  EXPECT_EQ(s.devices, 3);
  // Ten rows of .5 and one of .6; the row of .7 is not counted.
  EXPECT_EQ(s.compared, 11);
  EXPECT_EQ(s.seen, 2);
  EXPECT_EQ(s.render_diffs, std::vector<std::string>{id(5)});
  EXPECT_EQ(s.key_mismatch, std::vector<std::string>{id(6)});
  EXPECT_EQ(s.unseen, std::vector<std::string>{id(8)});
  // The oldest row belongs to the revoked device, and it still sets the time.
  EXPECT_EQ(json::Marshal(s.since), "\"2020-01-01T00:00:00Z\"");

  // No imported device at all: the report beside the refusal.
  ShadowReport none;
  Status st = Shadow(ctx, core, SeedOrg("10.48.0.0/24"), &none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::kErrRefused));
  EXPECT_EQ(st.error().text(),
            "refused by policy: no active imported devices (missing evidence = fail)");
  EXPECT_EQ(none.devices, 0);
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(json::Marshal(none.unseen), "[]");
}

}  // namespace shadow_test
}  // namespace korvel::importv0
