/*
 * Builds the rows of the admin API's "edge" noun and holds the runs behind them. edgeVerbs has
 * four helpers append their rows to one vector, and a row carries its role, flags, help, arguments
 * and Run function. A run that concerns one org is wrapped in withOrg, which hands it an OrgID; an
 * instance-wide run goes into its row unwrapped. A run reads its arguments with Str, Int or Bool,
 * calls core, the Edge slot or the Jobs slot, and usually turns the result into a RunAnswer
 * through passed or failed. No state is kept here between calls: what a verb changes lies behind
 * those calls.
 */
#include "adminapi/verbs_edge.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <optional>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/edge/hosted_relay.h"
#include "core/fleet/codes.h"
#include "core/fleet/devices.h"
#include "core/netpolicy/grants_live.h"
#include "core/ports/edge_plane.h"
#include "core/ports/jobs.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Bool;
using adminclient::Int;
using adminclient::Str;

namespace verbs_edge {

namespace db = store::db;

// The two bools are positional and easy to swap: write comes first, then dry. So (true, false) is
// a writing verb without a dry run, as in "code", and (true, true) one with it, as in "relay". The
// why text is for verbs held to the operator: it explains to an org's own people why they are
// refused, and stays empty when the caller leaves it out.
Verb row(std::string verb, VerbRole role, bool write, bool dry, std::string help,
         std::vector<adminclient::Arg> args, RunFn run, std::string why = "") {
  Verb v{.noun = "edge",
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .write = write,
         .dry_run = dry,
         .role = std::move(role),
         .OperatorWhy = std::move(why)};
  v.Run = std::move(run);
  return v;
}

// orgArg first, then the row's own.
std::vector<adminclient::Arg> withOrgArg(std::vector<adminclient::Arg> args) {
  // Inserting at the front keeps the row's own arguments in the order they were written, so the
  // org is listed first for the verbs built this way.
  args.insert(args.begin(), orgArg);
  return args;
}

// Both overloads leave the answer null and carry the failure in err, so a run can return early
// from either a Result's error or a plain Status.
RunAnswer failed(const Error& e) { return {.answer = nullptr, .err = Fail(e)}; }
RunAnswer failed(const Status& st) { return {.answer = nullptr, .err = st}; }

// A port's record as the verb's answer, encoded as the JSON encoder writes it.
template <class T>
RunAnswer passed(const Result<T>& r) {
  // The port's own error goes out unchanged, before any encoding. Otherwise the record is written
  // as text and read back, so that field names, left-out fields and time formats are those of
  // json::Marshal instead of a second mapping kept here. A parse failure of that text is also
  // returned as an error, not as an empty answer.
  if (!r) return failed(r.error());
  Result<boost::json::value> v = json::Parse(json::Marshal(*r));
  if (!v) return failed(v.error());
  return {.answer = std::move(*v), .err = Ok()};
}

// Lists the org's devices of whatever status, so a suspended lighthouse still shows. Starting from
// toJSON's object, it replaces two members: the health, trimmed by edgeListHealth, and the join
// code, cut to a short prefix.
RunAnswer list(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::vector<db::Device>> devs = core::ListDevices(s.core(), ctx, org);
  if (!devs) return failed(devs.error());
  boost::json::array out;
  for (const db::Device& d : *devs) {
    // Endpoints and mobiles are people's devices, not edge nodes. The test names the two kinds to
    // leave out, so a newly added kind would be listed until it is named here too.
    if (d.kind == DeviceKind::kEndpoint || d.kind == DeviceKind::kMobile) continue;
    boost::json::value v = toJSON(d);
    if (!v.is_object()) continue;
    // A reference into v, so the edits below change v itself. That is why v is moved into the
    // array as the last step: after the move o must not be used.
    boost::json::object& o = v.as_object();
    // An empty health, or one that doesn't parse, leaves the health member as toJSON made it. A
    // health that parses but isn't an object, such as [1, 2], comes back unchanged and is set as
    // that array.
    std::string health = edgeListHealth(d.health.text);
    if (!health.empty())
      if (Result<boost::json::value> h = json::Parse(health); h) o["health"] = std::move(*h);
    // Six bytes encode to exactly eight base64 characters with no padding: the bytes 00 01 02 03
    // 04 05 give "AAECAwQF", however many follow. The size test comes before the span is taken, so
    // a code of five bytes or fewer is never read past its end. Such a code, like an absent one,
    // shows as an empty string, so the member is present on each listed row.
    o["join_code"] = d.join_code && d.join_code->size() > 5
                         ? StdB64Encode(std::span(d.join_code->data(), 6))
                         : std::string();
    out.push_back(std::move(v));
  }
  return {.answer = std::move(out), .err = Ok()};
}

// Compares what the org has with what its edge needs. With two active lighthouses, one active
// endpoint and a suspended fedlighthouse, active is {"endpoint":1,"lighthouse":2} and missing is
// empty; once a grant is live, missing becomes ["fedlighthouse"], because the suspended one
// doesn't count.
RunAnswer plan(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::vector<db::Device>> devs = core::ListDevices(s.core(), ctx, org);
  if (!devs) return failed(devs.error());
  // Unlike list, this counts active devices of all kinds, endpoints and mobiles included. A kind
  // without an active device gets no entry, and the check below relies on that: contains(k) means
  // at least one. The ordered map also gives the answer's members a stable, alphabetical order.
  std::map<std::string, int64_t> active;
  for (const db::Device& d : *devs)
    if (d.status == DeviceStatus::kActive) ++active[Text(d.kind)];
  Result<int64_t> grants = core::LiveGrants(s.core(), ctx, org);
  if (!grants) return failed(grants.error());
  // A lighthouse is needed even by an org with no devices at all, whereas the federation one
  // depends on the live grant count. Relays are never reported as missing.
  std::vector<std::string> needed{"lighthouse"};
  if (*grants > 0) needed.push_back("fedlighthouse");
  boost::json::array missing;
  for (const std::string& k : needed)
    if (!active.contains(k)) missing.emplace_back(k);
  boost::json::object counts;
  for (const auto& [kind, n] : active) counts[kind] = n;
  return {.answer = boost::json::object{{"active", std::move(counts)}, {"missing", missing}},
          .err = Ok()};
}

// Records the wish and places nothing itself, which is why the answer carries a note about the
// reconciler's next run. The hosted_relay member echoes the argument and is returned only after
// the setting was stored without error.
RunAnswer relay(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  bool hosted = Bool(a, "hosted");
  if (Status st = core::SetHostedRelay(s.core(), ctx, org, hosted, Actor(p)); !st)
    return failed(st);
  return {.answer = boost::json::object{{"hosted_relay", hosted},
                                        {"note",
                                         "the placement reconciler places or removes the relays "
                                         "at its next run"}},
          .err = Ok()};
}

// Opens, moves or closes a diag window through the Edge slot. The range of minutes isn't checked
// here: 61 or a negative number is passed on, and it is for the slot to accept or refuse it.
RunAnswer diag(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  core::Core& c = s.core();
  std::string device = Str(a, "device");
  int64_t minutes = Int(a, "minutes");
  // A device text not of its form is no hosted instance's.
  std::optional<DeviceID> dev = DeviceID::Parse(device);
  // The form of the device id is settled first, so a malformed id with minutes out of range, such
  // as "dev_1" with 61, gets the not-placed refusal and SetEdgeDiag isn't called. That refusal
  // takes the raw text, as there is no DeviceID to name.
  Result<Time> until = dev ? c.Edge->SetEdgeDiag(ctx, org, *dev, minutes, Actor(p))
                           : Fail(c.Edge->EdgeDiagNotPlaced(org, device, minutes));
  if (!until) return failed(until.error());
  boost::json::object out{
      {"device", device},
      {"open", minutes >= 1},
      {"note",
       "the instance opens or closes it at its next check-in (at most 5 min); it closes it "
       "itself at until or 60 min after it opened, whichever is first"}};
  // The slot returns a time for a close as well, but it would mean nothing to the caller, so until
  // appears just with an opened window. For 0 minutes the answer has open false and no until; for
  // 60 it has open true and the time.
  if (minutes > 0) out["until"] = FormatRFC3339(*until);
  return {.answer = std::move(out), .err = Ok()};
}

// Shared by replace and restart, so both describe the instance and the caller in the same way.
// org_role is true for an org's own user and false for the operator; it lets the job side apply
// different rules to the two, for example on which kinds may be named, and nothing here enforces
// those rules.
core::PlacementAsk placementAsk(const Args& a, const OrgID& org, const Principal& p) {
  return {.org = org,
          .device = NamedDevice(Str(a, "device")),
          .kind = Str(a, "kind"),
          .ack_only_live = Bool(a, "ack_only_live"),
          .ref = Str(a, "ref"),
          .actor = Actor(p),
          .org_role = !p.Operator};
}

}  // namespace verbs_edge

// Defined outside verbs_edge because the header declares it in korvel::adminapi; a definition
// inside the inner namespace would be a different function.
std::string edgeListHealth(std::string_view health) {
  if (health.empty()) return std::string(health);
  // Input that can't be trimmed is returned byte for byte, while an object is written out again,
  // so its spacing is normalised: {"tunnel_up": true, "uptime": 5} becomes {"uptime":5}.
  Result<boost::json::value> v = json::Parse(health);
  if (!v || !v->is_object()) return std::string(health);
  boost::json::object& o = v->as_object();
  // Erasing a member that isn't there does nothing, so neither has to be present. Just the top
  // level is touched, and an object left with no members becomes "{}", not an empty string.
  // Boost's erase may move the last member into the gap, so the order of the others isn't
  // promised.
  o.erase("tunnel_up");
  o.erase("lighthouse_ok");
  return boost::json::serialize(o);
}

namespace verbs_edge {

// The convergence check, instance-wide and for one org.
void convergenceRows(std::vector<Verb>& out) {
  // Not marked as a write and given no org argument: it starts the named job once for the whole
  // instance and answers with the outcome of the start, not with verdicts. The converge row below
  // is the one that returns them.
  out.push_back(row("convergence", VerbRole::kOperator, false, false,
                    "run the convergence check now (alerts on any edge node not converged)", {},
                    [](const Context& ctx, Server& s, Principal, const Args&) -> RunAnswer {
                      return ok(s.core().Jobs->RunOnce(ctx, "convergence"));
                    }));
  out.push_back(row("converge", VerbRole::kAdmin, true, false,
                    "check this org's edge nodes now: each node's verdict per doc (no alerts)",
                    {orgArg},
                    withOrg([](const Context& ctx, Server& s, Principal, const Args&,
                               const OrgID& org) -> RunAnswer {
                      const core::ports::Jobs& jobs = *s.core().Jobs;
                      // Without a runner its refusal comes before the org's check.
                      if (!jobs.Runs()) return {.err = Fail(core::ports::kErrNoJobRunner)};
                      return passed(jobs.ConvergeOrgNow(ctx, org));
                    })));
}

// A node's infra code and its whole Ignition.
void nodeMakingRows(std::vector<Verb>& out) {
  out.push_back(
      row("code", VerbRole::kAdmin, true, false,
          "an infra code for a node's (re)create: single-use, 1 h, bound to kind and name",
          withOrgArg(
              {MakeArg("kind", "string", true,
                       "lighthouse | fedlighthouse | relay | gateway | splash | edgehost (the edge "
                       "operator org only)"),
               MakeArg("name", "string", true, "the node's name"),
               MakeArg("site", "string", false,
                       "a gateway's site (id or name; required for a gateway, E4)")}),
          withOrg([](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            // Two different kinds meet here. The code's own kind is fixed to "infra", and the
            // caller's kind argument becomes the bound kind, so a code asked for with kind relay
            // and name relay-1 is stored as infra, bound to relay and relay-1. The rule that a
            // gateway must name its site is core's; a missing site is passed on empty.
            return answer(core::MintCode(s.core(), ctx,
                                         {.org = org,
                                          .kind = "infra",
                                          .bound_kind = Str(a, "kind"),
                                          .bound_name = Str(a, "name"),
                                          .bound_site = Str(a, "site"),
                                          .Actor = Actor(p),
                                          .ActorRole = {.role = Role::kAdmin}}));
          })));
  // The defaults and refusals the help describes, such as the first free update window or the
  // check of a recorded MAC, aren't applied here. An option left out reaches EdgeIgnition as an
  // empty string, and the plane decides what that means.
  out.push_back(row(
      "ignition", VerbRole::kAdmin, true, false,
      "a gateway's or site relay's whole Ignition, made at VM create: the 1 h infra code (shown "
      "once), its params, image and update window (E4)",
      withOrgArg(
          {MakeArg("kind", "string", true, "gateway | relay"),
           MakeArg("name", "string", true, "the node's name (its hostname)"),
           MakeArg("site", "string", false, "a gateway's site (id or name)"),
           MakeArg("image", "string", true,
                   "the bootstrap image, pinned by digest (repo@sha256:...)"),
           MakeArg("control_url", "string", true, "control, as the node reaches it (https)"),
           MakeArg("window", "string", false,
                   "its update window, e.g. \"Tue 03:00\" (UTC); default: the first free of its "
                   "peers'"),
           MakeArg(
               "nat64_image", "string", false,
               "a gateway's NAT64 translator image, pinned by digest (korvel-nat64@sha256:...): "
               "installs the translator (nat64-v1)"),
           MakeArg("public", "string", false, siteRelayHelp()),
           MakeArg(
               "mac", "string", false,
               "the node VM's MAC on a recreate: adopted when control has none, refused when it "
               "differs from the recorded one"),
           MakeArg("host", "string", false,
                   "the hypervisor host the node runs on (its computer name; a domain after the "
                   "first label is dropped): its update window avoids that host's other nodes; a "
                   "recreate without it keeps the recorded one"),
           MakeArg("move_host", "bool", false,
                   "a recreate on another host than the recorded one: record the move (refused "
                   "without it)")}),
      withOrg([](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // The role passed is always "admin": the dispatcher has let only
        // Owners, Admins and the operator through.
        core::EdgeIgnitionReq req{.org = org,
                                  .kind = Str(a, "kind"),
                                  .name = Str(a, "name"),
                                  .site = Str(a, "site"),
                                  .image = Str(a, "image"),
                                  .control_url = Str(a, "control_url"),
                                  .window = Str(a, "window"),
                                  .nat64_image = Str(a, "nat64_image"),
                                  .public_addr = Str(a, "public"),
                                  .mac = Str(a, "mac"),
                                  .host = Str(a, "host"),
                                  .move_host = Bool(a, "move_host"),
                                  .actor = Actor(p),
                                  .actor_role = "admin"};
        return passed(s.core().Edge->EdgeIgnition(ctx, req));
      })));
}

// The org's edge nodes and plan, its hosted relays, diag windows and
// placements.
void edgeReadRows(std::vector<Verb>& out) {
  out.push_back(row("list", VerbRole::kViewer, false, false, "the org's edge nodes", {orgArg},
                    withOrg(list)));
  // The space is part of the verb's name: "site-node show" is one verb under the noun edge, as
  // "rollout status" is below, and callers must pass it whole.
  out.push_back(row(
      "site-node show", VerbRole::kViewer, false, false,
      "the korvel-site-node listing this control verified for its own version: version, counter, "
      "signer role, the gateway and NAT64 images, the helper's and host files' pins; the org's "
      "site_node_image and whether it is the listed one; or why nothing is verified",
      {orgArg},
      withOrg([](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return passed(s.core().Edge->ShowSiteNode(ctx, org));
      })));
  out.push_back(row("plan", VerbRole::kViewer, false, false,
                    "what the org's edge needs: main lighthouses, federation lighthouses once it "
                    "has a live grant, relays (none by default)",
                    {orgArg}, withOrg(plan)));
  // Offered as a dry run, unlike diag, which is a write without one. An Admin is refused and shown
  // the last text, which points to the site relay they can make themselves.
  out.push_back(row("relay", VerbRole::kOperator, true, true,
                    "place (or remove) an org's hosted relays: one instance on each relay host",
                    withOrgArg({MakeArg("hosted", "bool", true,
                                        "true to place hosted relays, false to remove them")}),
                    withOrg(relay),
                    "hosted relays are a paid option the instance's operator turns on; a site "
                    "relay is free: make one with korvel edge ignition --kind relay"));
  out.push_back(
      row("diag", VerbRole::kOperator, true, false,
          "open (minutes 1-60) or close (0) a diag window on one hosted edge instance: "
          "it prints `diag <placement>` lines to its host's serial log every 30 s until "
          "then, 600 lines at most",
          withOrgArg({deviceArg, MakeArg("minutes", "int", true,
                                         "1 to 60 opens (or moves) the window; 0 closes it")}),
          withOrg(diag), "a hosted edge instance is operated by the edge host's operator"));
  out.push_back(
      row("placements", VerbRole::kViewer, false, false,
          "the org's hosted edge instances: host, kind, port, image, instance (run by "
          "the edge host's operator)",
          {orgArg},
          withOrg([](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
            return passed(s.core().Edge->ListPlacements(ctx, org));
          })));
}

// The edge hosts and their instances: rollouts, the reconciler, a
// re-placement and a restart.
void hostedRows(std::vector<Verb>& out) {
  out.push_back(row("hosts", VerbRole::kOperator, false, false,
                    "the instance's edge hosts: role, declared addresses, port range, cap, "
                    "placements, last report",
                    {}, [](const Context& ctx, Server& s, Principal, const Args&) {
                      return passed(s.core().Edge->ListHosts(ctx));
                    }));
  // One verb with two behaviours, chosen by whether a digest is given. The row is marked as a
  // write for both, since the flag belongs to the verb and not to the call, so the plain listing
  // also needs the operator.
  out.push_back(
      row("rollout", VerbRole::kOperator, true, true,
          "move every placement to a release-verified instance image digest, a batch at a time, "
          "gated on each org's lighthouse_ok",
          {MakeArg("digest", "string", false,
                   "sha256:<64 hex>, the digest the release lists; absent: list the rollouts"),
           MakeArg("version", "string", false,
                   "the release whose signed manifest lists the digest (default: control-edge's "
                   "version)"),
           MakeArg("batch", "int", false, "placements moving at once (default 5)")},
          [](const Context& ctx, Server& s, Principal p, const Args& a) -> RunAnswer {
            std::string digest = Str(a, "digest");
            // Listing goes to the Edge slot and starting to the Jobs slot, so the rollouts can be
            // read on an instance that has no job runner. Version and batch are handed on as
            // given; the defaults the help names aren't filled in here.
            if (digest.empty()) return passed(s.core().Edge->ListRollouts(ctx));
            return passed(s.core().Jobs->StartEdgeRollout(ctx, Str(a, "version"), digest,
                                                          Int(a, "batch"), Actor(p)));
          }));
  out.push_back(
      row("rollout status", VerbRole::kOperator, false, false,
          "one rollout (default: the newest): its progress, elapsed time and a rough ETA, every "
          "placement in flight (org, kind, host, age, what its host reports), the ones the floor "
          "holds back and why, and the one an abort failed on",
          {MakeArg("id", "int", false, "the rollout's id (default: the newest)")},
          [](const Context& ctx, Server& s, Principal, const Args& a) {
            // The ages are of the wall clock at the call, not the service clock.
            return passed(s.core().Edge->GetRolloutStatus(ctx, Int(a, "id"), Now()));
          }));
  out.push_back(row("reconcile", VerbRole::kOperator, true, false,
                    "run the placement reconciler now (it also runs every minute)", {},
                    [](const Context& ctx, Server& s, Principal, const Args&) -> RunAnswer {
                      return passed(s.core().Jobs->ReconcilePlacement(ctx));
                    }));
  // Replace gives the instance a new identity and is the operator's, while restart keeps the
  // identity and is open to an org's Admins. Both send the same kind of request, so the liveness
  // and one-at-a-time conditions in the help are left to the job side.
  out.push_back(row(
      "replace", VerbRole::kOperator, true, false,
      "re-place one hosted instance (a new identity at the same address and port), one at a "
      "time: refused unless it and every other instance of its kind are live and no rollout runs",
      withOrgArg(
          {MakeArg("device", "string", true, "the instance's device id"),
           MakeArg("kind", "string", true,
                   "lighthouse | fedlighthouse | relay (the instance's kind, named)"),
           MakeArg("ack_only_live", "bool", false,
                   "go ahead although it is the org's only live instance of its kind (audited)"),
           MakeArg("ref", "string", false,
                   "the request this answers (the op channel's id), audited")}),
      withOrg([](const Context& ctx, Server& s, Principal p, const Args& a,
                 const OrgID& org) -> RunAnswer {
        return passed(s.core().Jobs->ReplacePlacement(ctx, placementAsk(a, org, p)));
      }),
      "hosted edge instances are operated by the edge host's operator"));
  out.push_back(row(
      "restart", VerbRole::kAdmin, true, false,
      "restart one of the org's hosted lighthouses in place (the same identity, address and "
      "port), one at a time: refused unless the other one serves; Owner or Admin, at most 1 per "
      "10 min and 6 per 24 h per org",
      withOrgArg(
          {MakeArg("device", "string", true, "the instance's device id (korvel edge placements)"),
           MakeArg("kind", "string", true,
                   "lighthouse (the operator may also name fedlighthouse or relay)"),
           MakeArg("ack_only_live", "bool", false,
                   "the operator only: go ahead although it is the org's only serving instance of "
                   "its kind (audited)"),
           MakeArg("ref", "string", false,
                   "the request this answers (the op channel's id), audited")}),
      withOrg([](const Context& ctx, Server& s, Principal p, const Args& a,
                 const OrgID& org) -> RunAnswer {
        return passed(s.core().Jobs->RestartPlacement(ctx, placementAsk(a, org, p)));
      })));
}

}  // namespace verbs_edge

std::vector<Verb> edgeVerbs() {
  using namespace verbs_edge;
  // The order of appending is the order of the rows, which the header promises to callers, so a
  // new row belongs in the group and place that match its number.
  std::vector<Verb> out;
  // Row 42 and 43.
  convergenceRows(out);
  // Rows 73 to 86.
  nodeMakingRows(out);
  // Two rows from nodeMakingRows, six from here and six from hostedRows make the fourteen numbered
  // 73 to 86. Adding or moving one shifts the numbers after it.
  edgeReadRows(out);
  hostedRows(out);
  return out;
}

}  // namespace korvel::adminapi
