// A command channel to a TPM 2.0 and the functions that open one, the one
// home of the TPM plumbing that the signer's key custody and the client's
// keys share. A channel owns one TCTI and one ESYS context and frees both
// when it is destroyed; it is used by one thread at a time and is never
// shared. An opener may be called from any thread; each call opens a
// channel of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// tpm2-tss's contexts; only this library's .cc files see inside them.
struct ESYS_CONTEXT;
struct TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

namespace korvel::tpm {

class TPMChannel {
 public:
  TPMChannel() = default;
  TPMChannel(TPMChannel&& o) noexcept;
  TPMChannel& operator=(TPMChannel&& o) noexcept;
  TPMChannel(const TPMChannel&) = delete;
  TPMChannel& operator=(const TPMChannel&) = delete;
  ~TPMChannel();

  // Opens the TCTI named by `conf` (tpm2-tss loader syntax, for example
  // "device:/dev/tpmrm0" or "swtpm:host=127.0.0.1,port=2321") and an ESYS
  // context over it. Errors carry tpm2-tss's response-code text.
  static Result<TPMChannel> Open(const std::string& conf);

  // The ESYS context; null for a moved-from or default channel.
  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  void Close();
  TSS2_TCTI_OPAQUE_CONTEXT_BLOB* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

// Opens a fresh channel to the TPM, or fails.
using TPMOpener = std::function<Result<TPMChannel>()>;

// The TCTI of the platform's TPM, through the kernel's resource manager.
inline constexpr std::string_view kDeviceTcti = "device:/dev/tpmrm0";

// An opener of the TCTI `conf` (see TPMChannel::Open).
TPMOpener OpenerForTcti(std::string conf);
// The opener of the platform's TPM (kDeviceTcti).
TPMOpener DeviceOpener();

// True iff this build may use a software TPM (built with
// KORVEL_TPM_SIMULATOR): the signer's configuration may then name one by its
// TCTI, and people's keys may live in one. Release builds refuse both.
bool SimulatorBuilt();

// The environment variable naming the TCTI of the platform TPM for people's
// keys; unset or empty means kDeviceTcti.
inline constexpr const char* kTctiEnv = "KORVEL_TPM_TCTI";

// The opener of the TPM that holds people's keys: the TCTI KORVEL_TPM_TCTI
// names, else kDeviceTcti. Fails with kErrNoPlatformTPM when the variable is
// unset and /dev/tpmrm0 does not exist, so that a computer without a TPM is
// told apart from a TPM that fails. Quiets tpm2-tss's own messages on
// standard error (TSS2_LOG) unless the person set TSS2_LOG.
Result<TPMOpener> PlatformOpener();
extern const Error kErrNoPlatformTPM;  // "no TPM here (/dev/tpmrm0 is missing)"

// The payload of kErrSoftwareTPM's errors: what the TPM says it is.
struct SoftwareTPM {
  std::string manufacturer;
  std::string vendor;
};
// "the TPM here is a software TPM"
extern const Error kErrSoftwareTPM;

// Refuses a software TPM (a simulator such as swtpm, told by the
// manufacturer and vendor properties it reports) unless allowed, which is
// SimulatorBuilt() where the caller doesn't choose (tests do):
// "the TPM here is a software TPM (manufacturer %q, vendor %q): refused",
// matching kErrSoftwareTPM and carrying SoftwareTPM. A TPM whose properties
// can't be read fails with the TSS's text.
Status RefuseSoftwareTPM(TPMChannel& tpm, bool allowed = SimulatorBuilt());

}  // namespace korvel::tpm
