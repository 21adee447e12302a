// The items of a change request against the verb table: which verbs may
// stand in a request and how (three fixed sets and RequestVerdict), the
// check of one item (with the trial run that tells whether a Tech
// suffices), the items only an Owner may carry out, the devices an item
// names, the approver's standing and the run of one approved item as the
// approver. The sets are built once and only read; nothing here keeps
// state between calls, so every function is safe from any request task.
// Nothing here writes: every write happens inside the item's own verb.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "core/stepup/requests.h"

namespace korvel::adminapi {

class Server;

// The keys of the shareable (10) and on-its-own (69) sets, and the never
// set (10) with each entry's reason, in their fixed order.
std::span<const std::string_view> requestShareableKeys();
std::span<const std::string_view> requestAloneKeys();
std::span<const std::pair<std::string_view, std::string_view>> requestNeverEntries();

// "tx", "alone" or "never" for the verb called with these arguments, and
// for "never" the reason (empty otherwise). The first rule that matches
// decides: a read, an Owner's verb, an operator's verb, the never set, a
// shareable verb that may be a batch item for a, any shareable or
// on-its-own verb, else "not classified for requests yet".
std::pair<std::string, std::string> RequestVerdict(const Verb& v, const adminclient::Args& a);

// The roles with "owner" taken out; when one was and "admin" is not among
// the rest, "admin" is added at the end.
std::vector<Role> requestRoles(const std::vector<Role>& roles);

// The outcome of checking one item; kept in memory only.
struct itemCheck {
  const Verb* verb = nullptr;    // the table's entry; the table lives as long as the server
  adminclient::Args args;        // a copy of the item's arguments, its org the request's
  std::string verdict;           // "tx" or "alone"
  Role needsRole = Role::kTech;  // tech or admin
  std::vector<std::string> targets;
};

// Checks one item of a request of org for the caller (refusals say
// "item <noun> <verb> ..."). With trial set, a verb that supports dry runs
// is run as "tech", then as "admin" when a Tech is refused, under the
// store's dry-run mark: every transaction it opens is rolled back and no
// after-commit effect runs. A non-refusal error is "item <name>: <err>".
Result<itemCheck> checkItem(Server& s, const Context& ctx, const OrgID& org, bool trial,
                            const Principal& caller, const core::RequestItem& item);

// Why only an Owner may carry out the item (empty when anyone may): a
// "user invite" of an Owner, a "user remove" of an Owner, an "approval
// deny" of an anchor-use approval (an unknown approval is no reason).
// Store errors other than the approval's absence are returned.
Result<std::string> ownerOnlyItem(Server& s, const Context& ctx, const OrgID& org,
                                  std::string_view name, const adminclient::Args& a);

// The device ids an item names: "device" (one non-empty string, or a list
// of strings in order), then a "target" of "device:<id>". Not deduplicated.
std::vector<std::string> itemTargets(const adminclient::Args& a);

// The approver with requestRoles in place of its roles, when those reach
// the verb's own minimum role; else "<noun> <verb> needs the <role> role
// in this org".
Result<Principal> itemApprover(const Principal& approver, const itemCheck& check);

// Runs the item's verb as the approver (itemApprover first), the acting
// role in the context, with no guard of the dispatcher: the approve call
// passed them once.
RunAnswer runItem(Server& s, const Context& ctx, const Principal& approver, const itemCheck& check);

// The items of a request as JSON: an array of {noun, verb, args} decoded
// leniently (null is none); what can't be decoded is refused with lead,
// then "items is a JSON array of {noun, verb, args}: <the decoder's text>".
Result<std::vector<core::RequestItem>> decodeItems(std::string_view lead, std::string_view text);

}  // namespace korvel::adminapi
