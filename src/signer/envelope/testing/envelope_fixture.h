// A test fixture with the envelope backend on real parts: the database
// part (a fresh migrated PostgreSQL database per suite) and the envelope
// part (the signer's key records over the signer-role store, one swtpm per
// suite, and per test a fresh state directory holding a KEK sealed to it
// under a PCR map of PCR 7 and 10, a recovery X25519 key pair and a
// directory escrow store). Header-only; used from a test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "crypto/key.h"
#include "signer/custody/records.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/file_escrow.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/testing/pcr.h"
#include "store/db/query_testing.h"

namespace korvel::signer::testing {

// A recovery X25519 key pair.
struct TestRecovery {
  Bytes priv;
  Bytes pub;
  static TestRecovery Make() {
    auto k = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
    EXPECT_TRUE(k);
    if (!k) return {};
    return {k->RawPrivate(), k->Public().Raw()};
  }
};

// Whether the error's text is want, or, when want ends with "…", begins
// with what precedes it (for texts that end in a library's own words).
inline ::testing::AssertionResult HasText(const Error& e, std::string_view want) {
  constexpr std::string_view kMore = "…";
  bool ok = want.ends_with(kMore) ? e.text().starts_with(want.substr(0, want.size() - kMore.size()))
                                  : e.text() == want;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error text: " << e.text() << "\nwanted:     " << want;
}

// The envelope part, over a database part.
class EnvelopePart {
 public:
  explicit EnvelopePart(store::db::qtest::DatabasePart& db) : envelope_db_(db) {}

  // The suite's swtpm: a fixture's SetUpTestSuite and TearDownTestSuite.
  static void StartSuiteTPM() {
    auto t = SwTPM::Start();
    if (!t) {
      start_error_ = t.error().text();
      return;
    }
    tpm_ = std::move(*t);
  }
  static void StopSuiteTPM() { tpm_.reset(); }

  // After the database part's SetUp.
  void SetUpEnvelope() {
    ASSERT_TRUE(tpm_) << "swtpm: " << start_error_;
    dir = MakeTempDir("korvel-envelope-");
    recovery = TestRecovery::Make();
    kek = std::make_shared<TPMKEK>();
    kek->Open = tpm_->Opener();
    kek->Dir = dir + "/state";
    const uint32_t pcrs[] = {7, 10};
    ASSERT_TRUE(WritePCRMap(*tpm_, dir + "/map.json", "img-1", pcrs));
    auto map = LoadPCRMap(dir + "/map.json");
    ASSERT_TRUE(map) << map.error().text();
    kek->Map = *map;
    Status init = kek->Init(recovery.pub);
    ASSERT_TRUE(init) << init.error().text();
    records = std::make_shared<StoreRecords>(&*envelope_db_.signer_);
    escrow = std::make_shared<FileEscrow>(dir + "/escrow");
    env = std::make_shared<Envelope>();
    env->KEK = kek;
    env->Records = records;
    env->Escrow = escrow;
    env->RecoveryPub = recovery.pub;
  }

  // Before the database part's TearDown.
  void TearDownEnvelope() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  static SwTPM& tpm() { return *tpm_; }
  // The signer-role store as the service holds it (owned by the fixture).
  std::shared_ptr<store::Store> sharedStore() {
    return std::shared_ptr<store::Store>(&*envelope_db_.signer_, [](store::Store*) {});
  }
  // The number of key rows with the ref.
  std::string rowsOf(std::string_view ref) {
    return envelope_db_.Value(
        fmt::format("SELECT count(*) FROM signer_keys WHERE ref = '{}'", ref));
  }

  // A key record of the transit backend, an instance controller key.
  KeyRecord putTransitKey() {
    KeyRecord r{.Ref = NewRef("controller"),
                .Class = "controller",
                .Backend = "transit",
                .Public = RandomBytes(32),
                .TransitPath = "korvel-controller"};
    Status st = records->PutKey(envelope_db_.ctx, r);
    EXPECT_TRUE(st) << st.error().text();
    return r;
  }

  std::string dir;
  TestRecovery recovery;
  std::shared_ptr<TPMKEK> kek;
  std::shared_ptr<StoreRecords> records;
  std::shared_ptr<FileEscrow> escrow;
  std::shared_ptr<Envelope> env;

 private:
  store::db::qtest::DatabasePart& envelope_db_;
  static inline std::unique_ptr<SwTPM> tpm_;
  static inline std::string start_error_;
};

// The fixture of the database and envelope parts.
class EnvelopeFixture : public ::testing::Test,
                        public store::db::qtest::DatabasePart,
                        public EnvelopePart {
 protected:
  EnvelopeFixture() : EnvelopePart(static_cast<DatabasePart&>(*this)) {}
  static void SetUpTestSuite() { StartSuiteTPM(); }
  static void TearDownTestSuite() {
    StopSuiteTPM();
    DropSuiteDatabase();
  }
  void SetUp() override {
    SetUpDatabase();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUpEnvelope();
  }
  void TearDown() override {
    TearDownEnvelope();
    TearDownDatabase();
  }
  // A fixture's SetUp with parts over this one: this fixture's, then each
  // part's step in order, stopping at a fatal failure.
  template <class... Step>
  void SetUpWith(const Step&... steps) {
    EnvelopeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)((steps(), !HasFatalFailure()) && ...);
  }
};

}  // namespace korvel::signer::testing
