/*
 * Builds the rows of the grant verb set and the runs behind them. A run reads its arguments, hands
 * them to the grants engine, the core service or the registry server, and turns the outcome into a
 * RunAnswer, whose answer and error can both be filled. Grant runs reach their engine through
 * withEngine, the Owner's registry statements go through the file-then-finish steps of twoStep,
 * and operatorOnly puts its check in front of instance runs. The row functions tie verb names,
 * roles, arguments and flags to those runs, and grantVerbs joins them in table order. Nothing is
 * kept here between requests.
 */
#include "adminapi/verbs_grant.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <utility>

#include "adminapi/allocator.h"
#include "adminapi/grant_service.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/fleet/ca.h"
#include "core/home/homeaudit.h"
#include "core/home/homeswitch.h"
#include "core/ports/integrations.h"
#include "core/registry/approval.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/service/errors.h"
#include "grants/engine.h"
#include "registry/rules.h"
#include "registry/state.h"
#include "store/db/grants.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::HomeSourceState);
KORVEL_JSON_LOCAL(korvel::core::OwnerApprovalReq);
KORVEL_JSON_LOCAL(korvel::core::PendingAnchor);
KORVEL_JSON_LOCAL(korvel::grants::Denied);
KORVEL_JSON_LOCAL(korvel::grants::Info);
KORVEL_JSON_LOCAL(korvel::grants::IntakeInfo);
KORVEL_JSON_LOCAL(korvel::grants::Shown);
KORVEL_JSON_LOCAL(korvel::registry::OrgState);
// The list run encodes a whole vector of Info and parsePorts decodes a whole vector of Port, so
// the vector types are named here beside the single records.
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Info>);
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Port>);

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Bool;
using adminclient::List;
using adminclient::Str;

namespace verbs_grant {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// Answers JSON null with the error, for a run that has nothing to show. Where a result may stand
// beside the failure, use infoAnswer or fill both fields, or the caller loses the result.
RunAnswer refuse(Error e) { return {.answer = nullptr, .err = Fail(std::move(e))}; }

// A run of the grants engine over the request's org (NoGrants refuses
// every grant verb alike, before the org is read).
using EngineRun = std::function<RunAnswer(const Context&, Server&, grants::Engine&, Principal,
                                          const Args&, const OrgID& org)>;
// Adapts a run that wants an engine to the shape OrgVerb takes. The engine isn't captured: it
// comes from the server handed in with each request, so the verb table can be built before there
// is a server and serve more than one.
OrgRunFn withEngine(EngineRun run) {
  // Built once, when the row is made, and kept by the closure below; a request only passes it on
  // together with its own context, principal, arguments and org.
  GrantRun typed = [run = std::move(run)](const Context& ctx, Server& s, grants::Engine& g,
                                          Principal p, const Args& a,
                                          const OrgID& org) -> RunAnswer {
    return run(ctx, s, g, std::move(p), a, org);
  };
  return [typed = std::move(typed)](const Context& ctx, Server& s, Principal p, const Args& a,
                                    const OrgID& org) -> RunAnswer {
    // The grant service decides whether the typed run is called at all, and with which engine. A
    // server without an engine refuses here, so the runs below needn't test for one.
    return s.grants().Run(typed, ctx, s, std::move(p), a, org);
  };
}

// An engine answer that may carry the grant and an error both.
RunAnswer infoAnswer(const std::optional<grants::Info>& info, Status err) {
  // Keeps both halves. A revoke that took effect here but couldn't be told to the partner answers
  // the grant with state revoked and the error too; with no info the answer is null and the error
  // stands alone.
  return {.answer = info ? toJSON(*info) : boost::json::value(nullptr), .err = std::move(err)};
}

Arg idArg() { return MakeArg("id", "string", true, "grant id"); }
Arg partnerArg() { return MakeArg("partner", "string", true, "the org (registry id or handle)"); }

// --- registration and the operator's rows ---

struct submitted {
  // The count of statements submitted, taken from FinishStatements. It is part of the answer on a
  // failure too.
  int64_t submitted = 0;
  std::string registry_state;
  // An empty registry_state is left out of the JSON, so one record serves both verbs: org register
  // answers submitted and registry_state, org zone-ds answers submitted alone.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"registry_state"};
};
// Boost.Describe sees just the members named here. A field added to the struct has to be added to
// this list too, or the reflection passes over it.
BOOST_DESCRIBE_STRUCT(submitted, (), (submitted, registry_state))

using FileFn = Result<core::OwnerApprovalReq> (*)(core::Core&, const Context&, const OrgID&,
                                                  std::string_view);

// The two steps around the Owner's approval: file it, then with approval
// submit what it fixed.
OrgRunFn twoStep(FileFn file, std::string_view waiting, bool registered) {
  // The returned run outlives this call, so waiting is copied into a string of its own; a captured
  // string_view would depend on the caller's text staying alive.
  return [file, waiting = std::string(waiting), registered](const Context& ctx, Server& s,
                                                            Principal p, const Args& a,
                                                            const OrgID& org) -> RunAnswer {
    // The approval argument alone picks the step. Without it the run files a request and returns;
    // with it the run files nothing and goes straight to signing and submitting what was approved.
    if (std::string approval = Str(a, "approval"); !approval.empty()) {
      int64_t n = 0;
      // FinishStatements reports its count in two ways: as the result on success, and through n
      // when it fails. With a failed r and n at 2, the answer says submitted 2 beside the error,
      // so the caller can see how far it got.
      Result<int64_t> r = core::FinishStatements(s.core(), ctx, org, approval, Actor(p), &n);
      submitted out{.submitted = r ? *r : n, .registry_state = registered ? "registered" : ""};
      return {.answer = toJSON(out), .err = r ? Status(Ok()) : Status(Fail(r.error()))};
    }
    // Filing takes no arguments from the request beyond the org and the actor, so what the Owner
    // is asked to approve is fixed by the file function and not by the caller.
    Result<core::OwnerApprovalReq> req = file(s.core(), ctx, org, Actor(p));
    if (!req) return refuse(req.error());
    // A filed request is answered as a value and an error at once. The value carries the approval
    // the Owner has to decide; the pending error keeps callers from taking the first step for a
    // finished one. For org register it reads "pending approval: the Owner approves the
    // registration".
    return {.answer = toJSON(*req), .err = Fail(Error::Wrap(core::kErrPendingApproval, waiting))};
  };
}

// Sets the flags shared by the two Owner statement rows. The step-up exemption is tied to the
// onlyFinish condition and carries its reason as text, so it is meant for the finishing call and
// not for the one that files a request. Keep the two fields together when changing either.
Verb finishing(Verb v) {
  v.write = true;
  v.batch = true;
  v.step_up_exempt = "finishes what the Owner's signer-verified approval fixed";
  v.ExemptIf = onlyFinish;
  return v;
}

// An operator-only run: anyone else gets the verb's own refusal first.
RunFn operatorOnly(std::string refusal, RunFn run) {
  // Both the refusal text and the run are moved into the closure, since the row that holds it
  // lives on after the row function has returned.
  return [refusal = std::move(refusal), run = std::move(run)](
             const Context& ctx, Server& s, Principal p, const Args& a) -> RunAnswer {
    // The check comes before the run, so a caller who isn't the operator causes no call into the
    // core or the registry. The text is passed as an argument to "{}" and not as the format
    // itself, so braces in it would be printed as they are.
    if (!p.Operator) return refuse(core::Refusef("{}", refusal));
    return run(ctx, s, std::move(p), a);
  };
}

// The answer has the same shape either way: a failed sync still carries "added": 0 beside its
// error, so a reader of the JSON needn't test for the key.
RunAnswer registrySync(const Context& ctx, Server& s, Principal, const Args&) {
  Result<int64_t> n = core::SyncRegistry(s.core(), ctx);
  boost::json::object o;
  o["added"] = n ? *n : 0;
  return {.answer = std::move(o), .err = n ? Status(Ok()) : Status(Fail(n.error()))};
}

// The registry server reads the arguments and makes the RunAnswer itself. The principal is ignored
// here, because the row wraps this run in operatorOnly; using it in another row needs that wrapper
// again.
RunAnswer registryReserve(const Context& ctx, Server& s, Principal, const Args& a) {
  return s.registry().Reserve(ctx, a);
}

// --- grants ---

RunAnswer offer(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
                const OrgID& org) {
  // Ports and TTL are parsed before the engine is called, so a malformed one ends the run with no
  // offer made or delivered.
  Result<std::vector<grants::Port>> ports = parsePorts(a);
  if (!ports) return refuse(ports.error());
  Result<Duration> ttl = grants::ParseTTL(Str(a, "ttl"));
  // The parser's error is rewrapped as a core refusal, which gives the caller the code refused and
  // the policy prefix. A ttl of 31d, past the 30 day limit, comes back that way.
  if (!ttl) return refuse(core::Refusef("{}", ttl.error().text()));
  // The grantor is the request's org and never an argument, so a caller can't offer in another
  // org's name. The lists the row's help calls refused (devices, nat, grantee_groups) are still
  // passed on, so that the engine can answer with the reason.
  grants::InfoAnswer r = g.Offer(ctx, {.Grantor = org,
                                       .Grantee = Str(a, "grantee"),
                                       .Resources = {.devices = List(a, "devices"),
                                                     .groups = List(a, "groups"),
                                                     .nat = List(a, "nat")},
                                       .GranteeGroups = List(a, "grantee_groups"),
                                       .Ports = std::move(*ports),
                                       .Names = List(a, "names"),
                                       .TTL = *ttl,
                                       .Visibility = Bool(a, "listed") ? "listed" : "unlisted",
                                       .Actor = Actor(p)});
  return infoAnswer(r.info, std::move(r.err));
}

// Both choices are optional and go to the engine as read: with no ca_sha the active CA is
// presented, and with no groups no device uses the grant until a later grant use.
RunAnswer accept(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
                 const OrgID& org) {
  grants::InfoAnswer r =
      g.Accept(ctx, org, Str(a, "id"), Str(a, "ca_sha"), List(a, "groups"), Actor(p));
  return infoAnswer(r.info, std::move(r.err));
}

// An empty groups list is a real value here: it means that nobody in this org uses the share.
RunAnswer use(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
              const OrgID& org) {
  grants::InfoAnswer r = g.Use(ctx, org, Str(a, "id"), Actor(p), List(a, "groups"));
  return infoAnswer(r.info, std::move(r.err));
}

// The org is the request's own, and it may be either side of the grant. Don't refuse early on
// r.err: the revoke may already stand here when telling the partner fails, and the caller has to
// see the revoked grant beside that error.
RunAnswer revoke(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
                 const OrgID& org) {
  grants::RevokeAnswer r = g.Revoke(ctx, org, Str(a, "id"), Actor(p));
  return infoAnswer(r.info, std::move(r.err));
}

RunAnswer list(const Context& ctx, Server&, grants::Engine& g, Principal, const Args&,
               const OrgID& org) {
  Result<std::vector<grants::Info>> r = g.List(ctx, org);
  if (!r) return refuse(r.error());
  // Reached only with a list in hand; on a failure the run has already answered null with the
  // error.
  return encodedAnswer(*r);
}

RunAnswer show(const Context& ctx, Server&, grants::Engine& g, Principal, const Args& a,
               const OrgID& org) {
  return answer(g.Show(ctx, org, Str(a, "id")));
}

RunAnswer intakeShow(const Context& ctx, Server&, grants::Engine& g, Principal, const Args&,
                     const OrgID& org) {
  return answer(g.Intake(ctx, org));
}

RunAnswer intakeSet(const Context& ctx, Server& s, grants::Engine& g, Principal p, const Args& a,
                    const OrgID& org) {
  // Kept in a local because it is needed twice: for the engine, and afterwards to tell whether the
  // mode moved.
  std::string mode = Str(a, "mode");
  // The pair holds the intake settings after the change and the mode that was in force before it.
  // The version goes to the engine, which refuses the change if the security settings have moved
  // since the caller read them.
  Result<std::pair<grants::IntakeInfo, std::string>> r =
      g.SetIntakeMode(ctx, org, mode, Str(a, "version"), Actor(p));
  if (!r) return refuse(r.error());
  // The org is told only after the change succeeded, and only if the mode differs from the earlier
  // one. Going from anyone to allowed sends "set grant_intake from anyone to allowed"; setting
  // anyone over anyone still succeeds but sends nothing.
  if (r->second != mode)
    s.core().Integrations->Notify(
        ctx, org, "security-setting-change",
        fmt::format("{} set {} from {} to {}", Actor(p), "grant_intake", r->second, mode));
  return {.answer = toJSON(r->first)};
}

RunAnswer intakeAllow(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
                      const OrgID& org) {
  return answer(g.AllowIntake(ctx, org, Str(a, "partner"), Actor(p)));
}

RunAnswer intakeRemove(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
                       const OrgID& org) {
  return answer(g.RemoveIntake(ctx, org, Str(a, "partner"), Actor(p)));
}

RunAnswer pendingIncoming(const Context& ctx, Server&, grants::Engine& g, Principal, const Args&,
                          const OrgID& org) {
  Result<int64_t> n = g.PendingIncoming(ctx, org);
  if (!n) return refuse(n.error());
  // The count is wrapped in an object, so one waiting offer reads {"incoming_offers":1} and not a
  // bare number.
  boost::json::object o;
  o["incoming_offers"] = *n;
  return {.answer = std::move(o)};
}

RunAnswer deny(const Context& ctx, Server&, grants::Engine& g, Principal p, const Args& a,
               const OrgID& org) {
  return answer(g.Deny(ctx, org, Str(a, "id"), Actor(p)));
}

// --- partners ---

struct partnerRow {
  // These names are the keys of the partner list answer. The stored row calls this value
  // foreign_org; callers see it as org, so a rename here changes the wire format.
  std::string org;
  std::string ca_sha;
  Time admitted_at{};
  // Held as raw JSON and carried into the answer as the row has it, so this code needs no type for
  // a verdict's contents.
  json::RawJson verdict;
};
BOOST_DESCRIBE_STRUCT(partnerRow, (), (org, ca_sha, admitted_at, verdict))

RunAnswer partnerAdmit(const Context& ctx, Server& s, Principal p, const Args& a,
                       const OrgID& org) {
  // The flag makes the caller say that this is the override. Without it the run refuses before the
  // PEM is read, and points at the ordinary way in, which is a grant.
  if (!Bool(a, "unregistered"))
    return refuse(core::Refusef(
        "a registered partner CA is admitted by a grant; this verb is only the --unregistered "
        "override"));
  return pending(core::AdmitUnregistered(s.core(), ctx, org, Str(a, "pem"), Actor(p)));
}

RunAnswer partnerList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::vector<db::PartnerCa>> rows = core::PartnerCAs(s.core(), ctx, org);
  if (!rows) return refuse(rows.error());
  std::vector<partnerRow> out;
  // The loop takes each row by non-const reference so that its strings and verdict can be moved
  // out. The rows are spent afterwards and must not be read again.
  for (db::PartnerCa& r : *rows)
    out.push_back({.org = std::move(r.foreign_org),
                   .ca_sha = std::move(r.ca_sha),
                   .admitted_at = r.admitted_at,
                   .verdict = std::move(r.verdict)});
  return {.answer = toJSON(out)};
}

// The org parameter is unnamed because the registry's record of a partner doesn't depend on who
// asks.
RunAnswer partnerShow(const Context& ctx, Server& s, Principal, const Args& a, const OrgID&) {
  // The shared pointer keeps this state alive for the whole run; the iterators below point into
  // it, and the record is turned into JSON before the pointer goes.
  Result<std::shared_ptr<const registry::State>> state = core::RegistryState(s.core(), ctx);
  if (!state) return refuse(state.error());
  std::string given = Str(a, "partner");
  std::string id = given;
  // The text is tried as a handle first. If it is one, id becomes the org it maps to; if not, id
  // stays as given and is looked up as a registry id. Text that is both a handle and some org's id
  // therefore resolves as the handle.
  if (auto h = (*state)->handles.find(given); h != (*state)->handles.end()) id = h->second;
  auto o = (*state)->orgs.find(id);
  // The error names the text the caller typed, not the id it may have been resolved to, so the
  // message matches the request.
  if (o == (*state)->orgs.end())
    return refuse(Error::Wrap(core::kErrNotFound, fmt::format("{} isn't in the registry", given)));
  return {.answer = toJSON(o->second)};
}

// Makes a row under the grant object with its run already wrapped for the engine. The write flag
// has no default, so a new row has to state whether it changes anything; batch is off unless asked
// for, as revoke, intake allow, intake remove and deny do.
Verb grantVerb(std::string verb, VerbRole role, std::string help, std::vector<Arg> more,
               EngineRun run, bool write, bool batch = false) {
  Verb v = OrgVerb("grant", std::move(verb), std::move(role), std::move(help), std::move(more),
                   withEngine(std::move(run)));
  v.write = write;
  v.batch = batch;
  return v;
}

}  // namespace verbs_grant

Result<std::vector<grants::Port>> parsePorts(const Args& a) {
  auto it = a.find("ports");
  if (it != a.end()) {
    // The argument's raw text is tried as JSON records first. An array of plain strings, an empty
    // array or a failed parse isn't an error at this point: it falls through to the list form
    // below, and whatever was half decoded stays in this block.
    Result<boost::json::value> v = json::Parse(it->second.text);
    std::vector<grants::Port> records;
    if (v && v->is_array() && json::FromValue(*v, &records) && !records.empty()) return records;
  }
  std::vector<grants::Port> out;
  for (const std::string& e : List(a, "ports")) {
    // A view into e, valid for this turn of the loop only; the pieces are copied into strings
    // before they go into out.
    std::string_view t = e;
    size_t b = t.find_first_not_of(" \t\n\r\v\f");
    // For " 53/udp", b is 1 and the last non-space sits at 6, so the length is 6 - 1 + 1 = 6 and
    // "53/udp" remains. An element of spaces alone has no such position; it becomes an empty view,
    // because substr at npos would throw.
    t = b == std::string_view::npos ? std::string_view{}
                                    : t.substr(b, t.find_last_not_of(" \t\n\r\v\f") - b + 1);
    // Only the first slash splits. "443" becomes port 443 with tcp, "53/udp" becomes 53 with udp,
    // and "53/udp/x" keeps "udp/x" as its protocol for the engine to judge. "443/" gets an empty
    // protocol, not tcp, since the default applies only when there is no slash.
    size_t slash = t.find('/');
    if (slash == std::string_view::npos)
      out.push_back({.port = std::string(t), .proto = "tcp"});
    else
      out.push_back(
          {.port = std::string(t.substr(0, slash)), .proto = std::string(t.substr(slash + 1))});
  }
  // Reached with no elements at all. One blank element is enough to pass this test, as it was kept
  // above.
  if (out.empty()) return Fail(core::Refusef("--ports: e.g. 443/tcp,3389/tcp"));
  return out;
}

namespace verbs_grant {

// The org's registry statements, each finished by the Owner's approval.
void orgRegistryRows(std::vector<Verb>& out) {
  // Optional in both rows, because leaving it out is how the first step is asked for.
  Arg approval = MakeArg("approval", "string", false, "the approved request, to sign and submit");
  out.push_back(finishing(OrgVerb(
      "org", "register", VerbRole::kOwner,
      "register the org in the Korvel registry (org, allocation, CA, controller): pending until "
      "the Owner approves; then again with --approval",
      {approval}, twoStep(core::RegisterOrg, "the Owner approves the registration", true))));
  // The last argument is false, so the finished answer carries no registry_state: publishing a DS
  // doesn't register the org.
  out.push_back(finishing(OrgVerb(
      "org", "zone-ds", VerbRole::kOwner,
      "publish the DS of the org's signed zone in the registry (a new zone statement), so the "
      "parent can delegate it: pending until the Owner approves; then again with --approval",
      {approval}, twoStep(core::ZoneDS, "the Owner approves the zone's DS", false))));
}

// The instance's home-approval audit and switches.
void homeApprovalRows(std::vector<Verb>& out) {
  out.push_back(OperatorVerb(
      "home-approval", "audit", true, "it reads every org's people and devices on the instance",
      "before the flip to home_approval_source signed: every outside person's device in every "
      "client org, today's answer from the home org's rows beside the home's real signed answer, "
      "each difference with its reason, and what each home's signed policy will bind; a clean "
      "run records this build (korvel db home-source signed requires it). Pairs the home's "
      "signer was never asked about are listed as not asked yet: not proven, and not blocking",
      {},
      operatorOnly("the home-approval audit is the instance operator's",
                   [](const Context& ctx, Server& s, Principal, const Args&) {
                     // The actor is a constant because operatorOnly has already turned everyone
                     // else away. The server's build goes along so that a clean audit is recorded
                     // for exactly this build, which the source switch compares later.
                     return answer(core::HomeAuditAs(s.core(), ctx, s.build(), "operator:local"));
                   })));
  // Depends on the audit row above: --to signed is accepted only if the last clean audit ran on
  // the build now serving. After a change of build the audit has to run again first, while --to db
  // needs no audit.
  out.push_back(OperatorVerb(
      "home-approval", "source", true, "it decides for every org on the instance",
      "the instance's home_approval_source: with no --to, what the row says, the build the "
      "home-approval audit last ran clean on, and what decides on this build; --to db sets it "
      "back at any time (the way back); --to signed only while the audit's last clean run was on "
      "this build. Audited and reported (korvel.report.control.home-source)",
      {MakeArg("to", "string", false, "db or signed (none: read only)")},
      operatorOnly("the home approval source is the instance operator's",
                   [](const Context& ctx, Server& s, Principal, const Args& a) {
                     // Without --to an empty string is passed, which means read and change
                     // nothing.
                     return answer(core::HomeSourceAs(s.core(), ctx, s.build(), Str(a, "to"),
                                                      "operator:local"));
                   })));
  out.push_back(OperatorVerb(
      "home-approval", "old-clients", true, "it decides for every org on the instance",
      "whether outside work from a client that carries no home statement is served or refused: "
      "with no --to, what the row says; --to refuse once the computers doing outside work have "
      "updated (refused on a build that doesn't enforce it yet); --to serve is the way back, "
      "always. Audited, refusals too, and reported (korvel.report.control.home-old-clients). On "
      "the operator socket only for now",
      {MakeArg("to", "string", false, "serve or refuse (none: read only)")},
      operatorOnly("the old-client switch is the instance operator's",
                   [](const Context& ctx, Server& s, Principal, const Args& a) {
                     return answer(
                         core::HomeOldClientsAs(s.core(), ctx, Str(a, "to"), "operator:local"));
                   })));
}

// The instance's own registry verbs.
void instanceRegistryRows(std::vector<Verb>& out) {
  out.push_back(OperatorVerb("instance", "registry-sync", true, "",
                             "mirror new registry entries into this instance now (the "
                             "registry-sync job runs every 5 min)",
                             {}, registrySync));
  // The default prefix in the help is asked of the registry rules while the table is built, so the
  // text follows the rule if the region is changed there.
  out.push_back(OperatorVerb(
      "instance", "registry-reserve", true, "",
      "reserve a prefix of Korvel's parent block in the registry (a reserve statement; the NAT "
      "region by default): the registry allocator's instance operator only",
      {MakeArg("prefix", "string", false,
               "the prefix to reserve (default the NAT region " +
                   registry::DefaultNATRegion().String() + ")"),
       MakeArg("purpose", "string", false, "default nat-region"),
       MakeArg("check", "bool", false,
               "validate it against the registry and print the statement; append nothing")},
      operatorOnly("a registry reserve is the instance operator's", registryReserve)));
}

// Grants offered, accepted, revoked and read, and who may offer them.
void grantRows(std::vector<Verb>& out) {
  // The argument names in these rows are the keys the runs look up with Str, List and Bool. A
  // rename here has to be made in the run as well; for ports that is parsePorts.
  out.push_back(grantVerb(
      "offer", VerbRole::kAdmin,
      "offer a partner org a tag on ports for its groups: signed and delivered to its "
      "controller; every device carrying the tag must sit in a shareable zone",
      {MakeArg("grantee", "string", true, "the partner org (registry id or handle)"),
       MakeArg("devices", "list", false,
               "refused for a new offer (share a tag); kept to print the reason"),
       MakeArg("groups", "list", false, "the served tags (never a built-in)"),
       MakeArg("nat", "list", false, "refused: kept to print the reason"),
       MakeArg("grantee_groups", "list", false,
               "refused: the partner picks its own devices after accepting (grant use)"),
       MakeArg("ports", "list", true, "e.g. 443/tcp,3389/tcp"),
       MakeArg("names", "list", false, "gated or public names the partner sees"),
       MakeArg("ttl", "string", false,
               "an optional hard end, 1 h to 30 d (336h or 14d): the grant expires then on its "
               "own; without it the grant runs until revoked (re-signed daily)"),
       MakeArg("listed", "bool", false, "a listed grant")},
      offer, true));
  out.push_back(grantVerb(
      "accept", VerbRole::kAdmin,
      "accept an offered grant, naming the CA this org presents (the grantor runs admission on "
      "it); --groups picks which of this org's devices use it, by its tags, in the same step "
      "(without it: nobody until grant use)",
      {idArg(), MakeArg("ca_sha", "string", false, "the CA to present (default: the active CA)"),
       MakeArg("groups", "list", false,
               "this org's tags whose devices use it (as grant use; omitted: nobody yet)")},
      accept, true));
  // The groups argument is required although it may be empty, so that taking the share away from
  // every device has to be said outright and can't happen by leaving it out.
  out.push_back(
      grantVerb("use", VerbRole::kAdmin,
                "pick which of this org's devices use a received share, by this org's tags (empty: "
                "nobody, the default)",
                {idArg(), MakeArg("groups", "list", true,
                                  "this org's tags whose devices use it (empty list: nobody)")},
                use, true));
  out.push_back(grantVerb("revoke", VerbRole::kAdmin,
                          "revoke a grant (either side): effective here at once; the partner is "
                          "told",
                          {idArg()}, revoke, true, true));
  out.push_back(grantVerb("list", VerbRole::kViewer,
                          "every grant on this org's network (both roles)", {}, list, false));
  out.push_back(
      grantVerb("show", VerbRole::kViewer, "one grant and its doc chain", {idArg()}, show, false));
  // The verb's name is the two words with the space between them; "intake" is not a level of its
  // own in the table.
  out.push_back(grantVerb("intake show", VerbRole::kViewer,
                          "who may offer this org a grant: the intake mode (off, allowed, "
                          "anyone) and the allowlist",
                          {}, intakeShow, false));
  // The one grant row that needs the Owner: it changes who may offer at all, while Admins keep the
  // allowlist and handle single grants.
  out.push_back(grantVerb(
      "intake set", VerbRole::kOwner,
      "set who may offer this org a grant: off, allowed (only the allowlist; every posture's) or "
      "anyone (the org's own: Custom)",
      {MakeArg("mode", "string", true, "off | allowed | anyone"),
       MakeArg("version", "string", false,
               "the posture version you read (posture show): refused if the security settings "
               "moved since")},
      intakeSet, true));
  out.push_back(grantVerb("intake allow", VerbRole::kAdmin,
                          "let an org offer this org grants (under mode allowed)", {partnerArg()},
                          intakeAllow, true, true));
  out.push_back(grantVerb("intake remove", VerbRole::kAdmin,
                          "take an org off the intake allowlist (grants already held from it are "
                          "untouched)",
                          {partnerArg()}, intakeRemove, true, true));
  out.push_back(grantVerb("pending", VerbRole::kViewer,
                          "how many offers made to this org wait for an accept (not expired)", {},
                          pendingIncoming, false));
  out.push_back(grantVerb("deny", VerbRole::kAdmin,
                          "delete an incoming offer this org doesn't want (the grantor isn't "
                          "told; an accepted grant is revoked instead)",
                          {idArg()}, deny, true, true));
}

// Partner CAs admitted without a registry record.
void partnerRows(std::vector<Verb>& out) {
  Verb admit = OrgVerb(
      "partner", "admit", VerbRole::kOwner,
      "the Owner's override for a partner CA with no registry record: admission rules still "
      "apply; pending the Owner's trust doc",
      {MakeArg("unregistered", "bool", true, "required: this is the unregistered-CA override"),
       MakeArg("pem", "string", true, "the CA certificate (PEM, or @file)")},
      partnerAdmit);
  // OrgVerb takes no write flag, so it is set on the row afterwards. Leaving it out would present
  // a change of trust as a read.
  admit.write = true;
  out.push_back(std::move(admit));
  out.push_back(OrgVerb("partner", "list", VerbRole::kAdmin,
                        "partner CAs admitted here, with their admission verdicts", {},
                        partnerList));
  out.push_back(OrgVerb("partner", "show", VerbRole::kAdmin, "one partner org: its registry record",
                        {MakeArg("partner", "string", true, "registry id or handle")},
                        partnerShow));
}

}  // namespace verbs_grant

// The order of these calls is the order of the table: 2 org, 3 home-approval, 2 instance, 12 grant
// and 3 partner rows, 22 together. Adding a row changes the count stated in the header.
std::vector<Verb> grantVerbs() {
  using namespace verbs_grant;
  std::vector<Verb> out;
  orgRegistryRows(out);
  homeApprovalRows(out);
  instanceRegistryRows(out);
  grantRows(out);
  partnerRows(out);
  return out;
}

}  // namespace korvel::adminapi
