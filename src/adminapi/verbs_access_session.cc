/*
 * Fills the rows with which a caller handles their own session: showing it, adding another org,
 * ending it and locking its write window. Each run is wrapped in sessionRun, which refuses the
 * instance operator, so the code inside can count on a session caller. The session is taken from
 * the Principal and not from an argument, so one caller can't name another's session.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "core/core.h"
#include "core/entry/me.h"
#include "core/entry/session_add.h"
#include "core/people/session_end.h"
#include "core/stepup/write_window.h"

namespace korvel::adminapi::verbs_access {

// The caller's own session: who it is, another org opened, its end and its
// write window's.
void sessionFills(Fills& f) {
  using P = const Principal&;
  // Used by me show alone; session add has an argument of the same name with a different help
  // text.
  const Arg sso = str("sso_token", false,
                      "a fresh access token for this session's SSO identity: also lists the orgs "
                      "that trust your organization's SSO and match you (the CLI and the console "
                      "send it silently when they can)");
  f["me show"] = {
      {ownOrg(), sso}, sessionRun([](const Context& ctx, Server& s, P p, const Args& a) {
        return answer(core::ShowMe(s.core(), ctx, p.Session, p.Device, Str(a, "sso_token")));
      })};
  f["session add"] = {
      {str("org", false, "the session's org (handle or id; default: the profile's)"),
       str("to", true, "the org to add: its handle or id"),
       str("sso_token", false,
           "a fresh access token for this session's SSO identity: needed for an org you reach "
           "through its trust in your organization's SSO (the CLI and the console send it "
           "silently when they can)")},
      sessionRun([](const Context& ctx, Server& s, P p, const Args& a) -> RunAnswer {
        // The key id and org are taken from the Principal before the core call; a failure ends the
        // run with that error and no org is added.
        Result<SessionKey> sk = SessionKeyOf(p);
        if (!sk) return {.err = Fail(sk.error())};
        // session add isn't marked as a write in the table, so the core gets what it needs to
        // judge the step-up itself: the session token, the hash of the arguments and the proof.
        // The proof is passed as a pointer, null when the caller sent none, and points into p,
        // which outlives the call.
        return answer(core::AddSessionOrg(s.core(), ctx, sk->Kid, sk->Org,
                                          {.Token = std::string(p.Session),
                                           .To = Str(a, "to"),
                                           .SSOToken = Str(a, "sso_token"),
                                           .ArgsHash = std::string(p.ArgsHash)},
                                          p.StepUp ? &*p.StepUp : nullptr));
      })};
  // Ends the whole session by its token. The row is exempt from step-up, since it takes access
  // away.
  f["session end"] = {{ownOrg()}, sessionRun([](const Context& ctx, Server& s, P p, const Args&) {
                        return ok(core::EndSession(s.core(), ctx, p.Session, Actor(p)));
                      })};
  // Closes the write window and leaves the session open: me show still answers afterwards.
  f["session lock"] = {{ownOrg()}, sessionRun([](const Context& ctx, Server& s, P p, const Args&) {
                         return ok(core::LockSession(s.core(), ctx, p.Session, Actor(p)));
                       })};
}

}  // namespace korvel::adminapi::verbs_access
