// Test-only: the real `korvel signer` on one swtpm per suite and a fresh
// database per test, with superuser access to that database for seeding
// and reading back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "signer/testing/harness.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::signer::testing {

class SignerRoleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = SwTPM::Start();
    if (t)
      tpm_ = std::move(*t);
    else
      start_error_ = t.error().text();
  }
  static void TearDownTestSuite() { tpm_.reset(); }
  // A fresh database and a harness over it; the signer is not started.
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    ASSERT_TRUE(tpm_) << start_error_;
    auto d = store::testing::NewDatabase();
    ASSERT_TRUE(d) << d.error().text();
    db_ = *d;
    auto h = SignerHarness::Make(db_->signer_url, *tpm_);
    ASSERT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
  }
  void TearDown() override {
    h_.reset();
    if (db_) (void)store::testing::DropDatabase(*db_);
  }
  // Runs seeding SQL as the superuser.
  void Sql(const std::string& sql) {
    auto c = store::Conn::Connect(Context::Background(), db_->admin_url);
    ASSERT_TRUE(c) << c.error().text();
    Status st = (*c)->ExecSimple(Context::Background(), sql);
    ASSERT_TRUE(st) << st.error().text() << "\n" << sql;
  }
  // The first column of the first row, as the superuser sees it.
  std::string Scalar(const std::string& sql) {
    auto c = store::Conn::Connect(Context::Background(), db_->admin_url);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return "";
    auto rows = (*c)->Query(Context::Background(), "SELECT (" + sql + ")::text");
    EXPECT_TRUE(rows) << rows.error().text();
    std::optional<std::string> v;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&v));
    }
    return v.value_or("<null>");
  }

  static inline std::unique_ptr<SwTPM> tpm_;
  static inline std::string start_error_;
  std::optional<store::testing::TestDatabase> db_;
  std::unique_ptr<SignerHarness> h_;
};

}  // namespace korvel::signer::testing
