#include "cliprofile/platform.h"

#include <cstdlib>

#include "signin/errors.h"
#include "signin/lab_authenticator.h"

namespace korvel::cliprofile {
namespace platform_impl {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace platform_impl

std::string PasskeyDir() {
  using platform_impl::Env;
  if (std::string dir = Env(kPasskeyDirEnv); !dir.empty()) return dir;
  if (std::string data = Env("XDG_DATA_HOME"); !data.empty()) return data + "/korvel/passkeys";
  return Env("HOME") + "/.local/share/korvel/passkeys";
}

std::string ClientTcti() {
  std::string named = platform_impl::Env("KORVEL_TPM_TCTI");
  return named.empty() ? std::string("device:/dev/tpmrm0") : named;
}

Result<std::shared_ptr<signin::Authenticator>> PlatformAuthenticator(const PINPrompt&) {
  if (signin::LabBuild()) {
    std::string lab = platform_impl::Env(signin::kLabAuthenticatorEnv);
    if (!lab.empty()) return signin::OpenLabAuthenticator(lab);
  }
  return signin::NewPlatform();
}

}  // namespace korvel::cliprofile
