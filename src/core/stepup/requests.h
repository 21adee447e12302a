// Change requests: the records every step of a request's life shares, the
// items hash, the cleaning of the request's free text, the org's request
// policy, filing, and the helpers every later step runs inside its
// transaction (the expiry step, reading one request, its view, one event of
// the org's gap-free event log). The decisions are in requests_decide.h.
// Functions keep no state: safe from any thread; a Tx is its runner's
// thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/request_kind.h"
#include "base/request_state.h"
#include "base/role.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "settings/postures.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Request;
}

namespace korvel::core {

struct Core;

// One typed admin-verb call of a request, as the admin API would take it.
struct RequestItem {
  std::string noun;
  std::string verb;
  std::map<std::string, json::RawJson> args;  // argument name -> its JSON text as given
  bool operator==(const RequestItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestItem, (), (noun, verb, args))

// "<noun> <verb>": how messages and audit details name an item.
std::string Name(const RequestItem& item);

// What FileRequest is asked to file.
struct RequestFile {
  std::string Org;
  RequestKind Kind = RequestKind::kChange;
  std::string Title;
  std::string Reason;
  std::vector<RequestItem> Items;
  Role NeedsRole = Role::kTech;      // the least role that may approve: tech or admin
  std::vector<std::string> Targets;  // device ids the items touch
  std::string BuiltBy;               // "", "it" or "requester"
  std::optional<PersonID> User;      // the filer; none: a caller with no person
  std::string ActorRole;             // "requester", "tech", "admin" or "owner"
};

// A request as the admin API shows it: hashes in lower-case hex.
struct RequestView {
  std::string id;
  std::string kind;
  RequestState state{};
  std::string requested_by;
  std::vector<RequestItem> items;
  std::string items_hash;
  std::vector<RequestItem> final_items;
  std::string final_hash;
  Role needs_role{};
  std::vector<std::string> targets;  // [] when none
  std::string targets_digest;
  std::string built_by;
  Time expires_at{};
  std::string decided_by;
  std::optional<Time> decided_at;
  bool self_approved = false;
  Time created_at{};
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "items",    "final_items", "final_hash", "targets_digest",
      "built_by", "decided_by",  "decided_at"};
};
BOOST_DESCRIBE_STRUCT(RequestView, (),
                      (id, kind, state, requested_by, items, items_hash, final_items, final_hash,
                       needs_role, targets, targets_digest, built_by, expires_at, decided_by,
                       decided_at, self_approved, created_at))

// A request's free text, kept apart from its view.
struct RequestText {
  std::string title;
  std::string reason;
  std::string decline_reason;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"decline_reason"};
};
BOOST_DESCRIBE_STRUCT(RequestText, (), (title, reason, decline_reason))

// One row of the org's request event log: ids, states, roles and hashes,
// never free text or items.
struct RequestEvent {
  int64_t seq = 0;
  std::string request_id;
  Time at{};
  std::string actor;
  std::string actor_role;
  std::string from_state;
  std::string to_state;
  std::string items_hash;
  std::string final_hash;
  std::string needs_role;
  bool self_approved = false;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"from_state", "final_hash"};
};
BOOST_DESCRIBE_STRUCT(RequestEvent, (),
                      (seq, request_id, at, actor, actor_role, from_state, to_state, items_hash,
                       final_hash, needs_role, self_approved))

// A decider's decision on a pending request.
struct RequestDecision {
  RequestState State{};  // approved, edited-approved or declined
  std::string Actor;
  std::string ActorRole;
  std::optional<std::vector<RequestItem>> Final;  // edited approvals only
  bool SelfApproved = false;                      // the decider filed the request
  std::string DeclineReason;
};

// The org-wide cap of requests filed in any 24 hours.
inline constexpr int64_t kRequestsPerDay = 50;
inline constexpr size_t kRequestItemsMax = 20;
inline constexpr size_t kRequestTitleMax = 120;
inline constexpr size_t kRequestReasonMax = 2000;

// SHA-256 over "korvel/1/request-items" and, per item, its noun, its verb
// and its arguments as one compact object (members in byte order, values
// compacted, <>& escaped), each length-prefixed. An argument that isn't
// JSON is refused: "item <name>: argument <arg> isn't JSON".
Result<Digest> RequestItemsHash(const std::vector<RequestItem>& items);
// The items as the requests table stores them (the same object form).
Result<std::string> requestItemsJSON(const std::vector<RequestItem>& items);

// The text with control and format characters removed (multi-line text
// keeps line feeds and tabs), invalid UTF-8 as U+FFFD, then trimmed.
std::string requestText(std::string_view text, bool multi_line);
// The number of code points of a cleaned (valid UTF-8) text.
size_t codePoints(std::string_view text);

struct requestPolicy {
  bool Filing = false;
  int64_t OpenCap = 1;
  Duration TTL{0};
};
// The request policy of the org's effective settings.
requestPolicy requestPolicyOf(const settings::StoredMap& effective);

// Files a change request; its view (with its expiry) after the commit.
Result<RequestView> FileRequest(Core& c, const Context& ctx, const RequestFile& f);

// --- inside a transaction of the org -------------------------------------------

// What requestEvent appends: who moved a request from which state to
// which, with the hashes and the approver's role it then stood at. The
// texts are the caller's, read only during the call.
struct RequestEventArgs {
  std::string_view request_id;
  std::string_view actor;
  std::string_view actor_role;
  std::string_view from_state;  // empty: stored as null (the filing)
  std::string_view to_state;
  Bytes items_hash;
  std::optional<Bytes> final_hash;  // none: stored as null
  std::string_view needs_role;
  bool self_approved = false;
};

// Appends the event e. Run it in the transaction that makes the change it
// records.
Status requestEvent(const Context& ctx, store::Tx& tx, const OrgID& org, const RequestEventArgs& e);

// Takes the org's request lock for the rest of the transaction.
Status lockRequests(const Context& ctx, store::Tx& tx, const OrgID& org);
// The expiry step: takes the org's request lock and expires its due
// pending requests, one event each.
Status expireRequests(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org);
// The expiry step, then the row; "not found" when there is none, or when a
// non-empty requester filter names someone else.
Result<store::db::Request> getRequest(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                      std::string_view id, std::string_view requester);
// The view of a row (without targets digest).
Result<RequestView> requestView(const store::db::Request& row);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::RequestItem>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RequestItem);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RequestText);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RequestView);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::RequestItem>);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::RequestItem);
