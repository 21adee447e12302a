/*
 * Builds the verb rows for group tags, pairing each name, role, help text and argument list with
 * the function that runs it. Those functions hold no logic of their own: they read arguments by
 * name, call one core function with the org and, for writes, the acting principal, and wrap the
 * result with answer. Reads are appended directly, while writes pass through a local helper that
 * sets their flags. The limits in the help texts are not tested here, so changing a text changes
 * no behaviour.
 */
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "core/core.h"
#include "core/netpolicy/group_delete.h"
#include "core/netpolicy/group_members.h"
#include "core/netpolicy/groups_list.h"
#include "core/netpolicy/groups_verbs.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Bool;
using adminclient::List;
using adminclient::Str;

namespace verbs_group {

// Shared by the rows that take a tag, whose functions read it back under the key "name"; renaming
// it here means changing those reads too.
const adminclient::Arg kName = MakeArg("name", "string", true, "the tag");
// The 20 is help text only; the list is handed to core without being counted here.
const adminclient::Arg kDevices = MakeArg("device", "list", true, "device ids, up to 20");

// group add and group remove: the caller's role decides the Tech limits.
OrgRunFn members(bool add) {
  // add is captured by value because the returned function is kept in the verb table and runs long
  // after members has returned. Unlike the other writes, this call passes Standing(p) beside
  // Actor(p), which is how the caller's role reaches core.
  return [add](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
    return answer(core::ChangeGroupMembers(s.core(), ctx, org, Str(a, "name"), List(a, "device"),
                                           add, Actor(p), Standing(p)));
  };
}

}  // namespace verbs_group

std::vector<Verb> groupVerbs() {
  using verbs_group::kName;
  std::vector<Verb> out;
  // Marks a verb as a write, sets whether it offers a dry run and may be batched, and appends it.
  // The returned reference points into out and holds only until the next append, so it must be
  // used in the same statement, as group describe does.
  auto write = [&out](Verb v, bool dry, bool batch) -> Verb& {
    v.write = true;
    v.dry_run = dry;
    v.batch = batch;
    out.push_back(std::move(v));
    // v has been moved from by now, so the stored element is returned instead.
    return out.back();
  };

  // Pushed without the helper, so write, dry_run and batch keep whatever OrgVerb gave them.
  out.push_back(OrgVerb(
      "group", "list", VerbRole::kViewer,
      "every group tag, listed or in use: devices, live join codes, rules, grants and egress "
      "scopes that use it; listed, legacy, Techs may apply, seeded from; orphan and unmatched "
      "tags; partner labels apart",
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return answer(core::ListGroups(s.core(), ctx, org));
      }));
  out.push_back(OrgVerb(
      "group", "show", VerbRole::kViewer,
      "one group tag: its devices (and whether each one's cert carries it yet), live join codes, "
      "rules, grants and egress scopes",
      {kName}, [](const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
        return answer(core::ShowGroup(s.core(), ctx, org, Str(a, "name")));
      }));
  // Only name is required. The flags at the end read as no dry run, but batching allowed.
  write(
      OrgVerb("group", "create", VerbRole::kAdmin,
              "add a tag to the org's list: lowercase letters, digits and dashes, starting with a "
              "letter, 1-32 characters",
              {kName, MakeArg("description", "string", false, "a label, in no cert"),
               MakeArg("techs", "bool", false,
                       "Techs may apply it (refused for a tag a live grant or egress scope uses)"),
               MakeArg("confirm", "bool", false,
                       "add it anyway when it is one letter from a listed tag")},
              [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                return answer(core::CreateGroup(s.core(), ctx, org, Str(a, "name"),
                                                Str(a, "description"), Bool(a, "techs"),
                                                Bool(a, "confirm"), Actor(p)));
              }),
      false, true);
  // The description is required here though optional in group create: clearing a label takes an
  // explicit empty text, so leaving the argument out can't wipe it. The step-up exemption is set
  // on the stored row through the reference that write returns.
  write(OrgVerb("group", "describe", VerbRole::kAdmin,
                "set a tag's description (a label, in no cert)",
                {kName, MakeArg("description", "string", true, "the label; empty clears it")},
                [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                  return answer(core::DescribeGroup(s.core(), ctx, org, Str(a, "name"),
                                                    Str(a, "description"), Actor(p)));
                }),
        false, false)
      .step_up_exempt = "a tag's description is a label";
  // techs is required, so a call has to say true or false and an omission is not taken as turning
  // it off.
  write(
      OrgVerb("group", "set", VerbRole::kAdmin,
              "whether Techs may apply a tag (replaces tech_mintable; refused on for a tag a live "
              "grant or egress scope uses)",
              {kName, MakeArg("techs", "bool", true, "true: Techs may apply it")},
              [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                return answer(core::SetGroupTechs(s.core(), ctx, org, Str(a, "name"),
                                                  Bool(a, "techs"), Actor(p)));
              }),
      false, false);
  // Add and remove share one run function and differ only in the bool given to members. They are
  // the two writes open to a Tech; the others ask for an Admin.
  write(
      OrgVerb("group", "add", VerbRole::kTech,
              "put a tag on up to 20 devices (--dry-run: the rules that start or stop applying to "
              "each); a Tech: tags Techs may apply, on ordinary devices, never a tag a grant or "
              "egress scope uses",
              {kName, verbs_group::kDevices}, verbs_group::members(true)),
      true, true);
  write(OrgVerb("group", "remove", VerbRole::kTech,
                "take a tag off up to 20 devices (--dry-run: the rules that start or stop applying "
                "to each); a Tech: as group add",
                {kName, verbs_group::kDevices}, verbs_group::members(false)),
        true, true);
  // Has a dry run but no batching, the reverse of group create.
  write(OrgVerb("group", "delete", VerbRole::kAdmin,
                "take a tag off the org's list (refused while a rule, grant, egress scope or live "
                "join code names it): it comes off every device, each re-issues at its next "
                "check-in, and its old cert is blocklisted once it has the new one (--dry-run: the "
                "devices)",
                {kName},
                [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                  return answer(core::DeleteGroup(s.core(), ctx, org, Str(a, "name"), Actor(p)));
                }),
        true, false);
  return out;
}

}  // namespace korvel::adminapi
