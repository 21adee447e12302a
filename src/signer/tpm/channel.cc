/*
 * Opens and closes the two tpm2-tss contexts behind a channel, the TCTI first and ESYS over it.
 * Open fills a local channel step by step, so its destructor cleans up whatever was opened when a
 * later step fails.
 */
#include "signer/tpm/channel.h"

#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <utility>

namespace korvel::signer {

TPMChannel::TPMChannel(TPMChannel&& o) noexcept
    : tcti_(std::exchange(o.tcti_, nullptr)), esys_(std::exchange(o.esys_, nullptr)) {}

TPMChannel& TPMChannel::operator=(TPMChannel&& o) noexcept {
  // Without this test a self-move would close the contexts and leave the channel empty.
  if (this != &o) {
    Close();
    tcti_ = std::exchange(o.tcti_, nullptr);
    esys_ = std::exchange(o.esys_, nullptr);
  }
  return *this;
}

TPMChannel::~TPMChannel() { Close(); }

void TPMChannel::Close() {
  // ESYS first: it still talks through the TCTI while it finalises.
  if (esys_) Esys_Finalize(&esys_);
  if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
  esys_ = nullptr;
  tcti_ = nullptr;
}

Result<TPMChannel> TPMChannel::Open(const std::string& conf) {
  TPMChannel ch;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &ch.tcti_);
  if (rc != TSS2_RC_SUCCESS) {
    ch.tcti_ = nullptr;
    return Fail(fmt::format("open TCTI {}: {}", conf, Tss2_RC_Decode(rc)));
  }
  rc = Esys_Initialize(&ch.esys_, ch.tcti_, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    ch.esys_ = nullptr;
    // The TCTI is already open here; ch frees it on return.
    return Fail(fmt::format("open TPM over {}: {}", conf, Tss2_RC_Decode(rc)));
  }
  return ch;
}

TPMOpener OpenerForTcti(std::string conf) {
  return [conf = std::move(conf)]() { return TPMChannel::Open(conf); };
}

TPMOpener DeviceOpener() { return OpenerForTcti(std::string(kDeviceTcti)); }

// An undefined KORVEL_TPM_SIMULATOR and one defined as 0 both give false.
bool SimulatorBuilt() {
#if defined(KORVEL_TPM_SIMULATOR) && KORVEL_TPM_SIMULATOR
  return true;
#else
  return false;
#endif
}

}  // namespace korvel::signer
