// A fixture layer that runs the real `korvel signer` on the suite's
// database: one swtpm per suite, one signer process per test, and
// core.Signer pointed at its control socket.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "signer/tpm/testing/swtpm.h"

namespace korvel::core::testing {

template <class Base>
class WithSigner : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    auto t = signer::testing::SwTPM::Start();
    if (t)
      tpm_ = std::move(*t);
    else
      start_error_ = t.error().text();
  }
  static void TearDownTestSuite() {
    tpm_.reset();
    Base::TearDownTestSuite();
  }
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ASSERT_TRUE(tpm_) << start_error_;
    auto h = signer::testing::SignerHarness::Make(this->db().signer_url, *tpm_);
    ASSERT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    // One signer installation per suite database: later tests reuse it.
    auto init = h_->Run({"init"});
    ASSERT_TRUE(init.code == 0 || init.err.find("already") != std::string::npos ||
                init.out.find("already") != std::string::npos)
        << init.out << init.err;
    Status started = h_->Start();
    ASSERT_TRUE(started) << started.error().text();
    this->core.Signer = std::make_shared<const signer::Client>(h_->Control());
  }
  void TearDown() override {
    if (h_ && h_->Running()) h_->Stop();
    h_.reset();
    Base::TearDown();
  }

  static inline std::unique_ptr<signer::testing::SwTPM> tpm_;
  static inline std::string start_error_;
  std::unique_ptr<signer::testing::SignerHarness> h_;
};

// The same with one signer installation per suite: the installation's
// key-encryption key lives in its state directory while the suite's
// database keeps the keys it sealed, so a later test of the suite can only
// use them through the same installation. SetUp starts it again when a test
// stopped it; h_ points at it.
template <class Base>
class WithSuiteSigner : public WithSigner<Base> {
 protected:
  static void TearDownTestSuite() {
    if (harness_ && harness_->Running()) harness_->Stop();
    harness_.reset();
    WithSigner<Base>::TearDownTestSuite();
  }
  // Base's own SetUp, not WithSigner's: no signer of the test's own.
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ASSERT_TRUE(this->tpm_) << this->start_error_;
    if (!harness_) {
      auto h = signer::testing::SignerHarness::Make(this->db().signer_url, *this->tpm_);
      ASSERT_TRUE(h) << h.error().text();
      harness_ = std::move(*h);
      ConfigureSigner(*harness_);
      auto init = harness_->Run({"init"});
      ASSERT_EQ(init.code, 0) << init.out << init.err;
    }
    if (!harness_->Running()) {
      Status started = harness_->Start();
      ASSERT_TRUE(started) << started.error().text();
    }
    h_ = harness_.get();
    this->core.Signer = std::make_shared<const signer::Client>(h_->Control());
  }

  // Changes the installation's configuration before its first init.
  virtual void ConfigureSigner(signer::testing::SignerHarness&) {}

  signer::testing::SignerHarness* h_ = nullptr;  // hides WithSigner's, which stays empty

 private:
  static inline std::unique_ptr<signer::testing::SignerHarness> harness_;
};

}  // namespace korvel::core::testing
