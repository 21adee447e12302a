#include "core/home/homenotice_apply.h"

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/tech_device_state.h"
#include "core/access/removal.h"
#include "core/access/tech_standing.h"
#include "core/access/tech_sweep.h"
#include "core/identity/outsidelocal.h"
#include "core/org/homenotice.h"
#include "core/org/orgdelete_records.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "store/db/models_access.h"
#include "store/db/models_people.h"
#include "store/db/tech.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace homenotice_apply {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct goneDetail {
  std::string home_org;
  std::string home_sub;
  bool gone = true;
};
BOOST_DESCRIBE_STRUCT(goneDetail, (), (home_org, home_sub, gone))

bool visiting(const HomeAsk& ask) { return ask.Home && !ask.HomeSub.empty(); }

// Whether this org's own approval of the tech device stands against the
// home's word: an approved row that is no local approval, for a person
// whose home doesn't alone decide their tech devices here.
Result<bool> keepsStanding(Core& c, const Context& ctx, const HomeAsk& ask) {
  // Without an org the store refuses the read below, whatever home_only is.
  bool home_only = ask.Org && techHomeOnly(c, ctx, *ask.Org, ask.Home, ask.HomeSub);
  bool keeps = false;
  KORVEL_TRY(c.DB->InOrg(ctx, ids::OrEmpty(ask.Org), [&](store::Tx& tx) -> Status {
    Result<db::TechDevice> row =
        db::GetTechDevice(ctx, tx,
                          {.org_id = std::string(ids::OrEmpty(ask.Org)),
                           .kid = std::string(ids::OrEmpty(ask.Kid)),
                           .user_id = std::string(ids::OrEmpty(ask.UserID))});
    if (!row) {
      if (Is(row.error(), store::kErrNoRows)) return Ok();
      return Fail(row.error());
    }
    keeps = row->status == TechDeviceStatus::kApproved && !row->outside_local && !home_only;
    return Ok();
  }));
  return keeps;
}

}  // namespace homenotice_apply

Status ApplyHomeNotice(Core& c, const Context& ctx, HomeStatus status, Time iat,
                       const HomeAsk& ask) {
  using namespace homenotice_apply;
  // Under "db" this instance reads the home's own rows.
  if (homeSource(c, ctx) == "db" && !visiting(ask)) return Ok();
  // The notice is an answer, not a failed question; the verdict isn't needed.
  (void)outsideLocal(c, ctx, status, iat, ask, std::nullopt);
  if (status == HomeStatus::kApproved) return Ok();
  if (ask.Kind == HomeAskKind::kAdmin)
    return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::RevokeKidOrgUserSessions(ctx, tx,
                                              {.kid = std::string(ids::OrEmpty(ask.Kid)),
                                               .org_id = std::string(ids::OrEmpty(ask.Org)),
                                               .user_id = std::string(ids::OrEmpty(ask.UserID))}));
      return Ok();
    });
  if (KORVEL_TRY(keepsStanding(c, ctx, ask))) return Ok();
  // An ask naming no key has no live tunnel here to cut. The org, the
  // home and the person are this system's: the org the store took, the
  // home the registry holds and the person's row.
  if (!ask.Kid) return Ok();
  const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", ids::OrEmpty(ask.Org)));
  const OrgID home = KORVEL_TRY(ids::Known<OrgID>("org id", ids::OrEmpty(ask.Home)));
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", ids::OrEmpty(ask.UserID)));
  return cutOutsideTech(c, ctx, org, home, *ask.Kid, user, "notice");
}

Status HomeGone(Core& c, const Context& ctx, Time iat, const HomeAsk& ask) {
  using namespace homenotice_apply;
  if (!visiting(ask)) return Ok();
  const std::string user(ids::OrEmpty(ask.UserID));
  db::User account;
  std::vector<std::string> orgs;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    account = KORVEL_TRY(db::GetUser(ctx, tx, user));
    orgs = KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user));
    return Ok();
  }));
  // The account was made after the departure the notice reports.
  if (iat < account.created_at) return Ok();
  const std::string actor = "system:home:" + std::string(ids::OrEmpty(ask.Home));
  if (!orgs.empty()) {
    // The account was read above: its id is of form.
    PersonID who = KORVEL_TRY(ids::Known<PersonID>("person id", user));
    RemoveOutcome out = RemovePerson(c, ctx, orgs, who, actor);
    if (!out.status && !Is(out.status.error(), kErrNotFound)) return out.status;
  }
  bool removed = false;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    removed = false;
    if (!KORVEL_TRY(db::ListPersonOrgs(ctx, tx, user)).empty()) return Ok();
    db::User u = KORVEL_TRY(db::GetUser(ctx, tx, user));
    if (u.removed_at) return Ok();
    KORVEL_TRY(db::MarkUserRemoved(ctx, tx, {.id = user, .removed_at = Clock(c)}));
    KORVEL_TRY(db::DeleteUserPasskeys(ctx, tx, user));
    KORVEL_TRY(db::DeleteUserIdentities(ctx, tx, user));
    KORVEL_TRY(db::RevokeUserSessions(ctx, tx, user));
    removed = true;
    return Ok();
  }));
  // RemovePerson's own lines stand for a removal from orgs here.
  if (!removed || !orgs.empty()) return Ok();
  return instanceAudit(
      c, ctx, actor, "user.remove", user,
      goneDetail{.home_org = std::string(ids::OrEmpty(ask.Home)), .home_sub = ask.HomeSub});
}

}  // namespace korvel::core
