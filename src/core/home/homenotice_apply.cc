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

// The ids of a notice's ask, taken once: the federation side names all
// four (this org, the notice's home and key, HomePerson's person).
Result<HomeAskIDs> noticeIDs(const HomeAsk& ask) {
  std::optional<HomeAskIDs> at = IDsOf(ask);
  if (!at) return Fail("a home notice's ask names its org, home, key and person");
  return std::move(*at);
}

// Whether this org's own approval of the tech device stands against the
// home's word: an approved row that is no local approval, for a person
// whose home doesn't alone decide their tech devices here.
Result<bool> keepsStanding(Core& c, const Context& ctx, const HomeAsk& ask, const HomeAskIDs& at) {
  bool home_only = techHomeOnly(c, ctx, at.Org, at.Home, ask.HomeSub);
  bool keeps = false;
  KORVEL_TRY(c.DB->InOrg(ctx, at.Org, [&](store::Tx& tx) -> Status {
    Result<db::TechDevice> row =
        db::GetTechDevice(ctx, tx, {.org_id = at.Org, .kid = at.Kid, .user_id = at.UserID});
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
  const HomeAskIDs at = KORVEL_TRY(noticeIDs(ask));
  // The notice is an answer, not a failed question; the verdict isn't needed.
  (void)outsideLocal(c, ctx, status, iat, ask, std::nullopt);
  if (status == HomeStatus::kApproved) return Ok();
  if (ask.Kind == HomeAskKind::kAdmin)
    return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::RevokeKidOrgUserSessions(
          ctx, tx, {.kid = at.Kid, .org_id = at.Org, .user_id = at.UserID}));
      return Ok();
    });
  if (KORVEL_TRY(keepsStanding(c, ctx, ask, at))) return Ok();
  return cutOutsideTech(c, ctx, at.Org, at.Home, at.Kid, at.UserID, "notice");
}

Status HomeGone(Core& c, const Context& ctx, Time iat, const HomeAsk& ask) {
  using namespace homenotice_apply;
  if (!visiting(ask)) return Ok();
  const HomeAskIDs at = KORVEL_TRY(noticeIDs(ask));
  const std::string& user = at.UserID.Text();
  db::User account;
  std::vector<OrgID> orgs;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    account = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(user)));
    // The person's bindings name orgs the store holds: ids of the form.
    for (const std::string& org : KORVEL_TRY(db::ListPersonOrgs(ctx, tx, NamedPerson(user))))
      orgs.push_back(KORVEL_TRY(ids::Known<OrgID>("org id", org)));
    return Ok();
  }));
  // The account was made after the departure the notice reports.
  if (iat < account.created_at) return Ok();
  const std::string actor = "system:home:" + at.Home.Text();
  if (!orgs.empty()) {
    RemoveOutcome out = RemovePerson(c, ctx, orgs, at.UserID, actor);
    if (!out.status && !Is(out.status.error(), kErrNotFound)) return out.status;
  }
  bool removed = false;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    removed = false;
    if (!KORVEL_TRY(db::ListPersonOrgs(ctx, tx, NamedPerson(user))).empty()) return Ok();
    db::User u = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(user)));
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
  return instanceAudit(c, ctx, actor, "user.remove", user,
                       goneDetail{.home_org = at.Home.Text(), .home_sub = ask.HomeSub});
}

}  // namespace korvel::core
