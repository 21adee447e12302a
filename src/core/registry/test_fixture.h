// Test-only: a Core on the suite's database with a RegistryConfig aimed at
// a FakeRegistry, the registry tables emptied for each test (they are the
// instance's, shared by the suite's tests). Used from a test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/registry/testing/registry_server.h"
#include "store/db/query_testing.h"
#include "store/store.h"

namespace korvel::core::testing {

class RegistryFixture : public store::db::qtest::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    auto s = store::Store::Open(ctx, db().control_url);
    ASSERT_TRUE(s) << s.error().text();
    core.DB = std::make_shared<store::Store>(std::move(*s));
    core.Registry = std::make_shared<RegistryConfig>();
    core.Registry->URL = reg.url;
    core.Registry->Root = reg.log.root->Public();
  }
  void TearDown() override {
    if (core.DB) core.DB->Close();
    QueryFixture::TearDown();
  }
  int64_t Count(const std::string& table) {
    return std::stoll(Value("SELECT count(*) FROM " + table));
  }

  FakeRegistry reg;
  Core core;
};

}  // namespace korvel::core::testing
