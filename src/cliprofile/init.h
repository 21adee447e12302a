// Making a person's sign-in profile on this computer: the profile file for
// one control instance and org, its device key (a TPM key, a software key,
// or a key the console's browser shell keeps), its passkey relying party and
// its org's single sign-on settings. Re-running it for the same seat keeps
// the key and drops the session. Runs on the command's thread.
#pragma once

#include <string>

#include "base/error.h"
#include "cliprofile/location.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

struct InitResult {
  Profile profile;
  std::string kid;  // the device key's id
};

// Creates or reuses the profile at path.
Result<InitResult> Init(const std::string& path, const InitOptions& opts);
// Takes away a profile an Init made: its key, the file and its counter
// lock. For a profile nothing else uses (a join's that didn't join).
Status RemoveProfile(const std::string& path);
// Fills the passkey relying party and the SSO settings of a new profile.
Status initSignIn(Profile& p, const InitOptions& opts);
// A visit's profile (an init with a home profile); written with visits.
Result<InitResult> initVisit(const std::string& path, const InitOptions& opts);

// "browser", "tpm" or "software".
std::string KeyKind(const Profile& p);
// Opens the profile's key without creating it and asks whether it is held
// in hardware; false whenever it can't tell.
bool keyIsHardware(const Profile& p);

// The computer's host name: the default device name shown to approvers.
Result<std::string> DeviceName();

}  // namespace korvel::cliprofile
