// The human words around a join and a new org's sign-up: the card that says
// in which role an invite link joins and how this computer gets approved,
// and the summaries with the one command to run next. Words only: nothing
// here changes state.
#pragma once

#include <cstdio>
#include <string>

#include "cli/passkey_words.h"
#include "cliprofile/signup.h"
#include "protocol/invite.h"

namespace korvel::cli {

// Whether the join can also file this computer's tunnel key.
bool joinTunnels(bool noTech);
void joinCard(std::FILE* err, const std::string& deviceName, bool tunnels,
              const protocol::InviteLink& link);
// Whether this client has tech registration (korvel tech register).
bool clientRegistersTech();
// techRegister: the next steps may name tech registration and the tech
// mint (a client that has them).
void joinSummary(std::FILE* err, const protocol::InviteLink& link,
                 const cliprofile::SignupResult& r, bool techRegister = clientRegistersTech());
// words: the passkey prompt the next step counts.
void newOrgSummary(std::FILE* err, const std::string& handle, const cliprofile::SignupResult& r,
                   const PasskeyWords& words = passkeyWords());
// The approval id a value names: approval.id when set, else approval_id.
std::string approvalID(const json::RawJson& value);

}  // namespace korvel::cli
