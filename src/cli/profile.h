// The profile helpers every command shares (which profile, its step-up
// prover, its SSO token source, "@file" arguments, the step-up summary) and
// the profile commands: profile init, login, signup, join and nonce.
#pragma once

#include <cstdio>
#include <string>

#include "adminclient/client.h"
#include "base/ids.h"
#include "cli/flagset.h"
#include "cliprofile/profile.h"
#include "protocol/records.h"

namespace korvel::cli {

// path when not empty; else the sign-in discovery picks one for org (a note
// on err when it chose among several); "" when there is none.
std::string profileOr(const std::string& path, const NamedOrg& org, std::FILE* err);

// The step-up prover of a profile that names its device key, else none. p
// must outlive the prover.
adminclient::Prover platformProver(const cliprofile::Profile& p, const std::string& path,
                                   std::FILE* err);
// Where the commands take their step-up prover from: platformProver, unless
// a test puts a prover of its own in.
using ProverSource =
    std::function<adminclient::Prover(const cliprofile::Profile&, const std::string&, std::FILE*)>;
ProverSource& proverSource();
// The write window's SSO token source: token when given, else the
// profile's silent access token.
std::function<std::string(const Context&)> windowSSO(const cliprofile::Profile& p,
                                                     const std::string& path, std::string token);
// The summary of what one passkey prompt approves.
void printStepUp(std::FILE* err, std::string_view word, const adminclient::StepUpTicket& t);
// "@name" reads the file name; any other text is itself.
Result<std::string> readArg(const std::string& value);

// The terms step of a new org's sign-up: the statement and texts on err,
// then one acceptance per text only when the person gave --accept-terms.
Result<std::vector<protocol::Acceptance>> signupClickwrap(const Context& ctx,
                                                          adminclient::Client& client,
                                                          const std::string& displayName,
                                                          const std::string& handle, bool accept,
                                                          std::FILE* err);

// "Join? [y/N] " on err and one word from standard input: y or yes, in any case.
bool askJoin(std::FILE* err);

int runProfileCmd(const Words& words, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli
