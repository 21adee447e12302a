// The checks a join by invite makes of what it presents: that the join card
// is the invite's own, that an invite locked to one work account is joined
// with that account's sign-in, and the normal form of a work sign-in name.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::auth {
struct OIDCClaims;
}
namespace korvel::protocol {
struct JoinShown;
}
namespace korvel::store::db {
struct RedeemInviteRow;
}

namespace korvel::core {

// The text without the Unicode white space around it.
std::string trimSpace(std::string_view s);

// A work sign-in name trimmed and lower-cased; empty stays empty; otherwise
// name@domain or a refusal.
Result<std::string> NormalizeUPN(std::string_view upn);

// Refuses a join card that doesn't show the redeemed invite's role, name and
// approval (a null text reads as empty).
Status checkShown(const protocol::JoinShown& shown, const store::db::RedeemInviteRow& invite);

// Refuses a join of an invite locked to the work sign-in name upn unless the
// claims (null: no SSO sign-in) are that account's, at the tenant its issuer
// names.
Status checkSSOLock(std::string_view upn, const auth::OIDCClaims* claims);

}  // namespace korvel::core
