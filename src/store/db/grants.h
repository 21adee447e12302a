// The grants query file: each local org's copy of its grants and their
// document chains, and beside them the federation peers, partner CAs, the
// grant intake allow list and the tombstones of denied offers. One fixed
// statement per method; no state besides the executor, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/models_fed.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- grants and grant documents --------------------------------------------

struct CountGrantsWithPeerParams {
  std::string org_id;
  std::string grantor_org;  // the peer org, compared with the grantor and the grantee
};
BOOST_DESCRIBE_STRUCT(CountGrantsWithPeerParams, (), (org_id, grantor_org))

struct CountPendingOffersParams {
  std::string org_id;
  Time not_after{};
  std::string column3;  // one grantor org, or empty for all
};
BOOST_DESCRIBE_STRUCT(CountPendingOffersParams, (), (org_id, not_after, column3))

struct DeleteGrantParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeleteGrantParams, (), (org_id, id))

struct DeleteGrantDocsParams {
  std::string org_id;
  std::string grant_id;
};
BOOST_DESCRIBE_STRUCT(DeleteGrantDocsParams, (), (org_id, grant_id))

struct ExpireGrantsParams {
  std::string org_id;
  Time not_after{};  // now
};
BOOST_DESCRIBE_STRUCT(ExpireGrantsParams, (), (org_id, not_after))

struct ExpireGrantsRow {
  std::string id;
  Time not_after{};
  bool operator==(const ExpireGrantsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExpireGrantsRow, (), (id, not_after))

struct GetGrantParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetGrantParams, (), (org_id, id))

struct GetGrantForUpdateParams {
  std::string org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetGrantForUpdateParams, (), (org_id, id))

struct InsertGrantDocParams {
  std::string org_id;
  std::string grant_id;
  int64_t seq = 0;
  Bytes hash;
  std::string author_org;
  std::string kind;
  Bytes envelope;
};
BOOST_DESCRIBE_STRUCT(InsertGrantDocParams, (),
                      (org_id, grant_id, seq, hash, author_org, kind, envelope))

struct ListGrantDocsParams {
  std::string org_id;
  std::string grant_id;
};
BOOST_DESCRIBE_STRUCT(ListGrantDocsParams, (), (org_id, grant_id))

struct ListGrantEventsParams {
  std::string org_id;
  std::vector<std::string> column2;  // grant ids
  std::vector<std::string> column3;  // document kinds
};
BOOST_DESCRIBE_STRUCT(ListGrantEventsParams, (), (org_id, column2, column3))

struct ListGrantEventsRow {
  std::string grant_id;
  int64_t seq = 0;
  std::string kind;
  std::string author_org;
  Time created_at{};
  bool operator==(const ListGrantEventsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListGrantEventsRow, (), (grant_id, seq, kind, author_org, created_at))

struct ListLiveGrantsParams {
  std::string org_id;
  Time not_after{};  // now
};
BOOST_DESCRIBE_STRUCT(ListLiveGrantsParams, (), (org_id, not_after))

struct ListPickedGrantsParams {
  std::string org_id;
  Time not_after{};  // now
};
BOOST_DESCRIBE_STRUCT(ListPickedGrantsParams, (), (org_id, not_after))

struct SetGrantDeliveryParams {
  std::string org_id;
  std::string id;
  std::string delivery;
};
BOOST_DESCRIBE_STRUCT(SetGrantDeliveryParams, (), (org_id, id, delivery))

struct SetGrantUseGroupsParams {
  std::string org_id;
  std::string id;
  std::vector<std::string> use_groups;
};
BOOST_DESCRIBE_STRUCT(SetGrantUseGroupsParams, (), (org_id, id, use_groups))

// Every column of a grant but created_at, updated_at, delivery and
// use_groups, in the table's order.
struct UpsertGrantParams {
  std::string id;
  std::string org_id;
  std::string grantor_org;
  std::string grantee_org;
  std::vector<std::string> grantee_ca_shas;
  json::RawJson resources;
  std::vector<std::string> grantee_groups;
  json::RawJson ports;
  std::vector<std::string> names;
  Time not_after{};
  int64_t seq = 0;
  std::optional<Bytes> prev_hash;
  std::string state;
  Bytes offer;
  std::optional<Bytes> acceptance;
  std::string visibility;
  std::string my_role;
  std::vector<std::string> peer_urls;
  std::optional<Bytes> last_hash;
  std::optional<Time> refreshed_at;
  std::optional<Bytes> last_doc;
  json::RawJson endpoints;
  json::RawJson granted_names;
};
BOOST_DESCRIBE_STRUCT(UpsertGrantParams, (),
                      (id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources,
                       grantee_groups, ports, names, not_after, seq, prev_hash, state, offer,
                       acceptance, visibility, my_role, peer_urls, last_hash, refreshed_at,
                       last_doc, endpoints, granted_names))

// --- federation peers, partner CAs, intake and denials -----------------------

struct GetFedPeerParams {
  std::string org_id;
  std::string foreign_org;
};
BOOST_DESCRIBE_STRUCT(GetFedPeerParams, (), (org_id, foreign_org))

struct UpsertFedPeerParams {
  std::string org_id;
  std::string foreign_org;
  std::string handle;
  int64_t trust_epoch = 0;
  Bytes trust_env;
  std::vector<std::string> urls;
};
BOOST_DESCRIBE_STRUCT(UpsertFedPeerParams, (),
                      (org_id, foreign_org, handle, trust_epoch, trust_env, urls))

struct UpsertPartnerCAParams {
  std::string org_id;
  std::string foreign_org;
  std::string ca_sha;
  std::string pem;
  std::vector<IPPrefix> networks;
  Time admitted_at{};
  json::RawJson verdict;
  std::optional<Bytes> source_record;
};
BOOST_DESCRIBE_STRUCT(UpsertPartnerCAParams, (),
                      (org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict,
                       source_record))

struct DeletePartnerCAsOfParams {
  std::string org_id;
  std::string foreign_org;
};
BOOST_DESCRIBE_STRUCT(DeletePartnerCAsOfParams, (), (org_id, foreign_org))

struct AddGrantIntakeAllowParams {
  std::string org_id;
  std::string peer_org;
  std::string handle;
  std::string added_by;
};
BOOST_DESCRIBE_STRUCT(AddGrantIntakeAllowParams, (), (org_id, peer_org, handle, added_by))

struct GrantIntakeAllowedParams {
  std::string org_id;
  std::string peer_org;
};
BOOST_DESCRIBE_STRUCT(GrantIntakeAllowedParams, (), (org_id, peer_org))

struct RemoveGrantIntakeAllowParams {
  std::string org_id;
  std::string peer_org;
};
BOOST_DESCRIBE_STRUCT(RemoveGrantIntakeAllowParams, (), (org_id, peer_org))

struct InsertGrantDeniedParams {
  std::string org_id;
  std::string grant_id;
  std::string grantor_org;
  int64_t seq = 0;
  Bytes last_hash;
  Bytes offer;
  Time not_after{};
  std::string denied_by;
};
BOOST_DESCRIBE_STRUCT(InsertGrantDeniedParams, (),
                      (org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by))

struct GetGrantDeniedParams {
  std::string org_id;
  std::string grant_id;
};
BOOST_DESCRIBE_STRUCT(GetGrantDeniedParams, (), (org_id, grant_id))

struct PruneGrantDeniedParams {
  std::string org_id;
  Time not_after{};  // the cut-off: tombstones of offers that ended before it go
};
BOOST_DESCRIBE_STRUCT(PruneGrantDeniedParams, (), (org_id, not_after))

class GrantsQueries : protected virtual QueryBase {
 public:
  // Grants and grant documents.
  Result<int64_t> CountGrantsWithPeer(const Context& ctx, const CountGrantsWithPeerParams& arg);
  Result<int64_t> CountPendingOffers(const Context& ctx, const CountPendingOffersParams& arg);
  Status DeleteGrant(const Context& ctx, const DeleteGrantParams& arg);
  Status DeleteGrantDocs(const Context& ctx, const DeleteGrantDocsParams& arg);
  Result<std::vector<ExpireGrantsRow>> ExpireGrants(const Context& ctx,
                                                    const ExpireGrantsParams& arg);
  Result<Grant> GetGrant(const Context& ctx, const GetGrantParams& arg);
  // Holds the grant's row lock until the transaction ends.
  Result<Grant> GetGrantForUpdate(const Context& ctx, const GetGrantForUpdateParams& arg);
  Status InsertGrantDoc(const Context& ctx, const InsertGrantDocParams& arg);
  Result<std::vector<GrantDoc>> ListGrantDocs(const Context& ctx, const ListGrantDocsParams& arg);
  Result<std::vector<ListGrantEventsRow>> ListGrantEvents(const Context& ctx,
                                                          const ListGrantEventsParams& arg);
  Result<std::vector<Grant>> ListGrants(const Context& ctx, const std::string& org_id);
  Result<std::vector<Grant>> ListLiveGrants(const Context& ctx, const ListLiveGrantsParams& arg);
  Result<std::vector<Grant>> ListPickedGrants(const Context& ctx,
                                              const ListPickedGrantsParams& arg);
  Status SetGrantDelivery(const Context& ctx, const SetGrantDeliveryParams& arg);
  Result<int64_t> SetGrantUseGroups(const Context& ctx, const SetGrantUseGroupsParams& arg);
  Status UpsertGrant(const Context& ctx, const UpsertGrantParams& arg);

  // Federation peers, partner CAs, intake and denials.
  Result<FedPeer> GetFedPeer(const Context& ctx, const GetFedPeerParams& arg);
  Status UpsertFedPeer(const Context& ctx, const UpsertFedPeerParams& arg);
  Result<std::vector<PartnerCa>> ListPartnerCAs(const Context& ctx, const std::string& org_id);
  Status UpsertPartnerCA(const Context& ctx, const UpsertPartnerCAParams& arg);
  Result<int64_t> DeletePartnerCAsOf(const Context& ctx, const DeletePartnerCAsOfParams& arg);
  Status AddGrantIntakeAllow(const Context& ctx, const AddGrantIntakeAllowParams& arg);
  // 1 when the peer is on the list, 0 when not (never kErrNoRows).
  Result<int64_t> GrantIntakeAllowed(const Context& ctx, const GrantIntakeAllowedParams& arg);
  Result<std::vector<GrantIntakeAllow>> ListGrantIntakeAllow(const Context& ctx,
                                                             const std::string& org_id);
  Result<int64_t> RemoveGrantIntakeAllow(const Context& ctx,
                                         const RemoveGrantIntakeAllowParams& arg);
  // Locks the org's own row until the transaction ends; kErrNoRows outside
  // the org's scope.
  Result<std::string> LockOrgForIntake(const Context& ctx, const std::string& org_id);
  Status InsertGrantDenied(const Context& ctx, const InsertGrantDeniedParams& arg);
  Result<GrantDenied> GetGrantDenied(const Context& ctx, const GetGrantDeniedParams& arg);
  Result<int64_t> PruneGrantDenied(const Context& ctx, const PruneGrantDeniedParams& arg);

  // Every statement of this query file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
