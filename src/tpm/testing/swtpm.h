// A software TPM 2.0 for tests: one swtpm process on two adjacent loopback
// ports found free at run time (command port P, control port P+1, as the
// swtpm TCTI expects), with its state in a fresh temporary directory,
// stopped and removed when the value ends. Its TPM has no resource manager.
// The helpers open a channel of their own per call; call them from the
// test's thread.
//
// Typical use, one swtpm per test suite:
//   class KeyTest : public korvel::tpm::testing::SwTPMTest {};
//   TEST_F(KeyTest, Signs) {
//     TPMChannel ch = *tpm().Opener()();
//     ...
//   }
// A suite whose swtpm cannot start fails (swtpm is a package of the setup).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tpm/channel.h"

namespace korvel::tpm::testing {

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

  // Extends the PCR's SHA-256 bank with SHA-256(data).
  Status ExtendPCR(uint32_t pcr, std::string_view data) const;
  // Sets the dictionary-attack lock-out through the lockout hierarchy
  // (empty authorisation, as swtpm starts): at most max_tries wrong
  // authorisations, one forgiven every recovery seconds, and the lockout
  // hierarchy's own wait. Clears the failure count first.
  Status SetDictionaryAttack(uint32_t max_tries, uint32_t recovery,
                             uint32_t lockout_recovery) const;
  // Moves the TPM's Clock forward by seconds (TPM2_ClockSet through the
  // owner hierarchy, empty authorisation), as if that time had passed.
  Status AdvanceClock(uint32_t seconds) const;
  // Stops swtpm: every later command to it fails, as from a TPM that stopped
  // answering. The state directory stays until the value ends.
  void Stop();

 private:
  SwTPM() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string tcti_;
};

// Sets (or, given null, unsets) an environment variable for one scope and
// restores what was there. Tests that read the TPM's variables use it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The names of the entries of dir, sorted; none when dir is missing. Tests
// of key folders check with it what was left behind.
std::vector<std::string> FilesIn(const std::string& dir);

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

}  // namespace korvel::tpm::testing
