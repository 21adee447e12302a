/*
 * Files a computer's key for tech connect in an org, or answers how an earlier filing stands. The
 * person's proof and the facts about their home org are gathered first, because asking the home
 * may open a transaction of its own. One transaction in the org then checks and writes. Inside it
 * the role, the block and the retired key are tested before an existing row is answered, then the
 * home's approval is tried, and a new row comes last.
 */
#include "core/access/tech_register.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/tech_device_state.h"
#include "core/access/techproof.h"
#include "core/core.h"
#include "core/identity/access.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/records.h"
#include "protocol/verify.h"
#include "store/db/access.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace tech_register {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// A filed request waits this long for an Admin.
inline constexpr auto kApprovalLife = std::chrono::hours(24 * 14);

// Detail of the audit line written when the home org's approval is enough and no device row is
// inserted.
struct homeDetail {
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(homeDetail, (), (home_org))

struct registerDetail {
  std::string auth;
  // The approval mode as read from the settings, empty when unset or unreadable.
  std::string mode;
  // Empty when no rule approved the key and an Admin has to decide.
  std::string auto_rule;
};
BOOST_DESCRIBE_STRUCT(registerDetail, (), (auth, mode, auto_rule))

struct autoDetail {
  std::string user;
  std::string rule;
  std::vector<std::string> amr;
  std::string notified;
};
BOOST_DESCRIBE_STRUCT(autoDetail, (), (user, rule, amr, notified))

struct subject {
  // Stored as JSON in the approval request. A request can wait for days, so a renamed field would
  // meet requests filed under the old name.
  std::string kid;
  std::string user;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(subject, (), (kid, user, name))

// tech_device_approval as a JSON string; an unreadable value reads empty.
std::string approvalMode(const SettingsMap& m) {
  // Setting values are JSON text, so oidc-auto counts only when stored with its quotes: the bare
  // word fails to parse and reads as empty, which leaves the request to an Admin.
  auto it = m.find("tech_device_approval");
  if (it == m.end()) return "";
  Result<boost::json::value> v = json::Parse(it->second);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

// The first of the proof's rules for this person's home that approves
// devices and grants a tech connect role; empty when none.
std::string autoRule(const Proof& p, std::string_view home) {
  // List order decides which id is recorded when several rules match. A rule without home_org fits
  // every home, and a rule that grants a role other than these two is passed over even if it
  // approves devices.
  for (const auth::Rule& r : p.Rules)
    if ((r.home_org.empty() || r.home_org == home) && r.auto_approve_devices &&
        (r.role == Role::kTech || r.role == Role::kAdmin))
      return r.id;
  return "";
}

}  // namespace tech_register

Result<TechResult> TechRegister(Core& c, const Context& ctx, const protocol::Verified& req,
                                const protocol::TechRegisterReq& body) {
  const std::string& org = req.Common.org;
  const std::string& kid = req.Env.kid;
  Proof proof = KORVEL_TRY(TechProof(c, ctx, NamedOrg(org), req.Common.nonce, body.auth));
  const std::string& user = proof.UserID;
  // The proof's step-up read the person's roles in the org, so the store
  // took it, and the verified request's key is of its form.
  const OrgID in = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  const KeyID k = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  const PersonID u = KORVEL_TRY(ids::Known<PersonID>("person id", user));
  const std::optional<OrgID> home_approved = KORVEL_TRY(
      homeTechAsk(c, ctx, {.Org = in, .Kid = k, .UserID = u, .Kind = HomeAskKind::kTech}));
  HomeOfAccount h = KORVEL_TRY(homeOf(c, ctx, u));
  const std::optional<OrgID> home = KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", h.Home));
  KORVEL_TRY(OldClientRefused(c, ctx, in, home));
  bool home_only = techHomeOnly(c, ctx, in, home, h.Sub);
  // A home with a subject marks a person whose home is on another controller. No local approval
  // counts for them, while home_only alone still lets a row with outside_local stand.
  bool home_elsewhere = !h.Home.empty() && !h.Sub.empty();
  bool at_home = h.Home == org;

  TechResult out;
  // Stays empty unless a rule approves the key. It is sent after the transaction, so nobody is
  // told of an approval that failed to be stored.
  std::string notice;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(acceptKey(ctx, tx, req, std::nullopt));

    std::vector<Role> roles = KORVEL_TRY(techRoles(ctx, tx, proof));
    // At home any role lets a person register a computer.
    bool may = std::ranges::any_of(roles, canTech) || (at_home && !roles.empty());
    if (!may)
      return Fail(at_home ? Refusef("the user has no role in this org")
                          : Refusef("the user has no tech role in this org"));

    // The lookup names no person, so a block holds for everyone on this computer. Only the no-rows
    // error lets the registration go on; another store error ends it instead of passing for
    // unblocked.
    Result<db::TechDeviceBlock> block = db::GetTechDeviceBlock(ctx, tx, {.org_id = in, .kid = kid});
    if (block) return Fail(Refusef("this org blocked this computer for tech connect"));
    if (!Is(block.error(), store::kErrNoRows)) return Fail(block.error());
    KORVEL_TRY(refuseRetiredKey(ctx, tx, in, k));

    // Rows are per org, key and person, so two people on one computer register separately.
    Result<db::TechDevice> row = db::GetTechDevice(ctx, tx, {.org_id = in, .kid = k, .user_id = u});
    if (row) {
      // An existing row is answered as it stands: never changed, never a
      // second request, no audit line.
      bool local = row->outside_local.has_value();
      const TechDeviceStatus st = row->status;
      // An approved row answers only if it counts for this person. With home_only true and no
      // outside_local it fails this test and falls through to the home's approval or the advice to
      // register there.
      if (st == TechDeviceStatus::kApproved && (!home_only || local) && !home_elsewhere) {
        out.Status = "active";
        return Ok();
      }
      // The home's yes covers a row that is still pending here, and the stored status stays
      // pending. Revoked is left out so that the home can't override this org's revocation.
      if (st != TechDeviceStatus::kRevoked && home_approved) {
        out.Status = "active";
        return Ok();
      }
      if (st == TechDeviceStatus::kRevoked) return Fail(Refusef("this tech device is {}", st));
      // Tested before pending, because an ordinary approval here wouldn't count for this person
      // and waiting for it would lead nowhere.
      if (home_elsewhere || (home_only && !local))
        return Fail(Refusef("{}", techHomeFirst(c, ctx, in, home, h.Sub)));
      if (st == TechDeviceStatus::kPending) {
        out.Status = "pending";
        return Ok();
      }
      // Approved rows can't reach this line: one that failed the first test was caught by the
      // home's yes or by the advice above.
      return Fail(Refusef("this tech device is {}", st));
    }
    if (!Is(row.error(), store::kErrNoRows)) return Fail(row.error());

    // No row is needed, since techStanding accepts the home's approval without one.
    if (home_approved) {
      out.Status = "active";
      Audit(ctx, tx, "user:" + user, "tech.register.home", kid,
            tech_register::homeDetail{.home_org = home_approved->Text()});
      return Ok();
    }
    if (home_only) return Fail(Refusef("{}", techHomeFirst(c, ctx, in, home, h.Sub)));

    SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
    std::string mode = tech_register::approvalMode(settings);
    std::string rule;
    // Automatic approval needs both the mode and a proof with SSO claims. With either missing, the
    // rule stays empty and the key is filed as pending.
    if (mode == "oidc-auto" && proof.OIDC) rule = tech_register::autoRule(proof, h.Home);

    db::InsertTechDeviceParams ins{.org_id = in,
                                   .kid = kid,
                                   .user_id = user,
                                   .status = TechDeviceStatus::kPending,
                                   .name = body.name};
    // A non-empty rule id switches on the whole automatic path: rule r7 stores the row as approved
    // by oidc-auto:r7, and the same test below returns before an approval request is filed.
    if (!rule.empty()) {
      ins.status = TechDeviceStatus::kApproved;
      ins.approved_by = "oidc-auto:" + rule;
      ins.auto_ = true;
    }
    KORVEL_TRY(db::InsertTechDevice(ctx, tx, ins));
    Audit(ctx, tx, "user:" + user, "tech.register", kid,
          tech_register::registerDetail{.auth = body.auth.kind, .mode = mode, .auto_rule = rule});

    if (!rule.empty()) {
      out.Status = "active";
      notice = fmt::format("tech device {} of user {} was auto-approved by rule {} (oidc-auto)",
                           kid, user, rule);
      // A second audit line in the system's name keeps the rule's decision apart from the person's
      // own filing.
      Audit(ctx, tx, "system:oidc-auto", "tech.device.auto-approve", kid,
            tech_register::autoDetail{
                .user = user, .rule = rule, .amr = proof.AMR, .notified = "admins"});
      return Ok();
    }
    std::string id = NewID("apr");
    // Filed in the same transaction as the pending row, so neither is stored without the other.
    // The expiry is 14 times 24, or 336, hours from now, rounded down to whole microseconds.
    KORVEL_TRY(db::InsertApprovalFull(ctx, tx,
                                      {.id = id,
                                       .org_id = in,
                                       .kind = "tech-device",
                                       .subject = {json::Marshal(tech_register::subject{
                                           .kid = kid, .user = user, .name = body.name})},
                                       .requested_by = "user:" + user,
                                       .expires_at = std::chrono::floor<std::chrono::microseconds>(
                                           Clock(c) + tech_register::kApprovalLife)}));
    out.Status = "pending";
    out.Approval = id;
    return Ok();
  }));
  // The store took the org above: its id is of form.
  if (std::optional<OrgID> o = OrgID::Parse(org); o && !notice.empty())
    c.Integrations->Notify(ctx, *o, "tech-auto-approve", notice);
  return out;
}

}  // namespace korvel::core
