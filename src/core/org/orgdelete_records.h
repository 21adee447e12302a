// What an org's deletion and its neighbours share: the deletion record and
// its plan, the catalogue of org tables the purge empties, keeps or leaves
// to the late purge, the notes for a registered org's people, the reads of
// an org's status and open deletion, the test that keeps the instance's
// own and bridged orgs, and the instance audit line after an org change.
// Functions keep no state; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/deletion_state.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "core/registry/approval.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Who cancels a deletion and what they bring: the side that started it
// (caller_class "owner", or "operator" or "legal" for the instance
// operator), the actor for the audit, and the Owner approval or the
// operator's request that a deletion the signer holds needs (empty: none
// given). Views, read during the call only.
struct DeletionCancel {
  std::string_view caller_class;
  std::string_view actor;
  std::string_view approval_id;
  std::string_view operator_request;
};

// What a deletion purges and keeps.
struct OrgDeletionPlan {
  std::map<std::string, int64_t> purged;
  std::map<std::string, std::string> kept;
  std::map<std::string, int64_t> later;
  int64_t people = 0;
  std::vector<std::string> notes;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"later", "notes"};
  bool operator==(const OrgDeletionPlan&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgDeletionPlan, (), (purged, kept, later, people, notes))

// The answer of a deletion's start, show and cancel.
struct OrgDeletion {
  std::string id;
  std::string org;
  std::string handle;
  std::string class_;
  std::string reason;
  std::string ticket;
  std::string started_by;
  DeletionState state{};
  Time started_at{};
  Time purge_after{};
  std::optional<OrgDeletionPlan> plan;
  std::string grants;
  std::string tech_certs;
  std::string keys;
  std::optional<OwnerApprovalReq> approval;
  std::vector<std::string> next;
  static constexpr std::array<std::string_view, 8> kJsonOmitEmpty{
      "reason", "ticket", "plan", "grants", "tech_certs", "keys", "approval", "next"};
};
BOOST_DESCRIBE_STRUCT(OrgDeletion, (),
                      (id, org, handle, class_, reason, ticket, started_by, state, started_at,
                       purge_after, plan, grants, tech_certs, keys, approval, next))

// The org tables the purge empties, in its order.
extern const std::array<std::string_view, 78> OrgPurgeOrder;
// Tables of OrgPurgeOrder that the purge's grant step deletes.
extern const std::array<std::string_view, 3> orgPurgeByGrants;
// The tables the purge keeps, with the reason a plan shows.
const std::map<std::string, std::string>& orgPurgeKept();
// The tables only the late purge empties, with why.
const std::map<std::string, std::string>& orgPurgeLater();

// Notes for a deleted org's people on what outlives the deletion.
std::vector<std::string> registeredNotes(std::string_view class_, std::string_view zone,
                                         Time purge_after, std::optional<Time> grants_until);

// Counts what the purge deletes and leaves to the late purge of the
// transaction's org, and its home people not yet removed; Kept is
// orgPurgeKept and Notes is left empty.
Result<OrgDeletionPlan> orgDeletionPlan(Core& c, const Context& ctx, store::Tx& tx);

// Refuses the instance's own orgs and orgs still bridged to v0.
Status orgDeletable(Core& c, const Context& ctx, store::Tx& tx, const store::db::Org& org);

// The org's open deletion (leaving or purging) and its status before the
// deletion; lock takes the deletion row FOR UPDATE. None: kErrNotFound.
struct OpenDeletion {
  OrgDeletion deletion;
  OrgStatus prev_status{};
};
Result<OpenDeletion> openDeletion(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                  bool lock);

// The open deletion, or nothing when none is open.
Result<std::optional<OrgDeletion>> ShowOrgDeletion(Core& c, const Context& ctx, const OrgID& org);

Result<OrgStatus> OrgStatusOf(Core& c, const Context& ctx, const OrgID& org);

// The instance line after an org change has committed, in its own
// instance transaction.
Status instanceAuditJSON(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                         std::string_view subject, std::string detail_json);
template <class T>
Status instanceAudit(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                     std::string_view subject, const T& detail) {
  return instanceAuditJSON(c, ctx, actor, verb, subject, json::Marshal(detail));
}

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgDeletion);
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgDeletionPlan);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::OrgDeletionPlan);
