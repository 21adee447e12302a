/*
 * Picks the passkey authenticator for this computer and reads the environment variables that steer
 * the choice. A lab authenticator comes first, so such a run needs neither the TPM nor a prompt;
 * after it, Linux goes to the TPM and other systems to signin::NewPlatform. On Linux the TPM is
 * probed before the prompt and the folder are looked at.
 */
#include "cliprofile/platform.h"

#include <fmt/format.h>

#include <cstdlib>

#include "signin/errors.h"
#include "signin/lab_authenticator.h"
#include "signin/tpm_authenticator.h"
#include "tpm/channel.h"

namespace korvel::cliprofile {
namespace platform_impl {

// An unset variable and one set to nothing both come back empty, so callers use their default in
// either case.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace platform_impl

Result<std::string> PasskeyDir() {
  if (std::string dir = platform_impl::Env(kPasskeyDirEnv); !dir.empty()) return dir;
  return signin::TPMPasskeyDir();
}

std::string ClientTcti() {
  std::string named = platform_impl::Env(tpm::kTctiEnv);
  return named.empty() ? std::string(tpm::kDeviceTcti) : named;
}

Result<std::shared_ptr<signin::Authenticator>> PlatformAuthenticator(const PINPrompt& pin) {
  if (signin::LabBuild()) {
    std::string lab = platform_impl::Env(signin::kLabAuthenticatorEnv);
    if (!lab.empty()) return signin::OpenLabAuthenticator(lab);
  }
#if defined(__linux__)
  Result<tpm::TPMOpener> opener = tpm::PlatformOpener();
  if (!opener) return Fail(Error::Wrap(signin::kErrNoPlatform, opener.error().text()));
  // Asked once here, so that a computer whose TPM doesn't answer hears
  // which one was asked before any prompt.
  if (Result<tpm::TPMChannel> probe = (*opener)(); !probe)
    return Fail(
        Error::Wrap(signin::kErrNoPlatform,
                    fmt::format("no TPM answered at {} ({})", ClientTcti(), probe.error().text())));
  // Checked after the probe, so a computer whose TPM doesn't answer is told that first.
  if (!pin)
    return Fail(Error::Wrap(signin::kErrNoPlatform,
                            "no PIN prompt is installed for the passkeys in this computer's TPM"));
  std::string dir = KORVEL_TRY(PasskeyDir());
  return signin::OpenTPMAuthenticator(std::move(*opener), std::move(dir), pin);
#else
  (void)pin;
  return signin::NewPlatform();
#endif
}

}  // namespace korvel::cliprofile
