/*
 * Fills the approval rows of the access table: an org's pending requests are listed, approved or
 * denied one by one, and the two requests of a tech's computer are answered together.
 * approvalFills puts each row into the map by its "noun verb" key, and the runs take the OrgID the
 * org form hands them. The core makes the change; the code here adds the caller's actor text,
 * shapes the answer and, after a denial, tells the Owners.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "core/access/owner_approval.h"
#include "core/access/pair.h"
#include "core/core.h"
#include "store/db/access.h"

namespace korvel::adminapi::verbs_access {

// The core answers with the kind of the request it denied, which goes into both the notice and the
// answer. isOwner(p) is handed down so that the core can weigh the caller's rank.
RunAnswer approvalDeny(const Context& ctx, Server& s, Principal p, const Args& a,
                       const OrgID& org) {
  std::string id = Str(a, "id"), actor = Actor(p);
  core::Answered<std::string> kind = core::DenyApproval(s.core(), ctx, org, id, actor, isOwner(p));
  // Returning here keeps a failed denial from being announced to the Owners.
  if (!kind.err) return {.err = kind.err};
  noticeUnlessDry(s, ctx, org, fmt::format("{} denied the {} approval {}", actor, kind.answer, id));
  return {.answer = boost::json::object{{"id", id}, {"kind", kind.answer}, {"state", "denied"}},
          .err = Ok()};
}

// The last step of both pair runs. The approval id and kid are echoed from the arguments, the
// group comes from the core, and state is the word the caller passes in. A failed group gives just
// its error.
RunAnswer pairAnswer(const Args& a, const core::Answered<std::string>& group,
                     std::string_view state) {
  if (!group.err) return {.err = group.err};
  return {.answer = boost::json::object{{"approval", Str(a, "approval")},
                                        {"kid", Str(a, "kid")},
                                        {"group", group.answer},
                                        {"state", state}},
          .err = Ok()};
}

// The caller's envelope goes to the core with the approval; denyPair passes none. There is no
// branch here for an ill-formed kid, and no notice is sent from this run.
RunAnswer approvePair(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  return pairAnswer(a,
                    core::ApprovePair(s.core(), ctx, org, Str(a, "approval"),
                                      ids::Named<KeyID>(Str(a, "kid")), Actor(p), p.Envelope),
                    "approved");
}

RunAnswer denyPair(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string actor = Actor(p);
  // Kept in a local because it is read twice: for the notice and for the answer.
  core::Answered<std::string> group = core::DenyPair(s.core(), ctx, org, Str(a, "approval"),
                                                     ids::Named<KeyID>(Str(a, "kid")), actor);
  // No else is needed: pairAnswer turns a failed group into the error.
  if (group.err)
    noticeUnlessDry(s, ctx, org,
                    fmt::format("{} denied tech computer {} (approval {}, admin device {})", actor,
                                group.answer, Str(a, "approval"), Str(a, "kid")));
  return pairAnswer(a, group, "denied");
}

// Pending approvals: listed, approved, denied, and a tech's computer's two
// requests taken as a pair.
void approvalFills(Fills& f) {
  f["approval list"] =
      orgForm({}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return orgRows<store::db::ListPendingApprovals>(ctx, s, org);
      });
  f["approval approve"] = orgForm(
      {str("id", true, "approval id"),
       jsonArg("assertion", true,
               "the WebAuthn assertion (JSON or @file); on a profile, leave it out and the CLI "
               "asks your passkey over the approval it shows")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // The assertion goes on as raw JSON text, unparsed. If the argument is absent the core
        // gets an empty string, and the end iterator isn't dereferenced.
        auto it = a.find("assertion");
        std::string assertion = it == a.end() ? "" : it->second.text;
        return ok(core::ApproveOwner(s.core(), ctx, org, Str(a, "id"), Actor(p), assertion));
      });
  f["approval deny"] = orgForm({str("id", true, "approval id")}, approvalDeny);
  f["approval pairs"] =
      orgForm({}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return answer(core::Pairs(s.core(), ctx, org));
      });
  // One list serves both pair rows, so their arguments stay alike; orgForm takes it by value, so
  // each row holds its own copy.
  const std::vector<Arg> pair{str("approval", true, "the tech-device request's approval id"),
                              str("kid", true, "the same person's pending admin device key id")};
  f["approval approve-pair"] = orgForm(pair, approvePair);
  f["approval deny-pair"] = orgForm(pair, denyPair);
}

}  // namespace korvel::adminapi::verbs_access
