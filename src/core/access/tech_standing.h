// Whether a person's computer key may mint tech certificates in an org now,
// and on whose approval: this org's own row, or the approval of the person's
// home org. Also the home-org questions that registration, the mint, the
// approve verb and the live-mint check share. Safe from any thread: the
// functions that take a transaction run in the caller's; the others open
// their own short ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"

namespace korvel::store {
class Tx;
namespace db {
struct TechDevice;
}  // namespace db
}  // namespace korvel::store

namespace korvel::core {

struct Proof;

// The answer of a tech registration and of a tech mint (not serialised).
// Registration sets Status "active" or "pending" and Approval when it
// filed one; the mint sets "pending_approval" or "active" and the rest.
struct TechResult {
  std::string Status;
  std::string Approval;
  std::string MintID;
  std::vector<json::RawJson> Docs;
  Time NotAfter{};
};

// The refusal that the key doesn't stand here for a person whose home
// decides: its text is Reason, it matches kErrRefused, and the device API
// tells it apart with As<NotHomeApprovedError>.
struct NotHomeApprovedError {
  std::string Reason;
};
Error NotHomeApproved(std::string reason);

// Tech, Admin and Owner.
bool canTech(Role role);

// The person's roles in the transaction's org: the proof's role list when
// it has one, else its SSO claims' roles, else their role bindings here.
Result<std::vector<Role>> techRoles(const Context& ctx, store::Tx& tx, const Proof& p);

// The org's tech device row of a key and person as a row or a subject
// holds them ("" for none): none when there is none, and when a text isn't
// of its id's form (no row holds one).
Result<std::optional<store::db::TechDevice>> techRowOf(const Context& ctx, store::Tx& tx,
                                                       const OrgID& org, std::string_view kid,
                                                       std::string_view user);

// Refuses a key the org released ("this org released this computer's
// key: ...").
Status refuseRetiredKey(const Context& ctx, store::Tx& tx, const OrgID& org, const KeyID& kid);

// Inside the mint's transaction: refuses unless the key stands for tech
// connect for the person at now; answers the home org when it stands on
// that home's approval (home_approved, from homeTechAsk), none when on this
// org's own row.
Result<std::optional<OrgID>> techStanding(Core& c, const Context& ctx, store::Tx& tx,
                                          const OrgID& org, const KeyID& kid,
                                          const PersonID& user_id,
                                          const std::optional<OrgID>& home_approved, bool home_only,
                                          bool home_elsewhere, Time now);

// The home org when the ask's person is an outside person whose home
// approves the ask's key for tech connect; else none. Asked outside any
// transaction.
Result<std::optional<OrgID>> homeTechAsk(Core& c, const Context& ctx, HomeAsk ask);

// Whether the home org's own rows (an active org, no block or retirement of
// the key, the person's row approved) approve the key; its own transaction
// in the home's scope.
Result<bool> homeTechRow(Core& c, const Context& ctx, const OrgID& home, const KeyID& kid,
                         const PersonID& user_id);

// Whether this org's own approval doesn't count for a person of home (none
// for a person without one; home_sub their subject there): an outside
// person whose home answers by signed word here or is on another
// controller.
bool techHomeOnly(Core& c, const Context& ctx, const OrgID& org, const std::optional<OrgID>& home,
                  std::string_view home_sub);

// The live-mint check's two hooks, bound to the org (and the key): whether
// a person counts as home-only (also when their home can't be read), and
// whether a given home approves the key for a person now.
std::function<bool(const PersonID& user_id)> TechHomeOnly(Core& c, const Context& ctx,
                                                          const OrgID& org);
std::function<bool(const OrgID& home, const PersonID& user_id)> HomeTech(Core& c,
                                                                         const Context& ctx,
                                                                         const OrgID& org,
                                                                         const KeyID& kid);

// The advice that sends a person to register the computer at home first.
std::string techHomeFirst(Core& c, const Context& ctx, const OrgID& org,
                          const std::optional<OrgID>& home, std::string_view home_sub);

// The signed answer of an approver's home org about the approver's key,
// for an approver from another org; nothing in every other case (none for
// either id among them).
std::optional<HomeAnswer> approverHomeAnswer(Core& c, const Context& ctx, const OrgID& org,
                                             const std::optional<PersonID>& approver,
                                             const std::optional<KeyID>& kid);

}  // namespace korvel::core
