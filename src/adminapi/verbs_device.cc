/*
 * Builds the rows of the nouns "code" and "device" and runs them against the core's fleet
 * operations. A run is wrapped by withOrg, so it starts with a resolved org id; it then checks its
 * own arguments, calls into the core and turns the Result into a RunAnswer. Operations that need
 * just the org, a device id and the actor share a single run made by devVerb, and most of their
 * rows come from the lifecycle template. A device is answered either as the stored row or in a
 * versioned shape, and deviceSchema picks between them for list and show.
 */
#include "adminapi/verbs_device.h"

#include <boost/json.hpp>
#include <optional>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/join_code_kind.h"
#include "core/core.h"
#include "core/fleet/codes.h"
#include "core/fleet/device_release.h"
#include "core/fleet/devices.h"
#include "core/fleet/installlines.h"  // the describe of MintCodeResp.install_lines
#include "core/org/tags.h"
#include "core/ports/jobs.h"
#include "core/service/errors.h"
#include "store/db/models_orgs.h"

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;

namespace verbs_device {

constexpr std::string_view kSharePrefix = "korvel:share:";
constexpr size_t kJoinCodeCut = 6;
// Counts base64url characters, not bytes: 12 characters carry the first 9 bytes of the hash. It
// matches the 12-character minimum that code revoke's help gives for a hash prefix, so a listed
// value can be pasted there.
constexpr size_t kHashShown = 12;

// The operator's --device as an id. A text not of a device id's form names
// no device, so it gets the "not found" a lookup of an unknown id gives.
Result<DeviceID> namedDevice(const Args& a) {
  std::optional<DeviceID> id = DeviceID::Parse(adminclient::Str(a, "device"));
  if (!id) return Fail(core::kErrNotFound);
  return std::move(*id);
}

// These four helpers leave required at Arg's default. An argument that must be required, or has
// another type, is written out in full, as kind and ttl are in code create.
Arg str(std::string name, std::string help) {
  return {.name = std::move(name), .type = "string", .help = std::move(help)};
}
Arg list(std::string name, std::string help) {
  return {.name = std::move(name), .type = "list", .help = std::move(help)};
}
Arg boolean(std::string name, std::string help) {
  return {.name = std::move(name), .type = "bool", .help = std::move(help)};
}
Arg integer(std::string name, std::string help) {
  return {.name = std::move(name), .type = "int", .help = std::move(help)};
}

const Arg kSchemaArg = str("schema",
                           "answer in a versioned shape: korvel.device.v1 (default: the stored "
                           "device row, its join_code cut to the hash's first 6 bytes)");

RunAnswer codeCreate(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  Result<Duration> ttl = codeTTL(adminclient::Str(a, "ttl"));
  if (!ttl) return {.err = Fail(ttl.error())};
  // The other texts and lists go to the core as typed, and an absent --ttl goes as 0. Actor and
  // ActorRole come from the caller's principal, not from the arguments, so a caller can't name
  // them.
  core::MintCodeReq req{.org = org,
                        .kind = adminclient::Str(a, "kind"),
                        .groups = adminclient::List(a, "groups"),
                        .zone = adminclient::Str(a, "zone"),
                        .posture = adminclient::Str(a, "posture"),
                        .profiles = adminclient::List(a, "profiles"),
                        .cap = static_cast<int32_t>(adminclient::Int(a, "cap")),
                        .ttl = ttl->count(),
                        .require_approval = adminclient::Bool(a, "require_approval"),
                        .bound_kind = adminclient::Str(a, "bound_kind"),
                        .bound_name = adminclient::Str(a, "bound_name"),
                        .bound_site = adminclient::Str(a, "bound_site"),
                        .ring = adminclient::Str(a, "ring"),
                        .claims_reservations = adminclient::Bool(a, "claims_reservations"),
                        .on_miss = adminclient::Str(a, "on_miss"),
                        .Actor = Actor(p),
                        .ActorRole = Standing(p)};
  return answer(core::MintCode(s.core(), ctx, req));
}

RunAnswer codeList(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::vector<core::ListedCode>> codes = core::ListCodes(s.core(), ctx, org);
  if (!codes) return {.err = Fail(codes.error())};
  std::vector<JoinCodeEntry> out;
  out.reserve(codes->size());
  // codes is local, so its strings and lists are moved out rather than copied; an element is not
  // read again after its entry is built.
  for (core::ListedCode& l : *codes) {
    store::db::JoinCode& c = l.code;
    // Braced initializers run in the order written: claims_reservations tests on_miss before
    // on_miss is moved away. With those two swapped, the test would read a moved-from string.
    out.push_back(
        {.hash = B64UrlEncode(c.hash).substr(0, kHashShown),
         .kind = Text(c.kind),
         .used = c.used,
         .cap = c.cap,
         .ring = std::move(l.ring),
         .expires_at = c.expires_at,
         .revoked = c.revoked,
         .groups = std::move(c.groups),
         .zone = std::move(c.zone),
         .posture = std::move(c.posture),
         .profiles = std::move(c.profiles),
         .require_approval = c.require_approval,
         .created_by = std::move(c.created_by),
         .creator_role = c.creator_role ? std::optional(Text(*c.creator_role)) : std::nullopt,
         .created_at = c.created_at,
         .claims_reservations = !l.on_miss.empty(),
         .on_miss = std::move(l.on_miss)});
  }
  return {.answer = toJSON(out), .err = Ok()};
}

RunAnswer codeRevoke(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  return ok(core::RevokeCode(s.core(), ctx, org, adminclient::Str(a, "code"),
                             adminclient::Str(a, "hash"), Actor(p)));
}

RunAnswer deviceList(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  // The schema is settled before the devices are read, so a refused one costs no listing. !v1
  // tests for an error; the boolean inside is read with *v1 further down.
  Result<bool> v1 = deviceSchema(a);
  if (!v1) return {.err = Fail(v1.error())};
  Result<std::vector<store::db::Device>> rows = core::ListDevices(s.core(), ctx, org);
  if (!rows) return {.err = Fail(rows.error())};
  if (*v1) {
    devicejson::List l{.schema = std::string(devicejson::kSchema)};
    l.devices.reserve(rows->size());
    for (const store::db::Device& d : *rows) l.devices.push_back(deviceV1(d));
    return encodedAnswer(l);
  }
  // The rows are rewritten in place, each moved into deviceRow and back, so join_code is cut
  // before the encoding.
  for (store::db::Device& d : *rows) d = deviceRow(std::move(d));
  return encodedAnswer(*rows);
}

RunAnswer deviceShow(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  Result<bool> v1 = deviceSchema(a);
  if (!v1) return {.err = Fail(v1.error())};
  Result<DeviceID> dev = namedDevice(a);
  if (!dev) return {.err = Fail(dev.error())};
  Result<store::db::Device> d = core::GetDevice(s.core(), ctx, org, *dev);
  if (!d) return {.err = Fail(d.error())};
  if (*v1)
    return {.answer = toJSON(devicejson::One{.schema = std::string(devicejson::kSchema),
                                             .device = deviceV1(*d)}),
            .err = Ok()};
  return {.answer = toJSON(deviceRow(std::move(*d))), .err = Ok()};
}

// One core device operation: (org, device id, actor).
using DeviceOp = Status (*)(core::Core&, const Context&, const OrgID&, const DeviceID&,
                            std::string_view);

// The run of a lifecycle verb: the device argument as given, the caller's
// actor, {"ok": true} or the operation's error.
OrgRunFn devVerb(DeviceOp op) {
  // op is a plain function pointer, so it is captured by value and the run can outlive devVerb.
  // The id is parsed first; op isn't called for a malformed one.
  return [op](const Context& ctx, Server& s, Principal p, const Args& a,
              const OrgID& org) -> RunAnswer {
    Result<DeviceID> dev = namedDevice(a);
    if (!dev) return {.err = Fail(dev.error())};
    return ok(op(s.core(), ctx, org, *dev, Actor(p)));
  };
}

RunAnswer deviceForgotten(const Context& ctx, Server& s, Principal, const Args& a,
                          const OrgID& org) {
  int64_t limit = adminclient::Int(a, "limit");
  // Out-of-range values fall back to the default and aren't clamped: 5000 gives 100, not 1000, and
  // 0 and -5 give 100 too. The bounds also make the cast to int32_t below exact.
  if (limit < 1 || limit > 1000) limit = 100;
  return answer(core::ListForgottenDevices(s.core(), ctx, org, adminclient::Str(a, "before"),
                                           static_cast<int32_t>(limit)));
}

RunAnswer deviceSet(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  auto has = [&](std::string_view n) { return adminclient::Has(a, n); };
  core::DeviceSet set{.ActorRole = Standing(p)};
  // A present key reaches the core whatever its value: an empty one clears.
  if (has("groups")) set.groups = adminclient::List(a, "groups");
  // Absent and empty differ: without --zone the field stays as DeviceSet was built, while --zone
  // "" assigns an empty string.
  if (has("zone")) set.zone = adminclient::Str(a, "zone");
  if (has("posture")) set.posture = adminclient::Str(a, "posture");
  if (has("profiles")) set.profiles = adminclient::List(a, "profiles");
  if (has("name")) set.name = adminclient::Str(a, "name");
  if (has("tls_serving")) set.tls_serving = adminclient::Bool(a, "tls_serving");
  if (has("allow_rekey")) set.allow_rekey = adminclient::Bool(a, "allow_rekey");
  if (has("site")) set.site = adminclient::Str(a, "site");
  if (has("ring")) set.ring = adminclient::Str(a, "ring");
  // The trailing underscore is there since public is a C++ keyword.
  if (has("public")) set.public_ = adminclient::Str(a, "public");
  Result<DeviceID> dev = namedDevice(a);
  if (!dev) return {.err = Fail(dev.error())};
  return ok(core::SetDevice(s.core(), ctx, org, *dev, Actor(p), set));
}

RunAnswer deviceReap(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  const core::ports::Jobs& jobs = *s.core().Jobs;
  // Without a runner its refusal comes before any check of the arguments.
  if (!jobs.Runs()) return {.err = Fail(core::ports::kErrNoJobRunner)};
  // --apply decides the mode. With --plan --apply --run x the plan x is applied; with --run x
  // alone the id is ignored and a new plan is made.
  const bool apply = adminclient::Bool(a, "apply");
  std::string run = adminclient::Str(a, "run");
  if (apply && run.empty()) return {.err = Fail(core::Refusef("--apply needs --run <plan id>"))};
  if (apply) return answer(jobs.Apply(ctx, org, run, true));
  // "plan" names this default and is not read.
  return answer(jobs.Plan(ctx, org));
}

// A row of this group: the org argument first, the run through withOrg.
Verb row(std::string noun, std::string verb, VerbRole role, std::string help, std::vector<Arg> args,
         OrgRunFn run) {
  Verb v{.noun = std::move(noun), .verb = std::move(verb), .help = std::move(help)};
  // withOrg looks for "org" in the arguments, so it is declared on each row of this group; callers
  // pass just their own arguments.
  v.args.push_back(orgArg);
  for (Arg& x : args) v.args.push_back(std::move(x));
  v.role = std::move(role);
  v.Run = withOrg(std::move(run));
  return v;
}
// Changes v in place and returns the same object, so callers can set another field or move it on.
Verb& writes(Verb& v, bool dry, bool batch) {
  v.write = true;
  v.dry_run = dry;
  v.batch = batch;
  return v;
}

// The lifecycle template: tech, write, dry run, batchable, org and device.
Verb lifecycle(std::string verb, std::string help, DeviceOp op) {
  // The template suits an operation whose one argument besides the org is the device. Different
  // roles or flags need row and writes directly, as release does.
  Verb v =
      row("device", std::move(verb), VerbRole::kTech, std::move(help), {deviceArg}, devVerb(op));
  writes(v, true, true);
  return v;
}

}  // namespace verbs_device

Result<Duration> codeTTL(std::string_view text) {
  // Zero stands for an absent or empty --ttl and nothing else, because a duration that isn't
  // positive is refused: "" gives 0, "168h" gives 168 hours, "0h" is refused.
  if (text.empty()) return Duration::zero();
  Result<Duration> d = ParseDuration(text);
  if (!d || *d <= Duration::zero())
    return Fail(core::Refusef("--ttl {} isn't a positive duration in hours or minutes (e.g. 168h)",
                              Quote(text)));
  return *d;
}

Result<bool> deviceSchema(const Args& a) {
  // Three outcomes: false for the stored row, true for the versioned shape, and an error for a
  // present value that isn't exactly kSchema, an empty one included.
  if (!adminclient::Has(a, "schema")) return false;
  if (adminclient::Str(a, "schema") == devicejson::kSchema) return true;
  return Fail(core::Refusef("--schema isn't served here: this control answers exactly {}",
                            devicejson::kSchema));
}

store::db::Device deviceRow(store::db::Device d) {
  // resize would lengthen a short value, so one with under 6 bytes is emptied: 32 bytes become 6,
  // 6 stay 6, 4 become 0. An absent join_code stays absent.
  if (d.join_code)
    d.join_code->resize(
        d.join_code->size() < verbs_device::kJoinCodeCut ? 0 : verbs_device::kJoinCodeCut);
  return d;
}

devicejson::Device deviceV1(const store::db::Device& d) {
  // An address that is absent or invalid becomes an empty string. shares starts as an empty list,
  // not as absent, so the loop below can append through it and a device without shares still
  // carries a list.
  devicejson::DeviceRow in{.id = d.id,
                           .name = d.name,
                           .hostname = d.hostname,
                           .kind = Text(d.kind),
                           .status = Text(d.status),
                           .zone = d.zone,
                           .status_at = d.status_at,
                           .groups = core::TagsOf(d.groups),
                           .profiles = d.profiles,
                           .shares = std::vector<std::string>{},
                           .site_id = d.site_id,
                           .v6_addr = d.v6_addr.valid() ? d.v6_addr.String() : "",
                           .v4_addr = d.v4_addr && d.v4_addr->valid() ? d.v4_addr->String() : "",
                           .agent = d.agent,
                           .health = d.health,
                           .last_seen = d.last_seen};
  // Shares are stored among the groups as prefixed tags. For example korvel:share:printers adds
  // "printers" to shares, a group without the prefix adds nothing, and the bare prefix would add
  // an empty string.
  for (const std::string& g : d.groups)
    if (g.starts_with(verbs_device::kSharePrefix))
      in.shares->push_back(g.substr(verbs_device::kSharePrefix.size()));
  return devicejson::FromRow(in);
}

std::vector<Verb> deviceVerbs() {
  using namespace verbs_device;
  std::vector<Verb> out;

  // The help texts state which kinds an argument suits; codeCreate doesn't enforce that and passes
  // the arguments on whatever the kind.
  Verb create = row(
      "code", "create", VerbRole::kTech,
      "mint a join code (shown once); a Tech mints device codes with tech_mintable groups only",
      {{.name = "kind", .type = "string", .required = true, .help = "device | fleet | infra"},
       list("groups", "the tags a device that joins with it gets"),
       str("zone",
           "the zone a device that joins with it lands in (the org's default_zone if absent)"),
       str("posture", "the posture label a device that joins with it gets"),
       list("profiles",
            "the port profiles a device that joins with it gets (a zone that takes them)"),
       integer("cap", "fleet device cap"),
       {.name = "ttl",
        .type = "duration",
        .help = "how long the code lives, in hours or minutes (168h, 30m; not 7d): device 24h "
                "by default, at most 168h; fleet 168h, at most 720h; infra always 1h"},
       boolean("require_approval",
               "a device that joins with it waits for device approve before it gets its "
               "certificate"),
       str("bound_kind", "infra: the edge kind"),
       str("bound_name", "infra: the node name"),
       str("bound_site", "infra, gateways only (required): the site's id or name"),
       str("ring",
           "device or fleet: the update ring the device enrols in: canary | early | main | late "
           "(default = main; none = the device follows the org's ring) (Owner or Admin; its own "
           "step-up)"),
       boolean("claims_reservations",
               "device or fleet (Owner or Admin): the device takes the reservation for its "
               "reported hostname: its address, zone and profiles"),
       str("on_miss",
           "with claims_reservations: a hostname with no reservation is refused (refuse, the "
           "default) or gets the next free address and is flagged (allocate)")},
      codeCreate);
  // Batchable but with no dry run. writes returns create itself, so BatchIf lands on the row that
  // is pushed next.
  writes(create, false, true).BatchIf = batchDeviceCodes;
  out.push_back(std::move(create));

  out.push_back(
      row("code", "list", VerbRole::kTech, "the org's codes (hashes only)", {}, codeList));

  Verb revoke =
      row("code", "revoke", VerbRole::kTech,
          "revoke a code by its value or its hash (12+ characters, as code list shows it)",
          {str("code", "the code itself, as it was shown once"),
           str("hash", "the code's hash or a unique prefix of 12+ characters")},
          codeRevoke);
  // writes hands back a reference to revoke, so the move empties the local; it must not be read
  // after this.
  out.push_back(std::move(writes(revoke, true, true)));

  out.push_back(
      row("device", "list", VerbRole::kViewer, "the org's devices", {kSchemaArg}, deviceList));
  out.push_back(
      row("device", "show", VerbRole::kViewer, "one device", {deviceArg, kSchemaArg}, deviceShow));

  out.push_back(lifecycle("approve", "approve a pending or dormant device", core::ApproveDevice));
  out.push_back(lifecycle("suspend", "suspend a device (reversible)", core::SuspendDevice));
  out.push_back(lifecycle("resume", "resume a suspended device", core::ResumeDevice));
  out.push_back(lifecycle(
      "deny",
      "deny a pending device's join request (never held a cert): the same key may join again "
      "with a new code. A deny blocks nothing and ends no session; `device revoke` is the "
      "permanent block",
      core::DenyDevice));
  // A lambda with no captures converts to the DeviceOp pointer, and this one calls RevokeDevice
  // with exactly the five arguments a DeviceOp gets. Capturing anything would break that
  // conversion.
  out.push_back(
      lifecycle("revoke", "revoke a device (permanent: certs blocklisted, addresses held)",
                [](core::Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                   std::string_view actor) { return core::RevokeDevice(c, ctx, org, id, actor); }));

  // Kept out of lifecycle because it asks for an Admin and allows neither dry run nor batch; the
  // run is still devVerb's.
  Verb release = row("device", "release", VerbRole::kAdmin,
                     "release a revoked or suspended device for reuse: its key is retired for "
                     "good, and the machine joins again with a new code and a fresh key it makes "
                     "itself",
                     {deviceArg}, devVerb(core::ReleaseDevice));
  out.push_back(std::move(writes(release, false, false)));

  out.push_back(
      lifecycle("forget", "archive a device (never with a live cert)", core::ForgetDevice));
  // The bounds of limit live in deviceForgotten, and the help here repeats them, so the two have
  // to change together.
  out.push_back(row("device", "forgotten", VerbRole::kViewer,
                    "the org's forgotten devices, newest first, and whether each can still be "
                    "restored",
                    {str("before", "a forgotten device's id: page back from that row"),
                     integer("limit", "default 100, max 1000")},
                    deviceForgotten));
  out.push_back(lifecycle("restore",
                          "bring a forgotten device back (until its address is released)",
                          core::RestoreDevice));

  // The names declared here match the has() tests in deviceSet one for one, apart from device. An
  // argument added here without such a test would never reach the core.
  Verb set = row(
      "device", "set", VerbRole::kTech,
      "groups, zone, posture, profiles, name, tls_serving, allow_rekey, site, ring, public (a "
      "Tech: groups within tech_mintable, never the ring or a relay's address)",
      {deviceArg, list("groups", "the device's tags (replaces them)"),
       str("zone", "the device's zone"), str("posture", "the device's posture label"),
       list("profiles", "the device's port profiles (replaces them; empty clears)"),
       str("name", "the device's name (a label: no step-up on its own)"),
       boolean("tls_serving",
               "the device serves HTTPS under its Korvel name (Korvel gets it a certificate)"),
       boolean("allow_rekey",
               "approve the device's next host key: its next certificate is issued for the new "
               "key"),
       str("site", "the site's id or name (stored as the id; empty clears)"),
       str("ring",
           "the device's own update ring: canary | early | main | late, or follow (clear it: the "
           "device follows the org's ring; default = main) (Owner or Admin; its own step-up)"),
       str("public", siteRelayHelp() + "; empty clears")},
      deviceSet);
  writes(set, true, true);
  set.step_up_exempt = "a rename is a label";
  // The three names are the ones a pure rename needs, in line with the help of --name; zone or
  // another setting isn't among them.
  set.ExemptIf = onlyArgs({"org", "device", "name"});
  set.BatchIf = batchDeviceSet;
  out.push_back(std::move(set));

  // One verb covers planning and applying, so it is flagged as a write even when a call just makes
  // a plan.
  Verb reap = row("device", "reap", VerbRole::kAdmin,
                  "the stale-device reaper: --plan writes a plan; --apply --run <id> applies one, "
                  "including forgets over the cap",
                  {boolean("plan",
                           "write a plan of what the reaper would do (a run id), changing "
                           "nothing"),
                   boolean("apply", "apply the plan --run names"),
                   str("run", "the plan's run id (with --apply)")},
                  deviceReap);
  out.push_back(std::move(writes(reap, false, false)));
  return out;
}

}  // namespace korvel::adminapi
