// Session add: opening one more org in a live session after a fresh passkey
// assertion over a single-use ticket. Safe from any thread; the ticket is
// burnt by one delete, so two presentations can't both pass.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "core/entry/me.h"
#include "core/org/settings.h"
#include "core/stepup/stepup.h"
#include "store/db/access.h"
#include "store/db/models_people.h"

namespace korvel::core {

struct Core;

inline constexpr std::string_view kSessionAddVerb = "session add";

// SHA-256 over the seven length-prefixed fields the passkey signs.
Digest SessionAddChallenge(std::string_view ticket, std::span<const uint8_t> nonce,
                           std::string_view session_id, const KeyID& kid, const OrgID& org,
                           Time expires_at);

// A ticket for adding `to` (id or handle) to the session of token.
Result<StepUpTicket> IssueSessionAdd(Core& c, const Context& ctx, std::string_view token,
                                     const KeyID& kid, const OrgID& org, std::string_view to,
                                     std::string_view sso_token, std::string_view args_hash);

// Spends the proof's ticket and, when it, the assertion and (for a session
// that signed in with SSO) the proof's fresh SSO token hold, opens the org
// in the session and stamps the session's write window.
Result<OrgSession> AddSessionOrg(Core& c, const Context& ctx, std::string_view token,
                                 const KeyID& kid, const OrgID& org, std::string_view to,
                                 std::string_view sso_token, std::string_view args_hash,
                                 const StepUpProof* proof);

// Why a person with these bindings in org can't act there without SSO ("" when
// they can): a direct Owner never needs it.
std::string ssoReason(const std::vector<store::db::UserRolesRow>& bindings,
                      const SettingsMap& settings, const std::optional<OrgID>& home,
                      const OrgID& org);

// The orgs the session of s could still add, and whether the SSO rules were
// checked against sso_token (the session's own fresh token; may be empty). A
// valid token of another identity is refused.
struct OthersView {
  std::vector<OtherOrg> Orgs;
  bool RulesChecked = false;
};
Result<OthersView> others(Core& c, const Context& ctx, std::string_view home,
                          std::string_view sso_token, const store::db::Session& s);

}  // namespace korvel::core
