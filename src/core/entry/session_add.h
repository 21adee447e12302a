// Session add: opening one more org in a live session after a fresh passkey
// assertion over a single-use ticket. Safe from any thread; the ticket is
// burnt by one delete, so two presentations can't both pass.
#pragma once

#include <optional>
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

// What adding an org to a session names: the session, the org to add and
// the request's arguments.
struct SessionAddReq {
  std::string Token;     // the session's token
  std::string To;        // the org to add: its id or handle
  std::string SSOToken;  // a fresh access token of the session's SSO identity; may be empty
  std::string ArgsHash;  // the hash of the request's arguments
};

// A ticket for adding req.To to the session of req.Token, signed in with
// kid at org.
Result<StepUpTicket> IssueSessionAdd(Core& c, const Context& ctx, const KeyID& kid,
                                     const OrgID& org, const SessionAddReq& req);

// Spends the proof's ticket and, when it, the assertion and (for a session
// that signed in with SSO) the proof's fresh SSO token hold, opens the org
// in the session and stamps the session's write window.
Result<OrgSession> AddSessionOrg(Core& c, const Context& ctx, const KeyID& kid, const OrgID& org,
                                 const SessionAddReq& req, const StepUpProof* proof);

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
Result<OthersView> others(Core& c, const Context& ctx, const std::optional<OrgID>& home,
                          std::string_view sso_token, const store::db::Session& s);

}  // namespace korvel::core
