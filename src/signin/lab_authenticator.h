// Lab builds only (KORVEL_LAB_PASSKEY): a software passkey authenticator
// whose credentials live in one JSON file, so that real client processes can
// sign up, log in and step up where no platform passkey API exists. Each
// operation reads the file, acts and replaces the file (0600). Not for
// concurrent use of one file by several processes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "signin/passkey.h"

namespace korvel::signin {

// The environment variable naming the lab authenticator's file.
inline constexpr const char* kLabAuthenticatorEnv = "KORVEL_LAB_AUTHENTICATOR";

// True when this build carries the lab authenticator.
bool LabBuild();

// The authenticator kept in the file at path (created by its first
// registration). "signin: the lab authenticator isn't in this build" in
// other builds.
Result<std::shared_ptr<Authenticator>> OpenLabAuthenticator(const std::string& path);

}  // namespace korvel::signin
