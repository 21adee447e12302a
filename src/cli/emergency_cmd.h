// An Owner's emergency key from the client: `owner emergency-key new` makes
// the key on this computer, sends control only its public half and set id,
// and prints the three parts once; `admin-device recover` rebuilds the key
// from two pasted parts and signs this computer's approval with it. The
// parts and the rebuilt key live only in fixed buffers that are zeroed
// before the command returns. Single-threaded.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "adminclient/client.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "ceremony/emergency.h"

namespace korvel::cli {

// The words shown above the parts, four lines, the last empty.
inline constexpr std::string_view kEmergencyShow =
    "Your emergency key: print this now or copy it somewhere safe.\n"
    "Any two of these three parts plus your Owner passkey approve a new device if you lose all "
    "of yours.\n"
    "Keep the parts apart from each other and from your passkey. Korvel doesn't keep a copy.\n"
    "\n";

// The most of standard input a recovery reads.
inline constexpr size_t kEmergencyPasteMax = 65536;

// args with "org" added when org is not empty.
adminclient::Args withOrg(adminclient::Args args, const NamedOrg& org);

// What making a key gave: control's answer and, only when it was ok, the
// key (whose parts the caller wipes).
struct MadeEmergencyKey {
  adminclient::Answer answer;
  std::optional<ceremony::EmergencyKey> key;
};

// A new key dated today (UTC) registered through the step-up call; random
// null is the system's generator.
Result<MadeEmergencyKey> makeEmergencyKey(const Context& ctx, adminclient::Client& client,
                                          const NamedOrg& org, const adminclient::Prover& prover,
                                          Time now, const ceremony::RandomSource& random = nullptr);

// The approval of this computer's device key with the key rebuilt from the
// pasted text; the rebuilt key is zeroed before it returns.
Result<adminclient::Answer> recoverDevice(const Context& ctx, adminclient::Client& client,
                                          const NamedOrg& org, const adminclient::Prover& prover,
                                          std::string_view pasted);

// Noun "owner" makes a key; any other noun recovers with parts read from
// in. The exit code: 0 ok, 2 a refusal or any other answer that isn't ok, 1
// a local error (a failed call included).
int runEmergency(const Context& ctx, adminclient::Client& client, const NamedOrg& org,
                 const adminclient::Prover& prover, std::string_view noun, bool compact,
                 std::FILE* in, std::FILE* out, std::FILE* err);

// runEmergency through the profile file at path (its client, its passkey
// prover, its state saved back). sso_token, when given, answers the write
// window in place of the profile's silent token.
int runEmergencyProfile(const std::string& path, std::string_view noun, const NamedOrg& org,
                        bool compact, std::FILE* in, std::FILE* out, std::FILE* err,
                        const std::string& sso_token = "");

}  // namespace korvel::cli
