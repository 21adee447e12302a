// A software TPM 2.0 for tests: one swtpm process on two adjacent loopback
// ports found free at run time (command port P, control port P+1, as the
// swtpm TCTI expects), with its state in a fresh temporary directory,
// stopped and removed when the value ends. Its TPM has no resource manager.
// The helpers open a channel of their own per call; call them from the
// test's thread.
//
// Typical use, one swtpm per test suite:
//   class KEKTest : public korvel::signer::testing::SwTPMTest {};
//   TEST_F(KEKTest, Seals) {
//     TPMKEK k;
//     k.Open = tpm().Opener();
//     ASSERT_TRUE(tpm().WritePCRMap(dir + "/map.json", "img", {{7, 10}}));
//     ...
//   }
// A suite whose swtpm cannot start fails (swtpm is a package of the setup).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signer/tpm/channel.h"
#include "signer/tpm/kek.h"

namespace korvel::signer::testing {

class SwTPM {
 public:
  // Starts swtpm, retrying on other ports when it fails to bind.
  static Result<std::unique_ptr<SwTPM>> Start();
  ~SwTPM();
  SwTPM(const SwTPM&) = delete;
  SwTPM& operator=(const SwTPM&) = delete;

  // "swtpm:host=127.0.0.1,port=<p>".
  const std::string& Tcti() const { return tcti_; }
  TPMOpener Opener() const { return OpenerForTcti(tcti_); }

  // The current SHA-256 values of the PCRs, as TPMKEK::ReadPCRs gives them.
  Result<PCRValues> ReadPCRs(std::span<const uint32_t> pcrs) const;
  // Extends the PCR's SHA-256 bank with SHA-256(data).
  Status ExtendPCR(uint32_t pcr, std::string_view data) const;
  // Writes a PCR map file naming `image` and the PCRs' current values.
  Status WritePCRMap(const std::string& path, std::string_view image,
                     std::span<const uint32_t> pcrs) const;

 private:
  SwTPM() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string tcti_;
};

// Makes a fresh directory under the system's temporary directory.
std::string MakeTempDir(std::string_view prefix);

// A test fixture with one swtpm shared by the suite's tests.
class SwTPMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static SwTPM& tpm() { return *tpm_; }

 private:
  static std::unique_ptr<SwTPM> tpm_;
  static std::string start_error_;
};

}  // namespace korvel::signer::testing
