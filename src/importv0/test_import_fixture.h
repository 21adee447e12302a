// Test-only: a suite on PostgreSQL with the real `korvel signer`, whose
// exports are made by the generator with the CA key sealed to an import key
// from the signer's operator socket and read back from a scratch directory.
// Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "importv0/export.h"
#include "importv0/importer.h"
#include "importv0/testing/export_gen.h"
#include "signer/import/records.h"

namespace korvel::importv0::testing {

// An org fixture with one signer for the suite and a scratch directory.
class ImportFixture : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    root_ = std::filesystem::temp_directory_path() / ("korvel-imp-" + HexEncode(RandomBytes(6)));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    OrgFixture::TearDown();
  }

  // A generator whose CA key is sealed to a fresh import key of the handle.
  ExportGen NewGen(const std::string& handle, const std::string& slug, const std::string& cidr) {
    ExportGen g(slug, cidr, uint8_t(0x20 + Serial() % 200));
    signer::ImportKeyResp key;
    Status st = live_signer.h->Operator().Call(ctx, "CreateImportKey",
                                               signer::ImportKeyReq{.handle = handle}, &key);
    EXPECT_TRUE(st) << core::testing::Err(st);
    g.import_ref = key.ref;
    g.import_pub = key.public_;
    return g;
  }
  Export ReadBack(const ExportGen& g) {
    std::string dir = (root_ / HexEncode(RandomBytes(4))).string();
    EXPECT_EQ(core::testing::Err(g.Write(dir)), "ok");
    auto e = Read(dir);
    EXPECT_TRUE(e) << core::testing::Err(e);
    return e ? *e : Export{};
  }
  // The export imported under handle; the org id ("" on failure).
  std::string ImportOf(const Export& e, const std::string& handle) {
    auto r = Importer(core).Import(ctx, e, handle, std::nullopt, false, "operator:local");
    EXPECT_TRUE(r && r->ok) << (r ? fmt::format("{}", fmt::join(r->problems, "; "))
                                  : r.error().text());
    return r ? r->org : "";
  }
  std::string OrgOf(const std::string& handle) {
    return Value(
        fmt::format("SELECT coalesce((SELECT id FROM orgs WHERE handle = '{}'), '')", handle));
  }

  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};
  std::filesystem::path root_;
};

}  // namespace korvel::importv0::testing
