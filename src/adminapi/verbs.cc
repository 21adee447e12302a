/*
 * Builds the admin verb table and answers what a call may do: who the caller counts as, whether
 * the call needs a step-up, and whether it may batch or ride the write window. The groups that
 * builtin and domainVerbs join are merged by VerbTable, at its first read, into a map by "noun
 * verb" and a sorted copy of it. The rules build on one another: WindowEligible starts from
 * CanBatch, which asks NeedsStepUp, and the fixed sets can overrule what a verb's own record says.
 */
#include "adminapi/verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdlib>
#include <set>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_audit.h"
#include "adminapi/verbs_device.h"
#include "adminapi/verbs_edge.h"
#include "adminapi/verbs_grant.h"
#include "adminapi/verbs_org.h"
#include "adminapi/verbs_policy.h"
#include "adminapi/verbs_release.h"
#include "adminapi/verbs_request.h"
#include "adminapi/verbs_sets.h"
#include "adminapi/verbs_site.h"
#include "adminapi/verbs_tech.h"
#include "adminapi/verbs_trust.h"
#include "adminapi/verbs_v0.h"
#include "base/join_code_kind.h"
#include "base/log.h"
#include "render/profile/korvel.h"

namespace korvel::adminapi {

using adminclient::Args;

namespace verbs {

using KeySet = std::set<std::string_view, std::less<>>;

// CanBatch refuses these keys even when the verb's batch flag is set. The match is on the whole
// key. The declared size has to follow the list: too small does not compile, too large pads the
// array with empty keys that neverBatchKeys would hand out.
constexpr std::array<std::string_view, 81> kNeverBatch{
    "approval approve",
    "approval deny",
    "approval approve-pair",
    "approval deny-pair",
    "owner bind",
    "owner unbind",
    "owner rotate",
    "ca flip",
    "ca rotate",
    "ca retire",
    "computer link",
    "home voucher",
    "trust handoff",
    "trust import",
    "trust import-signed",
    "trust prepare-legacy",
    "trust finish",
    "posture set",
    "org create",
    "org v4 add",
    "org rename",
    "org ring",
    "org sso-off",
    "org suspend",
    "org delete",
    "org abandon",
    "org recreate",
    "org import",
    "org detach",
    "role unbind",
    "user invite",
    "user invite renew",
    "user remove",
    "user add-device",
    "user passkey remove",
    "admin-device approve",
    "admin-device revoke",
    "tech approve",
    "tech revoke",
    "tech unblock",
    "tech release",
    "idp trust add",
    "idp trust remove",
    "partner admit",
    "session end",
    "release suppress",
    "release unsuppress",
    "release override drop",
    "edge code",
    "edge restart",
    "egress declare",
    "egress arm",
    "egress activate",
    "egress deactivate",
    "egress scope set",
    "egress catalog-add",
    "grant offer",
    "grant accept",
    "grant use",
    "grant intake set",
    "device reap",
    "device handoff",
    "device release",
    "role bind",
    "group set",
    "group delete",
    "admin-device recover",
    "owner emergency-key new",
    "owner emergency-key retire",
    "edge converge",
    "edge ignition",
    "edge relay",
    "fwzone add",
    "fwzone set",
    "fwzone remove",
    "bridge tech-issuer",
    "bridge writeback-end",
    "org export",
    "bug submit",
    "bug withdraw",
    "request approve",
};

// The five scheduling settings: safe to batch and to write inside the
// write window alike.
constexpr std::array<std::string_view, 5> kScheduleSettings{
    "dormant_after", "reaper", "reaper_forget_after", "checkin_interval_s", "checkin_jitter_s"};

// Built once, in the order of their use at start; read-only afterwards.
struct FixedSets {
  // The sets hold views, not copies. That works because each entry points at a string literal,
  // which lives as long as the process.
  KeySet orgStateExempt{"org delete", "approval approve", "session end", "org abandon"};
  KeySet neverBatch{kNeverBatch.begin(), kNeverBatch.end()};
  KeySet batchSettings{kScheduleSettings.begin(), kScheduleSettings.end()};
  std::string siteRelayHelp;
  // Keys that may batch but not ride the window. "user invite revoke" is one: accessVerbs builds
  // it with batch set and no exemption, so CanBatch passes it and WindowEligible stops it here.
  KeySet windowExcluded{"device approve",      "code create",        "org register",
                        "org zone-ds",         "org nat-prefix add", "grant intake allow",
                        "grant intake remove", "user invite revoke"};
  // Filled from the same list as batchSettings, so a name added to kScheduleSettings widens both
  // rules at once.
  KeySet windowSettings{kScheduleSettings.begin(), kScheduleSettings.end()};
};

// Runs inside the first call of sets(), so a profile that does not load aborts the process at the
// first use of any fixed set, even one unrelated to this help text.
std::string relayHelp() {
  Result<render::profile::KorvelProfile> p = render::profile::Korvel();
  if (!p) {
    // The profile is embedded: a build whose profile doesn't load can't
    // render anything, so it doesn't start.
    Logf("adminapi: the built-in render profile does not load: {}", p.error().text());
    std::abort();
  }
  return fmt::format(
      "a site relay's public ip:port (e.g. 203.0.113.7:{0}): the site's edge router forwards "
      "that WAN UDP port to the relay's LAN address, UDP port {0} (where a site relay listens); "
      "peers are told this address, and control probes it from outside",
      p->listen_port);
}

const FixedSets& sets() {
  // A function-local static is initialized once, with concurrent first callers waiting for it. The
  // initializer must not call an accessor such as neverBatch, which would enter sets() again
  // before it is done.
  static const FixedSets s = [] {
    FixedSets f;
    f.siteRelayHelp = relayHelp();
    return f;
  }();
  return s;
}

bool absent(const Args& a, std::string_view name) { return !adminclient::Has(a, name); }

}  // namespace verbs

// The order decides the name: the operator first, then the person, and the device only for a
// session without a person.
std::string Actor(const Principal& p) {
  if (p.Operator) return "operator:local";
  if (p.User) return "user:" + p.User->Text();
  return fmt::format("device:{}", p.Device);
}

Result<SessionKey> SessionKeyOf(const Principal& p) {
  // A missing id is reported as an empty text not of its form. With both missing, the caller sees
  // the key id error.
  if (!p.Device) return Fail(ids::NotOfForm("key id", ""));
  if (!p.Org) return Fail(ids::NotOfForm("org id", ""));
  return SessionKey{.Kid = *p.Device, .Org = *p.Org};
}

Result<PersonID> PersonOf(const Principal& p) {
  if (!p.User) return Fail(ids::NotOfForm("person id", ""));
  return *p.User;
}

core::CallerRole Standing(const Principal& p) {
  if (p.Operator) return core::CallerRole::Operator();
  // Has to come before the min below, which is undefined for an empty range.
  if (p.Roles.empty()) return {};
  return {.role = std::ranges::min(p.Roles)};  // the first enumerator ranks highest
}

bool Verb::OperatorOnly() const { return role == VerbRole::kOperator; }

std::optional<Role> Verb::Needs() const { return OrgRoleOf(role); }

std::string Verb::Key() const { return noun + " " + verb; }

bool Verb::HasArg(std::string_view name) const {
  return std::ranges::any_of(args, [&](const adminclient::Arg& a) { return a.name == name; });
}

// A read never needs a step-up, and a write without an exemption reason always does. With a
// reason, a verb lacking ExemptIf is exempt for all arguments, otherwise ExemptIf decides per
// call. An ExemptIf without a reason is never asked.
bool Verb::NeedsStepUp(const Args& a) const {
  if (!write) return false;
  if (step_up_exempt.empty()) return true;
  if (!ExemptIf) return false;
  return !ExemptIf(a);
}

bool Verb::CanBatch(const Args& a) const {
  if (!write || OperatorOnly() || neverBatch(Key())) return false;
  if (!batch) return false;
  // Calls in a batch share one step-up, so a call that needs none has nothing to share.
  if (!NeedsStepUp(a)) return false;
  return !BatchIf || BatchIf(a);
}

bool Verb::WindowEligible(const Args& a) const {
  if (!CanBatch(a)) return false;
  std::string key = Key();
  if (windowExcluded(key)) return false;
  // "org set" is judged by the setting it writes: key "reaper" passes, a name outside
  // windowSettings does not.
  if (key == "org set") return windowSettings(adminclient::Str(a, "key"));
  return true;
}

// The extern declaration in the header gives this const external linkage; without it each unit
// would need its own.
const adminclient::Arg orgArg{
    .name = "org", .type = "string", .required = true, .help = "org handle or id"};
const adminclient::Arg deviceArg{
    .name = "device", .type = "string", .required = true, .help = "device id"};

RunAnswer ok(const Status& st) {
  if (!st) return {.answer = nullptr, .err = st};
  return {.answer = boost::json::object{{"ok", true}}, .err = Ok()};
}

bool onlyFinish(const Args& a) {
  // Without this test a call with no arguments would pass, since all_of over nothing is true.
  if (adminclient::Str(a, "approval").empty()) return false;
  return std::ranges::all_of(
      a, [](const auto& kv) { return kv.first == "org" || kv.first == "approval"; });
}

ArgsPred onlyArgs(std::vector<std::string> names) {
  // The predicate owns its names, so it can outlive this call. It answers true for a call without
  // arguments.
  return [names = std::move(names)](const Args& a) {
    return std::ranges::all_of(
        a, [&](const auto& kv) { return std::ranges::find(names, kv.first) != names.end(); });
  };
}

bool batchOrgSetting(const Args& a) {
  return batchSettings(adminclient::Str(a, "key")) && verbs::absent(a, "reset");
}

bool batchDeviceCodes(const Args& a) {
  Result<JoinCodeKind> kind = ParseEnum<JoinCodeKind>(adminclient::Str(a, "kind"));
  // A kind that does not parse makes the call unbatchable; *kind is read only after that test.
  return kind && (*kind == JoinCodeKind::kDevice || *kind == JoinCodeKind::kFleet) &&
         verbs::absent(a, "ring");
}

bool batchDeviceSet(const Args& a) {
  return verbs::absent(a, "ring") && verbs::absent(a, "public");
}

bool orgStateExempt(std::string_view key) { return verbs::sets().orgStateExempt.contains(key); }
bool neverBatch(std::string_view key) { return verbs::sets().neverBatch.contains(key); }
bool batchSettings(std::string_view setting) {
  return verbs::sets().batchSettings.contains(setting);
}
bool windowExcluded(std::string_view key) { return verbs::sets().windowExcluded.contains(key); }
bool windowSettings(std::string_view setting) {
  return verbs::sets().windowSettings.contains(setting);
}
std::span<const std::string_view> neverBatchKeys() { return verbs::kNeverBatch; }
const std::string& siteRelayHelp() { return verbs::sets().siteRelayHelp; }

// The rows of the built-in nouns join here, in row order, as their verbs
// are built.
std::vector<Verb> builtin() {
  std::vector<Verb> out;
  // Takes the group by value so that its verbs can be moved out. Since the table sorts by key, the
  // order of the groups matters only when two verbs share a key.
  auto add = [&out](std::vector<Verb> group) {
    for (Verb& v : group) out.push_back(std::move(v));
  };
  add(orgVerbs());
  add(trustVerbs());
  add(deviceVerbs());
  add(siteVerbs());
  add(policyVerbs());
  add(edgeVerbs());  // rows 42 and 43, then 73 to 86
  add(releaseVerbs());
  add(auditVerbs());  // the table's last rows
  return out;
}

// The verb sets of the domain verbs (access, tech, grant, name, group,
// reservation, predecessor, bug, self-serve and request verbs) join here
// in that order as they are built.
std::vector<Verb> domainVerbs() {
  std::vector<Verb> out = accessVerbs();
  // These must all be functions of one type, or the list does not compile.
  for (auto set : {nameVerbs, groupVerbs, reservationVerbs, v0Verbs, bugVerbs, selfServeVerbs,
                   requestVerbs, grantVerbs, techVerbs})
    for (Verb& v : set()) out.push_back(std::move(v));
  return out;
}

VerbTable::VerbTable(std::vector<Verb> extra) : extra_(std::move(extra)) {}

const std::vector<Verb>& VerbTable::All() const {
  // First readers wait here until the build is done. Nothing changes the map or the list
  // afterwards, so the pointers and references handed out stay good as long as the table lives.
  std::call_once(once_, [this] {
    std::vector<Verb> all = builtin();
    for (Verb& v : domainVerbs()) all.push_back(std::move(v));
    for (const Verb& v : extra_) all.push_back(v);
    // A later verb of the same key replaces the earlier one.
    for (Verb& v : all) by_key_.insert_or_assign(v.Key(), std::move(v));
    sorted_.reserve(by_key_.size());
    // The map iterates in key order, which gives the sort. The verbs are copied because Lookup
    // goes on pointing into the map.
    for (const auto& [key, v] : by_key_) sorted_.push_back(v);
  });
  return sorted_;
}

const Verb* VerbTable::Lookup(std::string_view noun, std::string_view verb) const {
  (void)All();
  auto it = by_key_.find(fmt::format("{} {}", noun, verb));
  if (it == by_key_.end()) return nullptr;
  // The blank may only be the one between noun and verb: "org nat-prefix"
  // and "add" is not "org" and "nat-prefix add".
  if (it->second.noun != noun) return nullptr;
  return &it->second;
}

const std::vector<Verb>& Verbs(const Server& s) { return s.verbs().All(); }

const Verb* Lookup(const Server& s, std::string_view noun, std::string_view verb) {
  return s.verbs().Lookup(noun, verb);
}

const Verb* VerbTable::LookupText(std::string_view text) const {
  size_t blank = text.find(' ');
  // "me" alone is looked up as "me " with an empty verb, which does not match "me show".
  if (blank == std::string_view::npos) return Lookup(text, "");
  return Lookup(text.substr(0, blank), text.substr(blank + 1));
}

const Verb* LookupText(const Server& s, std::string_view text) {
  return s.verbs().LookupText(text);
}

}  // namespace korvel::adminapi
