/*
 * Ends a session, or makes another change to it, and records that in each org the session covers.
 * EndSession only supplies the revoke and its wording; changeSessionAudited commits the change
 * first and audits afterwards.
 */
#include "core/people/session_end.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/core.h"
#include "core/identity/session_id.h"
#include "core/service/audit.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Status EndSession(Core& c, const Context& ctx, std::string_view token, std::string_view actor) {
  return changeSessionAudited(
      c, ctx, token,
      [&](store::Tx& tx, const std::string& id) { return db::RevokeSession(ctx, tx, id); },
      {.actor = actor, .verb = "session.end", .done = "the session ended"});
}

Status changeSessionAudited(
    Core& c, const Context& ctx, std::string_view token,
    const std::function<Status(store::Tx&, const std::string& session_id)>& change,
    const SessionChangeAudit& audit) {
  const std::string_view actor = audit.actor, verb = audit.verb, done = audit.done;
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Read in the transaction of the change, so the orgs audited below are those the session had
    // at that moment. If the change fails, nothing is audited.
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    return change(tx, s.id);
  }));
  std::vector<Error> failed;
  // One transaction per org, so a failure in one leaves the others' entries written: with three
  // orgs and one failing, two entries stand and one error returns.
  for (const std::string& org : s.org_ids) {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      Audit(ctx, tx, actor, verb, s.user_id);
      return Ok();
    });
    if (!st)
      failed.push_back(Error::Wrapped(
          fmt::format("{}, but its audit in {} failed: {}", done, org, st.error().text()),
          st.error()));
  }
  if (failed.empty()) return Ok();
  return std::unexpected(Error::Join(std::move(failed)));
}

}  // namespace korvel::core
