// One signer installation for tests, on the suite's swtpm and a scratch
// database: a state directory holding a PCR map of the TPM's current
// values, a fresh recovery X25519 key, an escrow directory and a
// configuration for the envelope backend on the TPM simulator. It runs the
// real `korvel signer` executable, as a verb that exits or as the serving
// process. Used from a test's own thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/key.h"
#include "protocol/keys.h"
#include "signer/allocator/records.h"
#include "signer/config.h"
#include "signer/rpc/client.h"
#include "signer/tpm/testing/pcr.h"

namespace korvel::signer::testing {

// The path of the korvel executable built with the tests.
std::string KorvelBinary();

struct ProcessResult {
  int code = -1;  // the exit code; -1 when it did not exit in time
  std::string out;
  std::string err;
};

class SignerHarness {
 public:
  // The name of the environment variable that carries the database URL.
  static constexpr const char* kDBEnv = "KORVEL_TEST_SIGNER_DB";
  static constexpr uint32_t kPCRs[] = {7, 10};

  static Result<std::unique_ptr<SignerHarness>> Make(std::string signer_db_url, const SwTPM& tpm);
  ~SignerHarness();  // stops a running signer and removes the directory

  // Written to config_path by every Run and Start; tests change it first.
  FileConfig config;
  std::string dir;
  std::string config_path;
  crypto::PrivateKey recovery;  // X25519
  Bytes recovery_pub;
  // Extra environment for the child (the database URL is always set).
  std::map<std::string, std::string> env;

  Status WriteConfig() const;
  // `korvel signer <args...> --config <config_path>`, waited for (60 s).
  ProcessResult Run(std::vector<std::string> args) const;
  // `korvel signer run`, until both sockets answer the operation listing.
  Status Start();
  // The registry allocator under root: an allocator section naming root,
  // init, the allocator key read back through PublicKeys, and its
  // delegation (seq 1 from gseq 0 until not_after) sealed by root into the
  // section; the signer is left serving with it. Returns the delegation.
  Result<std::string> StartAllocator(const protocol::Signer& root, std::string_view not_after);
  // A registry statement envelope co-signed by the serving signer's
  // allocator, then appended to its log.
  struct Appended {
    std::string statement;  // the co-signed envelope
    AllocatorAppendResp append;
  };
  Result<Appended> CosignAndAppend(std::string_view statement) const;
  // Interrupts the serving signer and waits for it.
  ProcessResult Stop();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }  // the serving signer's process; -1 when none

  Client Control() const { return UnixClient(config.socket); }
  Client Operator() const { return UnixClient(config.operator_socket); }

 private:
  SignerHarness() = default;
  pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
              const std::string& err) const;
  ProcessResult Collect(pid_t pid, int timeout_s, const std::string& out,
                        const std::string& err) const;
  std::string db_url_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

}  // namespace korvel::signer::testing
