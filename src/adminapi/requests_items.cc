/*
 * Turns the stored items of a change request into checked, runnable calls of the verb table.
 * checkItem is the centre: it finds the verb, asks RequestVerdict whether it may stand in a
 * request, pins the org, rules out Owner-only work and collects the devices, and on request tries
 * the verb under the dry-run mark to find the lowest role that suffices. Its itemCheck then feeds
 * itemApprover and runItem, which use the verb pointer and arguments it settled, so the check has
 * to come first. The only shared state is the constant key sets.
 */
#include "adminapi/requests_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <set>

#include "adminapi/adminapi.h"
#include "adminapi/server.h"
#include "base/approval_kind.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/org/settings.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;

namespace requests_items {

using KeySet = std::set<std::string_view, std::less<>>;

// Being listed here isn't enough for a "tx" verdict: CanBatch must also agree for the actual
// arguments, otherwise the item falls back to "alone".
constexpr std::array<std::string_view, 10> kShareable{
    "device set",  "group add", "group remove", "group create", "name set",
    "name remove", "rule add",  "rule remove",  "profile set",  "profile remove",
};

constexpr std::array<std::string_view, 69> kAlone{
    "admin-device approve",
    "admin-device revoke",
    "approval approve-pair",
    "approval deny",
    "approval deny-pair",
    "ca flip",
    "device handoff",
    "device reap",
    "device release",
    "edge code",
    "edge converge",
    "edge ignition",
    "edge restart",
    "egress activate",
    "egress arm",
    "egress catalog-add",
    "egress deactivate",
    "egress declare",
    "egress scope set",
    "fwzone add",
    "fwzone remove",
    "fwzone set",
    "grant accept",
    "grant deny",
    "grant intake allow",
    "grant intake remove",
    "grant offer",
    "grant revoke",
    "grant use",
    "group delete",
    "group describe",
    "group set",
    "idp trust add",
    "idp trust remove",
    "nat add",
    "nat remove",
    "nat set",
    "org ring",
    "org set",
    "posture set",
    "release override drop",
    "release suppress",
    "release unsuppress",
    "reservation add",
    "reservation release",
    "role bind",
    "role unbind",
    "site add",
    "site set",
    "tech approve",
    "tech release",
    "tech revoke",
    "tech unblock",
    "user invite",
    "user invite renew",
    "user invite revoke",
    "user remove",
    "code create",
    "code revoke",
    "device approve",
    "device deny",
    "device forget",
    "device restore",
    "device resume",
    "device revoke",
    "device suspend",
    "zone tls renew",
    "bug submit",
    "bug withdraw",
};

constexpr std::string_view kOwnRequest = "a request can't hold a request";
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNever{{
    {"session end", "only the person ends their own session (decision 626(b))"},
    {"session lock", "only the person locks their own session (decision 626(b))"},
    {"user add-device",
     "only the person adds a passkey and device to themselves (decision 626(b))"},
    {"user passkey remove", "a person's own passkeys are theirs to change (decision 626(b))"},
    {"computer link",
     "only the person links their own computer, with its own proof (decision 626(b))"},
    {"home voucher",
     "only the person's own home passkey vouches for their first visit (decision 626(b))"},
    {"request file", kOwnRequest},
    {"request withdraw", kOwnRequest},
    {"request approve", kOwnRequest},
    {"request decline", kOwnRequest},
}};

// Built once, at first use; read-only afterwards.
struct Sets {
  // The sets hold views into the constexpr arrays above, which live as long as the program, so no
  // key text is copied.
  KeySet shareable{kShareable.begin(), kShareable.end()};
  KeySet alone{kAlone.begin(), kAlone.end()};
  std::map<std::string_view, std::string_view, std::less<>> never{kNever.begin(), kNever.end()};
};

// A function-local static is initialised once even when several request tasks arrive together, so
// readers need no lock.
const Sets& sets() {
  static const Sets s;
  return s;
}

Args argsOf(const core::RequestItem& item) { return Args(item.args.begin(), item.args.end()); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Error itemError(std::string_view name, const Error& err) {
  return Error::Wrapped(fmt::format("item {}: {}", name, err.text()), err);
}

// The verb run as role under the dry-run mark; only its error counts.
Status trialRun(Server& s, const Context& ctx, const OrgID& org, const Principal& caller,
                const Verb& v, const Args& args, Role role) {
  if (!v.Run) return Fail(Error::New(v.Key() + " has no run function"));
  // The request's own org, which its session resolved in.
  Principal p = caller;
  // The trial stands for a role, not for the caller: the caller's own roles are replaced by the
  // single one under test and the device counts as approved. The same role goes into the context,
  // so code reading either place sees one answer.
  p.Org = org;
  p.Roles = {role};
  p.DeviceApproved = true;
  Context trial = core::WithActorRole(store::WithDryRun(ctx), core::CallerRole{.role = role});
  RunAnswer ran = v.Run(trial, s, std::move(p), args);
  return ran.err;
}

}  // namespace requests_items

std::span<const std::string_view> requestShareableKeys() { return requests_items::kShareable; }
std::span<const std::string_view> requestAloneKeys() { return requests_items::kAlone; }
std::span<const std::pair<std::string_view, std::string_view>> requestNeverEntries() {
  return requests_items::kNever;
}

// The order of the rules decides which reason is given. A write verb found in none of the sets
// ends as "never", so a new verb can't enter a request until it is added to one of them.
std::pair<std::string, std::string> RequestVerdict(const Verb& v, const Args& a) {
  const requests_items::Sets& sets = requests_items::sets();
  const std::string key = v.Key();
  if (!v.write) return {"never", "a read is no change to approve"};
  // A verb without a minimum role doesn't match here and goes on to the rules below; itemApprover
  // refuses it if it gets that far.
  if (v.Needs() == Role::kOwner)
    return {"never", "an Owner does this directly, never by approving a request (decision 624(4))"};
  if (v.OperatorOnly()) return {"never", "the instance operator's"};
  if (auto it = sets.never.find(key); it != sets.never.end())
    return {"never", std::string(it->second)};
  const bool shareable = sets.shareable.contains(key);
  if (shareable && v.CanBatch(a)) return {"tx", ""};
  if (shareable || sets.alone.contains(key)) return {"alone", ""};
  return {"never", "not classified for requests yet"};
}

// An Owner approves with an Admin's standing. {owner} becomes {admin}, {owner, tech} becomes
// {tech, admin}, {owner, admin} becomes {admin}, and a list without owner comes back unchanged.
std::vector<Role> requestRoles(const std::vector<Role>& roles) {
  std::vector<Role> out;
  bool owner = false;
  for (Role r : roles) {
    if (r == Role::kOwner) {
      owner = true;
    } else {
      out.push_back(r);
    }
  }
  if (owner && std::ranges::find(out, Role::kAdmin) == out.end()) out.push_back(Role::kAdmin);
  return out;
}

Result<itemCheck> checkItem(Server& s, const Context& ctx, const OrgID& org, bool trial,
                            const Principal& caller, const core::RequestItem& item) {
  using requests_items::itemError;
  const std::string name = core::Name(item);
  const Verb* v = Lookup(s, item.noun, item.verb);
  if (!v) return Fail(core::Refusef("item {}: no such command", name));

  itemCheck out{.verb = v, .args = requests_items::argsOf(item)};
  // A reference into out, so the org written below is part of the result that runItem later passes
  // to the verb.
  Args& args = out.args;

  auto [verdict, why] = RequestVerdict(*v, args);
  if (verdict == "never") return Fail(core::Refusef("item {} can't be requested: {}", name, why));
  out.verdict = verdict;

  if (v->HasArg("org")) {
    if (adminclient::Has(args, "org")) {
      Result<std::string> id = resolveOrg(s, ctx, adminclient::Str(args, "org"));
      if (!id || *id != org.Text())
        return Fail(core::Refusef("item {}: a request acts in its own org only", name));
    }
    // Written whether or not the item named an org, so the verb gets the canonical id instead of
    // the form the requester typed. It must precede the loop below, or a required org left out
    // would be reported as missing.
    args["org"] = json::RawJson{json::Marshal(org.Text())};
  }

  for (const adminclient::Arg& a : v->args)
    if (a.required && !adminclient::Has(args, a.name))
      return Fail(core::Refusef("item {}: missing --{}", name, a.name));
  // An org given to a verb that takes none was skipped above and is refused here as an unknown
  // argument.
  for (const auto& [arg, value] : args)
    if (!v->HasArg(arg)) return Fail(core::Refusef("item {}: no argument --{}", name, arg));

  Result<std::string> owner_only = ownerOnlyItem(s, ctx, org, name, args);
  if (!owner_only) return Fail(itemError(name, owner_only.error()));
  if (!owner_only->empty())
    return Fail(core::Refusef(
        "item {} can't be requested: {}; an Owner does this directly (decision 624(4))", name,
        *owner_only));

  out.targets = itemTargets(args);
  // Only a declared Admin minimum gives kAdmin at this point; other verbs start at kTech, which
  // the trial below may raise.
  out.needsRole = v->Needs() == Role::kAdmin ? Role::kAdmin : Role::kTech;

  // Without a trial, or for a verb that can't run dry, the role from the verb table stands as the
  // answer.
  if (!trial || !v->dry_run) return out;
  if (out.needsRole == Role::kTech) {
    Status st = requests_items::trialRun(s, ctx, org, caller, *v, args, Role::kTech);
    if (st) return out;
    // Only a refusal can mean that the role was too low. Another kind of error would say nothing
    // about roles, so it is returned instead of being retried as Admin.
    if (classify(st.error()) != "refused") return Fail(itemError(name, st.error()));
    out.needsRole = Role::kAdmin;
  }
  Status st = requests_items::trialRun(s, ctx, org, caller, *v, args, Role::kAdmin);
  if (st) return out;
  const Error& err = st.error();
  if (classify(err) != "refused") return Fail(itemError(name, err));
  // Both outcomes refuse the item; the search only picks the wording. A refusal such as "Only an
  // Owner may do this" is lowercased, matches "owner" and points the reader to an Owner.
  if (requests_items::lower(err.text()).find("owner") != std::string::npos)
    return Fail(core::Refusef(
        "item {} can't be requested: an Admin can't do it ({}); an Owner does this directly "
        "(decision 624(4))",
        name, err.text()));
  return Fail(core::Refusef("item {} can't be requested: an Admin can't do it either ({})", name,
                            err.text()));
}

// Each rule looks at the item's arguments, and two of them also read the store. A reason is a
// normal result, not an error: checkItem turns a non-empty string into its refusal, and an error
// means the lookup itself failed.
Result<std::string> ownerOnlyItem(Server& s, const Context& ctx, const OrgID& org,
                                  std::string_view name, const Args& a) {
  namespace db = store::db;
  core::Core& c = s.core();
  if (name == "user invite") {
    if (adminclient::Str(a, "role") == "owner")
      return std::string("only an Owner invites an Owner");
    return std::string();
  }
  if (name == "user remove") {
    bool owner = false;
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      std::vector<db::UserBindingsRow> rows = KORVEL_TRY(db::UserBindings(
          ctx, tx, {.org_id = org, .user_id = NamedPerson(adminclient::Str(a, "user"))}));
      // A person can have several bindings in the org; a single Owner binding among them is
      // enough.
      owner = std::ranges::any_of(
          rows, [](const db::UserBindingsRow& r) { return r.role == Role::kOwner; });
      return Ok();
    }));
    if (owner)
      return std::string(
          "an Owner is removed by korvel owner unbind (another Owner approves), then user remove");
    return std::string();
  }
  if (name == "approval deny") {
    bool anchor = false;
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      Result<db::Approval> ap =
          db::GetApproval(ctx, tx, {.org_id = org, .id = adminclient::Str(a, "id")});
      if (!ap) {
        // An unknown id leaves anchor false and passes, so the verb itself answers for it when
        // run.
        if (Is(ap.error(), store::kErrNoRows)) return Ok();
        return Fail(ap.error());
      }
      anchor = ap->kind == ApprovalKind::kAnchorUse;
      return Ok();
    }));
    if (anchor) return std::string("only an Owner denies an anchor-use approval");
    return std::string();
  }
  return std::string();
}

std::vector<std::string> itemTargets(const Args& a) {
  std::vector<std::string> out;
  if (auto it = a.find("device"); it != a.end()) {
    std::string one;
    std::vector<std::string> many;
    // An empty string fails this test, and then also fails to decode as a list, so it adds no
    // target.
    if (json::Unmarshal(it->second.text, &one) && !one.empty()) {
      out.push_back(std::move(one));
    } else if (json::Unmarshal(it->second.text, &many)) {
      for (std::string& d : many) out.push_back(std::move(d));
    }
  }
  constexpr std::string_view kDevice = "device:";
  std::string target = adminclient::Str(a, "target");
  // "device:d1" adds "d1", while a bare "device:" adds nothing. With device ["d1", "d2"] as well,
  // the result is d1, d2, d1.
  if (target.starts_with(kDevice) && target.size() > kDevice.size())
    out.push_back(target.substr(kDevice.size()));
  return out;
}

// Works on a copy, so the approver passed in keeps its roles. check must come from checkItem,
// since its verb is dereferenced without a test.
Result<Principal> itemApprover(const Principal& approver, const itemCheck& check) {
  std::vector<Role> roles = requestRoles(approver.Roles);
  const Verb& v = *check.verb;
  if (!v.Needs() || !HoldsRole(roles, *v.Needs()))
    return Fail(core::Refusef("{} {} needs the {} role in this org", v.noun, v.verb, v.role));
  Principal p = approver;
  p.Roles = std::move(roles);
  return p;
}

RunAnswer runItem(Server& s, const Context& ctx, const Principal& approver,
                  const itemCheck& check) {
  Result<Principal> p = itemApprover(approver, check);
  if (!p) return {.answer = nullptr, .err = Fail(p.error())};
  const Verb& v = *check.verb;
  if (!v.Run) return {.answer = nullptr, .err = Fail(Error::New(v.Key() + " has no run function"))};
  // Standing has to be read before p is moved into the call. The context and the principal then
  // carry the same reduced roles, so an Owner's approval doesn't run with Owner rights.
  Context acting = core::WithActorRole(ctx, Standing(*p));
  return v.Run(acting, s, std::move(*p), check.args);
}

// lead names the source of the text in the refusal, as in "--edit: items is a JSON array of ...".
// The number of items isn't checked here; approveRequest does that for an edit.
Result<std::vector<core::RequestItem>> decodeItems(std::string_view lead, std::string_view text) {
  std::vector<core::RequestItem> items;
  Status st = json::Unmarshal(text, &items);
  if (!st)
    return Fail(core::Refusef("{}items is a JSON array of {{noun, verb, args}}: {}", lead,
                              st.error().text()));
  return items;
}

}  // namespace korvel::adminapi
