#include "tpm/channel.h"

#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/gotext.h"
#include "tpm/esys.h"

namespace korvel::tpm {

const Error kErrNoPlatformTPM = NewError("no TPM here (/dev/tpmrm0 is missing)");
const Error kErrSoftwareTPM = NewError("the TPM here is a software TPM");

namespace channel_cc {

// The four characters of a TPM property that holds text.
std::string PropertyChars(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

// Text padded with NULs and blanks, as the TPM pads it, with each run of
// them made one blank and none at either end.
std::string Tidy(std::string_view raw) {
  std::string out;
  bool gap = false;
  for (char c : raw) {
    if (c == '\0' || c == ' ') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

}  // namespace channel_cc

TPMChannel::TPMChannel(TPMChannel&& o) noexcept
    : tcti_(std::exchange(o.tcti_, nullptr)), esys_(std::exchange(o.esys_, nullptr)) {}

TPMChannel& TPMChannel::operator=(TPMChannel&& o) noexcept {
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
    return Fail(fmt::format("open TPM over {}: {}", conf, Tss2_RC_Decode(rc)));
  }
  return ch;
}

TPMOpener OpenerForTcti(std::string conf) {
  return [conf = std::move(conf)]() { return TPMChannel::Open(conf); };
}

TPMOpener DeviceOpener() { return OpenerForTcti(std::string(kDeviceTcti)); }

Result<TPMOpener> PlatformOpener() {
  // tpm2-tss writes each refused command to standard error, a wrong PIN's
  // included; the client says what failed in its own words instead. A
  // TSS2_LOG the person set stays.
  ::setenv("TSS2_LOG", "all+none", 0);
  const char* env = std::getenv(kTctiEnv);
  if (env && *env) return OpenerForTcti(env);
  std::error_code ec;
  const std::string device(kDeviceTcti.substr(kDeviceTcti.find(':') + 1));
  if (!std::filesystem::exists(device, ec)) return Fail(kErrNoPlatformTPM);
  return DeviceOpener();
}

Status RefuseSoftwareTPM(TPMChannel& tpm, bool allowed) {
  EsysPtr<TPMS_CAPABILITY_DATA> data;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 5, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return Fail(TSSError("read the TPM's manufacturer", rc));
  uint32_t manufacturer = 0;
  std::string vendor_raw;
  const TPML_TAGGED_TPM_PROPERTY& props = data->data.tpmProperties;
  for (uint32_t i = 0; i < props.count; ++i) {
    const TPMS_TAGGED_PROPERTY& p = props.tpmProperty[i];
    if (p.property == TPM2_PT_MANUFACTURER) manufacturer = p.value;
    if (p.property >= TPM2_PT_VENDOR_STRING_1 && p.property <= TPM2_PT_VENDOR_STRING_4)
      vendor_raw += channel_cc::PropertyChars(p.value);
  }
  const std::string vendor = channel_cc::Tidy(vendor_raw);
  // The software TPMs (libtpms under swtpm, and the reference simulators it
  // comes from) report IBM as the manufacturer, which makes no TPM chips,
  // and a vendor string beginning "SW".
  const std::string maker = channel_cc::Tidy(channel_cc::PropertyChars(manufacturer));
  const bool software = maker == "IBM" || vendor.starts_with("SW");
  if (!software || allowed) return Ok();
  return Fail(Error::Typed(fmt::format("{} (manufacturer {}, vendor {}): refused",
                                       kErrSoftwareTPM.text(), Quote(maker), Quote(vendor)),
                           SoftwareTPM{.manufacturer = maker, .vendor = vendor},
                           {kErrSoftwareTPM}));
}

bool SimulatorBuilt() {
#if defined(KORVEL_TPM_SIMULATOR) && KORVEL_TPM_SIMULATOR
  return true;
#else
  return false;
#endif
}

}  // namespace korvel::tpm
