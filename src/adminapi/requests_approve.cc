// The run of request approve (declared in verbs_request.h).
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "adminapi/requests_items.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_request.h"
#include "base/encoding.h"
#include "base/request_state.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/requests.h"
#include "core/stepup/requests_decide.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Str;

namespace requests_approve {

// The number shown to people starts at 1, so callers pass i + 1. err stays wrapped inside, which
// keeps the cause reachable from the returned error.
Error itemFailure(size_t n, std::string_view name, const Error& err) {
  return Error::Wrapped(fmt::format("item {} ({}): {}", n, name, err.text()), err);
}

// What a run answered, as one JSON value (null for nothing).
Result<boost::json::value> valueOf(RunAnswer& ran) {
  // Encoded text wins over the value when it isn't empty, and parsing it can fail even though the
  // verb has already run. The value is moved out, so ran is spent afterwards.
  if (!ran.encoded.text.empty()) return json::Parse(ran.encoded.text);
  return std::move(ran.answer);
}

}  // namespace requests_approve

// The state, hash, verdict, role and device checks come first, before the request is decided or an
// item run. Then a single "alone" item is decided first and run after, while a list of "tx" items
// runs inside one Shared call and is decided last.
Result<boost::json::value> approveRequest(Server& s, const Context& ctx, const OrgID& org,
                                          const Args& a, const Principal& p) {
  using requests_approve::itemFailure;
  core::Core& c = s.core();
  const std::string id = Str(a, "id");
  const OrgID& o = org;

  core::RequestView view = KORVEL_TRY(core::ShowRequest(c, ctx, o, id, ""));
  if (view.state != RequestState::kPending)
    return Fail(
        core::Refusef("request {} is {}: only a pending request is approved", id, view.state));
  // A request without target devices skips this check; otherwise the digest ties the approval to
  // the device set the approver read.
  if (!view.targets.empty() && Str(a, "targets") != view.targets_digest)
    return Fail(core::Refusef(
        "request {}'s target devices changed since you looked (or --targets is missing): read it "
        "again (request show) and approve with its targets_digest",
        id));

  std::vector<core::RequestItem> list = view.items;
  RequestState state = RequestState::kApproved;
  if (auto it = a.find("edit"); it != a.end()) {
    list = KORVEL_TRY(decodeItems("--edit: ", it->second.text));
    if (list.empty() || list.size() > core::kRequestItemsMax)
      return Fail(core::Refusef("an edited request holds 1 to {} items (it has {})",
                                core::kRequestItemsMax, list.size()));
    state = RequestState::kEditedApproved;
  }
  // The hash is taken over the list about to be carried out, the edited one if given, so the
  // approver confirms exactly what will run.
  const std::string hash = HexEncode(KORVEL_TRY(core::RequestItemsHash(list)));
  if (hash != Str(a, "hash"))
    return Fail(core::Refusef(
        "--hash isn't the hash of the item list you're approving ({}): read the request again",
        hash));
  // An edit that hashes the same as the filed items changes nothing, so it counts as a plain
  // approval: the state drops back to kApproved and Final stays empty below.
  if (state == RequestState::kEditedApproved && hash == view.items_hash) {
    state = RequestState::kApproved;
    list = view.items;
  }

  std::vector<itemCheck> checks;
  checks.reserve(list.size());
  bool alone = false;
  for (const core::RequestItem& item : list) {
    // Trial is false: verdict, arguments and targets are worked out afresh at approval, but
    // without a dry run, since the real run follows.
    checks.push_back(KORVEL_TRY(checkItem(s, ctx, org, false, p, item)));
    if (checks.back().verdict == "alone") alone = true;
  }
  if (alone && checks.size() > 1)
    return Fail(core::Refusef(
        "an item like this one is approved on its own: approve a list holding it alone"));

  for (size_t i = 0; i < checks.size(); ++i) {
    const std::string name = core::Name(list[i]);
    if (Result<Principal> ap = itemApprover(p, checks[i]); !ap)
      return Fail(itemFailure(i + 1, name, ap.error()));
    // This holds for unedited lists too. With view.targets {d1, d2}, an item naming d3 refuses the
    // whole approval before anything is decided.
    for (const std::string& t : checks[i].targets)
      if (std::ranges::find(view.targets, t) == view.targets.end())
        return Fail(core::Refusef(
            "item {} ({}) names device {}, which the request doesn't: an edit keeps to the "
            "request's devices (file a new request for others)",
            i + 1, name, t));
  }

  const std::string actor = Actor(p);
  const core::RequestDecision decision{
      .State = state,
      .Actor = actor,
      .ActorRole = requestStandingRole(p),
      .Final = state == RequestState::kEditedApproved ? std::optional(list) : std::nullopt,
      .SelfApproved = actor == view.requested_by,
      .DeclineReason = ""};
  boost::json::array results(checks.size());

  if (alone) {
    // Deciding first takes the request out of pending before the verb runs, so a later failure, up
    // to and including the verb's own, has to go through putBack.
    KORVEL_TRY(core::DecideRequest(c, ctx, o, id, decision));
    s.requestRun().BeforeRun(ctx, org, id);
    // After the decision committed, a failure puts the request back.
    auto putBack = [&](const Error& err) -> Error {
      Status back = core::UnclaimRequest(c, ctx, o, id, err.text(), decision);
      if (back) return err;
      return Error::Wrapped(fmt::format("{} (and putting the request back to pending failed: {})",
                                        err.text(), back.error().text()),
                            err);
    };
    if (Status st = core::CheckRequestTargets(c, ctx, o, id, view.targets_digest, view.targets);
        !st)
      return Fail(putBack(st.error()));
    RunAnswer ran = runItem(s, core::WithRequest(ctx, id), p, checks[0]);
    if (!ran.err) return Fail(putBack(itemFailure(1, core::Name(list[0]), ran.err.error())));
    // The verb has taken effect by now, so an answer that can't be parsed becomes null instead of
    // putting the request back.
    Result<boost::json::value> v = requests_approve::valueOf(ran);
    results[0] = v ? std::move(*v) : boost::json::value(nullptr);
  } else {
    // Items and decision share the tx context: the first failing item returns its error before
    // later items run or DecideRequest is reached. An answer that can't be parsed fails the
    // approval here, unlike in the branch above.
    KORVEL_TRY(c.DB->Shared(ctx, org, [&](const Context& tx) -> Status {
      s.requestRun().BeforeRun(tx, org, id);
      KORVEL_TRY(core::CheckRequestTargets(c, tx, o, id, view.targets_digest, view.targets));
      const Context applying = core::WithRequest(tx, id);
      for (size_t i = 0; i < checks.size(); ++i) {
        RunAnswer ran = runItem(s, applying, p, checks[i]);
        if (!ran.err) return Fail(itemFailure(i + 1, core::Name(list[i]), ran.err.error()));
        results[i] = KORVEL_TRY(requests_approve::valueOf(ran));
      }
      return core::DecideRequest(c, applying, o, id, decision);
    }));
  }

  return boost::json::value(boost::json::object{{"id", id},
                                                {"state", Text(state)},
                                                {"self_approved", decision.SelfApproved},
                                                {"results", std::move(results)}});
}

}  // namespace korvel::adminapi
