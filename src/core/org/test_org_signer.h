// The signer part of a test world: the real `korvel signer` on the suite's
// database, one swtpm per suite, and core.Signer pointed at its control
// socket.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/core.h"
#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "store/db/query_testing.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core::testing {

class SignerPart {
 public:
  enum class Installation {
    // A signer process of the test's own, stopped at its end; the suite's
    // database keeps one installation that later tests reuse.
    kTest,
    // One installation per suite: its key-encryption key lives in its state
    // directory while the suite's database keeps the keys it sealed, so a
    // later test of the suite can only use them through the same
    // installation. SetUp starts it again when a test stopped it.
    kSuite,
  };
  using Configure = std::function<void(signer::testing::SignerHarness&)>;

  // configure changes a suite installation's configuration before its
  // first init.
  SignerPart(store::db::qtest::DatabasePart& db, Core& core,
             Installation installation = Installation::kTest, Configure configure = {})
      : db_(db), core_(core), installation_(installation), configure_(std::move(configure)) {}

  // After the database part's SetUp: starts the suite's swtpm on first use
  // and the signer, and gives the core its client.
  void SetUp() {
    StartSuiteTPM();
    ASSERT_TRUE(tpm_) << start_error_;
    if (installation_ == Installation::kTest) {
      auto made = signer::testing::SignerHarness::Make(db_.db().signer_url, *tpm_);
      ASSERT_TRUE(made) << made.error().text();
      own_ = std::move(*made);
      auto init = own_->Run({"init"});
      ASSERT_TRUE(init.code == 0 || init.err.find("already") != std::string::npos ||
                  init.out.find("already") != std::string::npos)
          << init.out << init.err;
      Status started = own_->Start();
      ASSERT_TRUE(started) << started.error().text();
      h = own_.get();
    } else {
      if (!suite_) {
        auto made = signer::testing::SignerHarness::Make(db_.db().signer_url, *tpm_);
        ASSERT_TRUE(made) << made.error().text();
        suite_ = std::move(*made);
        if (configure_) configure_(*suite_);
        auto init = suite_->Run({"init"});
        ASSERT_EQ(init.code, 0) << init.out << init.err;
      }
      if (!suite_->Running()) {
        Status started = suite_->Start();
        ASSERT_TRUE(started) << started.error().text();
      }
      h = suite_.get();
    }
    core_.Signer = std::make_shared<const signer::Client>(h->Control());
  }
  // Before the database part's TearDown: stops a signer of the test's own.
  void TearDown() {
    if (own_ && own_->Running()) own_->Stop();
    own_.reset();
  }

  // The suite's swtpm, started on first use (null when it failed to start),
  // for a fixture that runs more signers on it.
  static korvel::tpm::testing::SwTPM* SuiteTPM() {
    StartSuiteTPM();
    return tpm_.get();
  }

  // The running signer, once SetUp succeeded.
  signer::testing::SignerHarness* h = nullptr;

 private:
  // The swtpm lives from the suite's first use to its end, when the
  // suite's installation stops before it.
  static void StartSuiteTPM() {
    if (tpm_ || !start_error_.empty()) return;
    auto t = korvel::tpm::testing::SwTPM::Start();
    if (t)
      tpm_ = std::move(*t);
    else
      start_error_ = t.error().text();
    store::db::qtest::DatabasePart::AtSuiteEnd([] {
      if (suite_ && suite_->Running()) suite_->Stop();
      suite_.reset();
      tpm_.reset();
      start_error_.clear();
    });
  }

  store::db::qtest::DatabasePart& db_;
  Core& core_;
  Installation installation_;
  Configure configure_;
  std::unique_ptr<signer::testing::SignerHarness> own_;

  static inline std::unique_ptr<korvel::tpm::testing::SwTPM> tpm_;
  static inline std::string start_error_;
  static inline std::unique_ptr<signer::testing::SignerHarness> suite_;
};

}  // namespace korvel::core::testing
