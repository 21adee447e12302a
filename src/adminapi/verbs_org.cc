/*
 * Builds the org and posture verb rows and holds the handlers behind them. orgVerbs gathers the
 * rows from four builders; a row pairs its argument list with a handler, and withOrg wraps the
 * handlers that work on one existing org. Handlers check the caller and the shape of the
 * arguments, then leave the change itself to core and translate its result into a RunAnswer.
 * Whether a run is dry travels in the Context, so a handler has to pass on the same Context it ran
 * the change with. Security changes are followed by a notice to the org's integrations.
 */
#include "adminapi/verbs_org.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "adminapi/adminapi.h"
#include "adminapi/browser.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "core/access/admindevice_auto.h"
#include "core/bundle/export.h"
#include "core/core.h"
#include "core/fleet/overview.h"
#include "core/org/create.h"
#include "core/org/orgabandon.h"
#include "core/org/orgdelete.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgrecreate.h"
#include "core/org/orgretire.h"
#include "core/org/orgring.h"
#include "core/org/settings.h"
#include "core/org/suspend.h"
#include "core/orgops/org_delete.h"
#include "core/orgops/org_set.h"
#include "core/people/ssooff.h"
#include "core/ports/integrations.h"
#include "core/stepup/posture.h"
#include "settings/postures.h"
#include "settings/registry.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Bool;
using adminclient::Has;
using adminclient::Str;

namespace verbs_org {

// Fixes the type to string, so the json arguments (value in org set, bundle in org import) are
// written out as Arg literals instead.
Arg str(std::string name, std::string help, bool required = false) {
  return {.name = std::move(name), .type = "string", .required = required, .help = std::move(help)};
}
// A flag can't be marked required through this helper: required keeps its default.
Arg flag(std::string name, std::string help) {
  return {.name = std::move(name), .type = "bool", .help = std::move(help)};
}

// A verb of the org noun (unless noun says otherwise) with its flags.
Verb row(std::string verb, VerbRole role, bool write, bool dry, std::string help,
         std::vector<Arg> args, RunFn run, std::string noun = "org") {
  // Only the common fields are filled here. A row that needs batch, BatchIf, step_up_exempt or
  // ExemptIf is kept in a local by its builder and completed before it is pushed.
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .write = write,
         .dry_run = dry,
         .role = std::move(role)};
  v.Run = std::move(run);
  return v;
}

// For core calls that return an answer and an error side by side. Both are forwarded, so an answer
// still reaches the caller when err is set; a Result goes through answer() instead.
template <class T>
RunAnswer answered(const core::Answered<T>& a) {
  return {.answer = toJSON(a.answer), .err = a.err};
}

// Sends a notice after a committed change, never on a dry run.
void notice(Server& s, const Context& ctx, const OrgID& org, std::string_view kind,
            const std::string& text) {
  // The dry-run mark is read from ctx, so callers must hand in the Context the change ran under.
  if (store::IsDryRun(ctx)) return;
  s.core().Integrations->Notify(ctx, org, kind, text);
}

// The first-Owner invite of a new org.
RunAnswer withInvite(Server& s, const Context& ctx, const core::OrgInfo& org, const Args& a,
                     const Principal& p) {
  // The owner's name and identifier are passed as given, empty when omitted; this function fills
  // in no default.
  Result<std::string> text = orgCreateWithInvite(ctx, s.core(), org, Str(a, "owner_name"),
                                                 Str(a, "owner_handle"), Actor(p));
  if (!text) return {.answer = nullptr, .err = Fail(text.error())};
  // The invite comes back as JSON text. It is parsed so that the answer holds a structured value
  // and not a quoted string, and text that doesn't parse is an error here, unlike in settingsMap.
  Result<boost::json::value> v = json::Parse(*text);
  if (!v) return {.answer = nullptr, .err = Fail(v.error())};
  return {.answer = std::move(*v), .err = Ok()};
}

RunAnswer create(const Context& ctx, Server& s, Principal p, const Args& a) {
  // The row is registered with role kOwner, so being the operator is tested here, before an
  // argument is read.
  if (!p.Operator)
    return {
        .err = Fail(core::Refusef(
            "creating an org is the instance operator's: it returns the first Owner's invite"))};
  bool ownerless = Bool(a, "no_owner_invite");
  // The two arguments contradict each other: a migrated org has to get an Owner invite, and
  // no_owner_invite suppresses it. Refusing here comes before CreateOrg, so nothing has been made
  // yet.
  if (!Str(a, "migrated_from").empty() && ownerless)
    return {.err = Fail(core::Refusef(
                "a migrated org is the client's: it gets its first-Owner invite (decisions 214, "
                "456), so no_owner_invite goes with no migrated_from"))};
  // The Result and the optional inside it mean different things. A failed Result ends the run,
  // while an empty optional goes into the request as it is and leaves the choice of range to core.
  Result<std::optional<IPPrefix>> v6 = prefixArg(a, "v6_prefix");
  if (!v6) return {.err = Fail(v6.error())};
  Result<std::optional<IPPrefix>> v4 = prefixArg(a, "v4_prefix");
  if (!v4) return {.err = Fail(v4.error())};
  core::CreateOrgReq req{.handle = Str(a, "handle"),
                         .display_name = Str(a, "display_name"),
                         .v6_prefix = *v6,
                         .v4_prefix = *v4,
                         .migrated_from = Str(a, "migrated_from"),
                         .discoverable = Bool(a, "discoverable")};
  req.Actor = Actor(p);
  // OwnerLess and Pending are exact opposites here: with no_owner_invite they are true and false,
  // without it false and true. An org is therefore pending exactly when an invite follows.
  req.OwnerLess = ownerless;
  req.Pending = !ownerless;
  Result<core::OrgInfo> org = core::CreateOrg(s.core(), ctx, req);
  // This return covers both a failed create and a finished ownerless one. Past it org holds a
  // value, which makes the dereference below valid.
  if (!org || ownerless) return answer(org);
  return withInvite(s, ctx, *org, a, p);
}

// Turns core's map of setting texts into one JSON object, keyed by setting name.
RunAnswer settingsMap(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<core::SettingsMap> shown = core::ShownSettings(s.core(), ctx, org);
  if (!shown) return {.err = Fail(shown.error())};
  boost::json::object out;
  for (const auto& [key, text] : *shown) {
    Result<boost::json::value> v = json::Parse(text);
    // Text that parses as JSON keeps its type, and the rest is shown as a plain string so that one
    // odd value doesn't fail the whole list. The text true becomes a boolean, while 10h isn't JSON
    // and stays the string 10h.
    out[key] = v ? std::move(*v) : boost::json::value(text);
  }
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer list(const Context& ctx, Server& s, Principal p, const Args&) {
  // The operator branch comes first because an operator needs no org of its own to list them.
  if (p.Operator) return answer(core::ListOrgs(s.core(), ctx));
  // A caller of no org is the store's refusal of no org id.
  if (!p.Org) return {.err = Fail(store::kErrNoOrg)};
  // Going through orgFor applies the same field hiding as org show, so a low-ranked session can't
  // read v4_approval by listing instead.
  Result<core::OrgInfo> mine = orgFor(s, ctx, *p.Org, p);
  if (!mine) return {.err = Fail(mine.error())};
  // A session gets an array of one element, so its answer is a list as well.
  return {.answer = boost::json::array{toJSON(*mine)}, .err = Ok()};
}

// Runs in stages: exactly one of value and reset, then the reset path, then the checks on who may
// set the key, then the keys with their own setters, and last the general change. Each special
// case returns, so a key reaches the general change only if nothing above claimed it.
RunAnswer set(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  core::Core& c = s.core();
  bool reset = Bool(a, "reset");
  // Equality refuses both wrong shapes at once: reset with a value is true == true, and neither of
  // them is false == false. The check also guarantees that value is present once the reset branch
  // has returned.
  if (reset == Has(a, "value")) return {.err = Fail(core::Refusef("send --value or --reset"))};
  std::string key = Str(a, "key");
  std::string version = Str(a, "version");
  std::string actor = Actor(p);
  if (reset) {
    // Ownership is passed down and not tested here, because the need for an Owner depends on
    // whether the posture's value is looser than the present one.
    Result<core::SettingReset> r =
        core::ResetOrgSetting(c, ctx, org, key, actor, version, isOwner(p));
    if (!r) return {.err = Fail(r.error())};
    // A reset that changed nothing sends no notice and still succeeds.
    if (r->changed)
      notice(s, ctx, org, "security-setting-change",
             fmt::format("{} reset {} from {} to the posture's {}", actor, key, r->old_text,
                         r->new_text));
    return ok(Ok());
  }
  // This stops a non-Owner early for keys that are an Owner's in both directions. Keys whose rule
  // depends on the direction of the change get isOwner(p) passed along further down.
  if (core::OwnerOnlySetting(key) && !isOwner(p))
    return {.err = Fail(core::Refusef("only an Owner sets {}", key))};
  // The iterator needs no end check: without reset, the test at the top has already required
  // value.
  const std::string& value = a.find("value")->second.text;
  // An operator may pass only a value that the registry shows as off. The comparison uses the
  // output of Show and not the raw argument, which is JSON text and would carry quotes around a
  // string.
  if (key == "outside_local_approval" && p.Operator &&
      settings::Lookup(key).first.Show(value, true) != "off")
    return {.err = Fail(core::Refusef(
                "only an Owner turns outside_local_approval on (with their passkey step-up); the "
                "instance operator may only turn it off"))};
  // These keys have setters of their own and return here, so the general change and its notice
  // below don't run for them.
  if (key == "browser_access" || key == "dezu")
    return ok(setBrowserSetting(s, ctx, org, key, version, p, value));
  if (key == "admin_device_approval")
    return ok(setAdminDeviceApproval(s, ctx, org, value, p, version));
  // The write-window setter gets the whole argument map, not just the value, since these keys are
  // also sent with from, the value the caller read earlier.
  if (key == "write_window" || key == "write_window_browser")
    return ok(setWriteWindow(s, ctx, org, key, a, p));
  // The version goes along so that core can refuse a change based on security settings that have
  // moved since the caller read them.
  Result<core::SettingChange> r = core::SetOrgSettingChange(
      c, ctx, org, {.key = key, .value = value, .version = version}, actor, isOwner(p));
  if (!r) return {.err = Fail(r.error())};
  auto [entry, known] = settings::Lookup(key);
  // Three conditions must hold for a notice: the text really changed, the registry knows the key,
  // and its group is security. Setting a value again to what it already is stays silent.
  if (r->old_text != r->new_text && known && entry.Group == "security")
    notice(s, ctx, org, "security-setting-change",
           fmt::format("{} set {} from {} to {}", actor, key, r->old_text, r->new_text));
  return ok(Ok());
}

RunAnswer postureSet(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  std::string actor = Actor(p);
  Result<core::PostureMove> m =
      core::SetPosture(s.core(), ctx, org, Str(a, "preset"), Str(a, "version"), actor, isOwner(p));
  // The notice needs a successful move with at least one change; a failed m falls through to
  // answer(m), which reports the error.
  if (m && !m->changes.empty()) {
    std::vector<std::string> parts;
    // Builds one notice for the whole move instead of one per setting. With session_length going
    // from 16h to 8h and home_approval_ttl from 60m to 10m, the list reads "session_length 16h to
    // 8h; home_approval_ttl 60m to 10m".
    for (const settings::Change& ch : m->changes)
      parts.push_back(fmt::format("{} {} to {}", ch.Key, ch.From, ch.To));
    notice(s, ctx, org, "security-posture-change",
           fmt::format("{} moved the org from {} to {}: {}", actor, m->from, m->to,
                       fmt::join(parts, "; ")));
  }
  return answer(m);
}

RunAnswer suspend(const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
  return ok(core::SuspendOrg(s.core(), ctx, org, Actor(p)));
}

// One verb covers three steps of a deletion: cancel, finish with an approval, and start. The
// caller's class is settled first because all three depend on it.
RunAnswer remove(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  core::Core& c = s.core();
  std::string cls = Str(a, "class");
  if (p.Operator) {
    // An operator who names no class counts as operator; legal has to be asked for by name.
    if (cls.empty()) cls = "operator";
    if (cls != "operator" && cls != "legal")
      return {.err = Fail(core::Refusef("--class is operator or legal"))};
  } else {
    // Has is used and not Str, so a non-operator who sends either argument is refused even when
    // its text is empty. The class of such a caller is then fixed as owner and can't be chosen.
    if (Has(a, "class") || Has(a, "operator_request"))
      return {
          .err = Fail(core::Refusef("--class and --operator-request are the instance operator's"))};
    cls = "owner";
  }
  std::string actor = Actor(p);
  // Cancel must be tested before approval. A cancellation may carry an approval of its own, and in
  // the other order that call would be taken as finishing the deletion.
  if (Bool(a, "cancel"))
    return answered(core::CancelOrgDeletion(c, ctx, org,
                                            {.caller_class = cls,
                                             .actor = actor,
                                             .approval_id = Str(a, "approval"),
                                             .operator_request = Str(a, "operator_request")}));
  // An approval without cancel is the second step of a deletion already started, which only the
  // owner class has. An operator sending one is refused.
  if (Has(a, "approval")) {
    if (cls != "owner")
      return {.err = Fail(core::Refusef("--approval finishes an Owner's deletion"))};
    return answer(core::FinishOrgRetire(c, ctx, org, Str(a, "approval"), actor));
  }
  // Confirm, reason and ticket are forwarded unchecked, empty when omitted; which of them a class
  // must supply is left to core.
  return answered(core::StartOrgDeletion(c, ctx,
                                         {.Org = org,
                                          .Confirm = Str(a, "confirm"),
                                          .Class = cls,
                                          .Reason = Str(a, "reason"),
                                          .Ticket = Str(a, "ticket"),
                                          .Actor = actor,
                                          .OperatorRequest = Str(a, "operator_request")}));
}

// The argument check runs the verb exactly as a dry run.
Context checked(const Context& ctx, const Args& a) {
  // Returns a Context and doesn't alter the one passed in, so the check takes effect only where
  // the returned one is used. Without check the caller's ctx comes back as it was, including a
  // dry-run mark it may already hold.
  return Bool(a, "check") ? store::WithDryRun(ctx) : ctx;
}

RunAnswer abandon(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // Going through answered keeps core's answer next to an error, so a run that is refused can
  // still show what core reported.
  return answered(core::AbandonOrg(s.core(), checked(ctx, a),
                                   {.Org = org,
                                    .Confirm = Str(a, "confirm"),
                                    .Reason = Str(a, "reason"),
                                    .Ticket = Str(a, "ticket"),
                                    .Actor = Actor(p),
                                    .OperatorRequest = Str(a, "operator_request"),
                                    .Hold = Bool(a, "hold")}));
}

RunAnswer recreate(const Context& ctx, Server& s, Principal p, const Args& a) {
  // The rest of this function must use run and not ctx; a step given ctx would make real changes
  // during a check.
  Context run = checked(ctx, a);
  // Only the IPv4 range is read, as a recreated org gets a new /48 and so has no v6_prefix
  // argument.
  Result<std::optional<IPPrefix>> v4 = prefixArg(a, "v4_prefix");
  if (!v4) return {.err = Fail(v4.error())};
  Result<core::Recreated> r = core::RecreateOrg(s.core(), run,
                                                {.Tombstone = Str(a, "tombstone"),
                                                 .Confirm = Str(a, "confirm"),
                                                 .V4Prefix = *v4,
                                                 .DisplayName = Str(a, "display_name"),
                                                 .MigratedFrom = Str(a, "migrated_from"),
                                                 .Reason = Str(a, "reason"),
                                                 .Ticket = Str(a, "ticket"),
                                                 .OperatorRequest = Str(a, "operator_request"),
                                                 .Actor = Actor(p)});
  if (!r) return {.err = Fail(r.error())};
  // The result is a variant. A RecreateCheck means the guards were only checked and there is no
  // new org, so it is answered without an invite.
  if (const auto* check = std::get_if<core::RecreateCheck>(&*r))
    return {.answer = toJSON(*check), .err = Ok()};
  // std::get throws when the variant holds another type, so a further kind of result would need
  // its own branch above this line.
  return withInvite(s, run, std::get<core::OrgInfo>(*r), a, p);
}

// Decodes the bundle here so that a malformed one is refused with a "bundle:" prefix before core
// is called.
RunAnswer import(const Context& ctx, Server& s, Principal p, const Args& a) {
  core::OrgBundle b;
  auto it = a.find("bundle");
  // With no bundle argument the text is JSON null, which avoids dereferencing the end iterator and
  // leaves the outcome to Unmarshal.
  std::string text = it == a.end() ? "null" : it->second.text;
  if (Status st = json::Unmarshal(text, &b); !st)
    return {.err = Fail(core::Refusef("bundle: {}", st.error().text()))};
  return ok(core::ImportOrg(s.core(), ctx, b, Actor(p)));
}

}  // namespace verbs_org

Result<core::OrgInfo> orgFor(Server& s, const Context& ctx, const OrgID& org, const Principal& p) {
  // KORVEL_TRY returns the error from this function at once. Otherwise info is a local value.
  core::OrgInfo info = KORVEL_TRY(core::ShowOrg(s.core(), ctx, org));
  // Resetting the field changes only this local copy, not the stored org. A new view of an org for
  // a session should come through here, as list and show do, or the field would have to be hidden
  // again.
  if (!p.Operator && !HoldsRole(p.Roles, Role::kAdmin)) info.v4_approval.reset();
  return info;
}

namespace verbs_org {

// The org argument, then more.
std::vector<Arg> orgArgs(std::vector<Arg> more) {
  // The org argument goes first, and the handlers wrapped in withOrg have their lists built here.
  // more is taken by value, which is why its elements can be moved out.
  std::vector<Arg> args{orgArg};
  for (Arg& m : more) args.push_back(std::move(m));
  return args;
}

// An org made, read and listed.
void orgReadRows(std::vector<Verb>& out) {
  // The two bools are write and dry run, in that order: create changes state and offers no dry
  // run. It takes plain arguments without orgArgs, since there is no org to name yet.
  out.push_back(row(
      "create", VerbRole::kOwner, true, false,
      "create an org: its anchor and first CA (escrowed before use) and its epoch-0 trust doc",
      {str("handle", "lower-case handle", true),
       str("display_name", "the org's display name (default: the handle)"),
       str("v6_prefix", "the registry /48 (random in fd14:4fb8::/30 if absent)"),
       str("v4_prefix", "kept IPv4 range"),
       str("owner_name", "the first Owner's name (default Owner)"),
       str("owner_handle", "the first Owner's identifier (default <handle>-owner)"),
       flag("no_owner_invite",
            "make no first-Owner invite (an org the operator runs, e.g. through the break-glass "
            "channel)"),
       str("migrated_from",
           "an org moved from an earlier system in one cutover, recorded as the setting "
           "migrated_from; needs v4_prefix"),
       flag("discoverable", "born discoverable: for test orgs; any other org's Owner opts in")},
      create));
  // Passes the principal on to orgFor, because what is shown depends on the caller's rank.
  out.push_back(row("show", VerbRole::kViewer, false, false, "show an org", orgArgs({}),
                    withOrg([](const Context& ctx, Server& s, Principal p, const Args&,
                               const OrgID& id) { return answer(orgFor(s, ctx, id, p)); })));
  out.push_back(row(
      "ring", VerbRole::kAdmin, true, true,
      "move the whole org to an update ring (canary | early | main | late; default = main): "
      "clears every device's own ring, so every device follows the org",
      orgArgs({str("ring", "canary | early | main | late (default is accepted as main)", true)}),
      withOrg([](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& id) {
        return answer(core::SetOrgRing(s.core(), ctx, id, Str(a, "ring"), Actor(p)));
      })));
  out.push_back(row(
      "overview", VerbRole::kViewer, false, false,
      "the Overview page's counts: devices, convergence (read, never run), and what the caller's "
      "role can act on",
      orgArgs({}),
      withOrg([](const Context& ctx, Server& s, Principal p, const Args&,
                 const OrgID& id) -> RunAnswer {
        // Both the roles and the operator flag are passed, as the counts of what can be acted on
        // depend on the caller.
        return answer(core::OrgOverview(s.core(), ctx, id, p.Roles, p.Operator));
      })));
  out.push_back(row("settings", VerbRole::kViewer, false, false,
                    "the org's settings (key: JSON value; admin_device_approval as it is read, its "
                    "default oidc-auto when unset; a tech lifetime stored above 10h as \"10h "
                    "(stored <value>; capped by the platform floor)\")",
                    orgArgs({}), withOrg(settingsMap)));
  // list isn't wrapped in withOrg: an operator's call concerns no single org, and a session's org
  // is taken from its principal.
  out.push_back(row("list", VerbRole::kViewer, false, false,
                    "list orgs: the instance operator sees every org, a session only its own",
                    {str("org",
                         "the session's org (handle or id; default: the profile's): a session "
                         "lists only its own")},
                    list));
}

// The org's settings and its security posture.
void orgSettingRows(std::vector<Verb>& out) {
  // Held in a local because batch and BatchIf are filled in below. Neither value nor reset is
  // marked required, since a call sends just one of them and the handler enforces that.
  Verb orgSet = row(
      "set", VerbRole::kAdmin, true, true,
      "set an org setting (dormant_after, checkin_interval_s, reaper, partner_ttl, "
      "join_require_tpm, warp, ...; require_sso and discoverable: an Owner; browser_access "
      "full|admin|view|off, view recommended: any Admin lowers it, an Owner raises it; "
      "admin_device_approval oidc-auto|oidc-auto-computers|manual: any Admin lowers it, an Owner "
      "raises it; tech_selfserve_lifetime and tech_lifetime_max: at most 10h, a longer mint is "
      "refused; write_window 0|15m|1h|3h|8h|12h and write_window_browser 0|15m|same, with --from "
      "the value you read: any Admin tightens, an Owner loosens; session_length 16h|12h|8h|4h: "
      "any Admin shortens, an Owner lengthens; window_device_resume ride|ask, with --version: any "
      "Admin sets ask, an Owner ride; home_approval_ttl 2m|5m|10m|15m|30m|60m: any Admin "
      "shortens, an Owner lengthens; outside_local_approval off|1h|4h|12h|24h|72h|168h, off by "
      "default: an Owner turns it on or lengthens it, any Admin shortens or turns it off, it "
      "turns itself off 48 h after it was turned on, and off ends every local approval; --reset "
      "with --version: the setting follows the posture again)",
      orgArgs(
          {str("key",
               "the setting's name (dormant_after, checkin_interval_s, ...: org show lists "
               "them)",
               true),
           {.name = "value", .type = "json", .help = "a JSON value (or --reset)"},
           flag("reset",
                "drop the org's own value of a setting the postures move: it follows the posture "
                "again (with --version; an Owner's when the posture's value is looser)"),
           str("from",
               "write_window and write_window_browser: the value you read (org settings); "
               "refused if it changed since"),
           str("version",
               "the posture version you read (posture show): refused if the security "
               "settings moved since")}),
      withOrg(set));
  orgSet.batch = true;
  // Batching depends on a predicate as well as the flag, because one verb covers settings with
  // very different handling.
  orgSet.BatchIf = batchOrgSetting;
  out.push_back(std::move(orgSet));
  out.push_back(
      row("show", VerbRole::kViewer, false, false,
          "the org's security posture: relaxed, standard or strict, or Custom when a setting was "
          "changed on its own; every security setting, its value and where it comes from, and the "
          "version a change sends back",
          orgArgs({}),
          withOrg([](const Context& ctx, Server& s, Principal, const Args&, const OrgID& id) {
            // The answer includes the version that posture set requires, so this row is read
            // before a move.
            return answer(core::ShowPosture(s.core(), ctx, id));
          }),
          "posture"));
  // The version is required here but optional in org set: a posture move replaces many settings at
  // once, so the caller must show which state it was based on.
  out.push_back(row(
      "set", VerbRole::kAdmin, true, true,
      "move the org to a security posture (relaxed, standard or strict) in one change: drops the "
      "settings set on their own; any Admin moves stricter, an Owner looser; --dry-run lists the "
      "changes",
      orgArgs({str("preset", "relaxed, standard or strict", true),
               str("version",
                   "the posture version you read (posture show): refused if the security settings "
                   "moved since",
                   true)}),
      withOrg(postureSet), "posture"));
}

// An org suspended, cut from its SSO, deleted, abandoned or recreated.
void orgLifecycleRows(std::vector<Verb>& out) {
  out.push_back(row("suspend", VerbRole::kOwner, true, true,
                    "suspend an org (no cert is issued while suspended)", orgArgs({}),
                    withOrg(suspend)));
  out.push_back(
      row("sso-off", VerbRole::kOwner, true, true,
          "turn the org's own SSO off (an Owner): remove the IdP trust rules naming your own "
          "provider's issuer, turn require_sso off, and clear its people's SSO links; a partner's "
          "rule stays (remove one with idp trust remove)",
          orgArgs({str("issuer", "your org's own SSO provider's issuer, as idp trust list shows it",
                       true)}),
          withOrg([](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& id) {
            return answer(core::SSOOff(s.core(), ctx, id, Str(a, "issuer"), Actor(p)));
          })));
  // No argument is marked required, because start, cancel and finish each need a different set of
  // them. confirm, for example, is passed on only when a deletion starts.
  Verb del = row(
      "delete", VerbRole::kOwner, true, true,
      "delete an org: switched off now, purged after 14 days; --cancel undoes it inside the "
      "window (by whoever started it)",
      orgArgs(
          {str("confirm", "the org's handle, typed again"),
           flag("cancel", "cancel the deletion in progress"),
           str("class", "the instance operator only: operator (default) or legal"),
           str("reason", "why (required from the operator)"),
           str("ticket", "the request's reference (required from the operator)"),
           str("approval",
               "an Owner's approval of the signer's retire (or, with --cancel, cancel) request: "
               "finishes that step"),
           str("operator_request",
               "the instance operator only: the operator's request id, which the signer checks "
               "itself")}),
      withOrg(remove));
  // The exemption is meant for the finishing call alone, so the reason comes with the predicate
  // onlyFinish, which tells that call apart from a start or a cancel.
  del.step_up_exempt = "finishes the key retire the Owner's signer-verified approval fixed";
  del.ExemptIf = onlyFinish;
  out.push_back(std::move(del));
  out.push_back(
      row("deletion", VerbRole::kViewer, false, false,
          "the org's deletion in progress, if any: who started it, why, and when the purge runs",
          orgArgs({}),
          withOrg([](const Context& ctx, Server& s, Principal, const Args&, const OrgID& id) {
            Result<std::optional<core::OrgDeletion>> d = core::ShowOrgDeletion(s.core(), ctx, id);
            // A failed lookup is an error, but an org with no deletion in progress is a normal
            // answer of JSON null. Testing d covers the first case and *d the second.
            if (!d) return RunAnswer{.err = Fail(d.error())};
            return RunAnswer{.answer = *d ? toJSON(**d) : boost::json::value(nullptr), .err = Ok()};
          })));
  // There are two ways to a dry run here: the row allows the general one, and the check argument
  // makes the handler switch to it.
  out.push_back(row(
      "abandon", VerbRole::kOperator, true, true,
      "the instance operator: purge a never-used org now (no Owner, nothing enrolled, "
      "unregistered) and give its handle back (with hold: 90 days later)",
      orgArgs({str("confirm", "the org's handle, typed again"), str("reason", "why"),
               str("ticket", "the request's reference"),
               flag("check", "check and print the plan; change nothing (a dry run)"),
               str("operator_request", "the operator's request id, recorded with the abandon"),
               flag("hold",
                    "keep the handle 90 days instead of giving it back now (the bulk spam purge's "
                    "hold)")}),
      withOrg(abandon)));
  // The org is gone, so it is named by its tombstone id and the row uses neither orgArgs nor
  // withOrg. Unlike in abandon, confirm is required by the argument list itself.
  out.push_back(row(
      "recreate", VerbRole::kOperator, true, true,
      "the instance operator, on request: a new org in a deleted, unregistered org's place, with "
      "its handle and IPv4 range only (new keys, CA and /48; devices re-enrol); returns the first "
      "Owner's invite",
      {str("tombstone", "the deleted org's id", true),
       str("confirm", "its handle, typed again", true),
       str("v4_prefix", "the IPv4 range to keep (the deleted org's if absent)"),
       str("display_name", "the new org's display name (default: the handle)"),
       str("migrated_from", "an org moved from an earlier system in one cutover; needs a range"),
       str("owner_name", "the first Owner's name (default Owner)"),
       str("owner_handle", "the first Owner's identifier (default <handle>-owner)"),
       str("reason", "why"), str("ticket", "the request's reference"),
       flag("check", "check the guards and the range; change nothing (a dry run)"),
       str("operator_request", "the operator's request id, recorded with the recreate")},
      recreate));
}

// An org moved to another controller.
void orgMoveRows(std::vector<Verb>& out) {
  // Export only reads, so write is false, yet it asks for the Owner role because it hands out the
  // org's whole state.
  out.push_back(
      row("export", VerbRole::kOwner, false, false,
          "export an org's state to move it to another controller (no key material)", orgArgs({}),
          withOrg([](const Context& ctx, Server& s, Principal, const Args&, const OrgID& id) {
            return answer(core::ExportOrg(s.core(), ctx, id));
          })));
  // There is no org argument, as the org is described by the bundle itself. The row offers no dry
  // run.
  out.push_back(
      row("import", VerbRole::kOperator, true, false,
          "import an exported org (its CA keys come by the escrow recovery ceremony)",
          {{.name = "bundle", .type = "json", .required = true, .help = "the exported bundle"}},
          import));
}

}  // namespace verbs_org

std::vector<Verb> orgVerbs() {
  using namespace verbs_org;
  std::vector<Verb> out;
  // The order of these calls is the order of the rows: 6 + 3 + 6 + 2 gives 17, numbered 0 to 16. A
  // row added or moved in an earlier builder shifts the number of the ones after it.
  orgReadRows(out);
  orgSettingRows(out);
  orgLifecycleRows(out);
  orgMoveRows(out);
  return out;
}

}  // namespace korvel::adminapi
