/*
 * Gathers an org's tech device lists in one org transaction, then names the home orgs of the
 * people in two of those lists. The lists are complete before a name is looked up, so a failed
 * lookup is answered beside them. Naming takes two steps: one read maps people to home org ids,
 * then each distinct id is resolved once.
 */
#include "core/access/tech_list.h"

#include "base/ids.h"
#include "core/core.h"
#include "core/identity/homeof.h"
#include "store/db/tech.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Result<Answered<TechList>> ListTech(Core& c, const Context& ctx, const OrgID& org) {
  Answered<TechList> out{.err = Ok()};
  TechList& l = out.answer;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    l.devices = KORVEL_TRY(db::ListTechDevices(ctx, tx, org));
    l.mints = KORVEL_TRY(db::ListTechMints(ctx, tx, org));
    l.outside = KORVEL_TRY(db::ListOutsideTechDevices(ctx, tx, org));
    l.blocked = KORVEL_TRY(db::ListTechDeviceBlocks(ctx, tx, org));
    return Ok();
  }));
  // People who appear only among the mints or the blocks aren't looked up. A person with several
  // devices is listed repeatedly, which the map keyed by user id absorbs.
  std::vector<std::string> users;
  for (const db::TechDevice& d : l.devices) users.push_back(d.user_id);
  for (const db::OutsideTechDevice& d : l.outside) users.push_back(d.user_id);
  Result<std::map<std::string, std::string>> homes = techHomeOrgs(c, ctx, org, users);
  if (homes)
    l.home_orgs = std::move(*homes);
  else
    out.err = Fail(homes.error());
  return out;
}

Result<std::map<std::string, std::string>> techHomeOrgs(Core& c, const Context& ctx,
                                                        const OrgID& org,
                                                        const std::vector<std::string>& users) {
  std::map<std::string, std::string> out;
  if (users.empty()) return out;
  std::map<std::string, std::string> home_of;  // user -> home org id
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    for (const db::ListPeopleRow& r : KORVEL_TRY(db::ListPeople(ctx, tx, users)))
      if (r.home_org && !r.home_org->empty() && *r.home_org != org.Text())
        home_of[r.id] = *r.home_org;
    return Ok();
  }));
  std::map<std::string, std::string> names;  // home org id -> name, each asked once
  for (const auto& [user, home] : home_of) {
    auto it = names.find(home);
    if (it == names.end()) {
      // A stored home id, of its form.
      const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", home));
      OrgNamePair n = KORVEL_TRY(OrgNames(c, ctx, id));
      // An empty name is kept too, so a nameless home shared by several people is still asked once
      // and skipped for each of them.
      it = names.emplace(home, n.Handle.empty() ? n.Name : n.Handle).first;
    }
    if (!it->second.empty()) out[user] = it->second;
  }
  return out;
}

}  // namespace korvel::core
