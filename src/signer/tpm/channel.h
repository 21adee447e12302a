// A command channel to a TPM 2.0 and the functions that open one. A channel
// owns one TCTI and one ESYS context and frees both when it is destroyed; it
// is used by one thread at a time and is never shared. An opener may be
// called from any thread; each call opens a channel of its own.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

// tpm2-tss's contexts; only this library's .cc files see inside them.
struct ESYS_CONTEXT;
struct TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

namespace korvel::signer {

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

// True iff this build may offer a TPM simulator named by a TCTI in the
// configuration (built with KORVEL_TPM_SIMULATOR). The configuration refuses
// "simulator" when false; when true it uses OpenerForTcti(tpm_path).
bool SimulatorBuilt();

}  // namespace korvel::signer
