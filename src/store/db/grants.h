// The grants query file: each local org's copy of its grants and their document
// chains, and beside them the federation peers, partner CAs, the grant intake
// allow list and the tombstones of denied offers. Each statement is one typed
// function, written at build time from its text in store/db/grants_sql.h;
// nothing else is kept, so thread-safety is the executor's.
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
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_fed.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- grants and grant documents --------------------------------------------

struct CountGrantsWithPeerParams {
  OrgID org_id;
  std::string grantor_org;  // the peer org, compared with the grantor and the grantee
};
BOOST_DESCRIBE_STRUCT(CountGrantsWithPeerParams, (), (org_id, grantor_org))

struct CountPendingOffersParams {
  OrgID org_id;
  Time not_after{};
  std::string column3;  // one grantor org, or empty for all
};
BOOST_DESCRIBE_STRUCT(CountPendingOffersParams, (), (org_id, not_after, column3))

struct ExpireGrantsRow {
  std::string id;
  Time not_after{};
  bool operator==(const ExpireGrantsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExpireGrantsRow, (), (id, not_after))

struct InsertGrantDocParams {
  OrgID org_id;
  std::string grant_id;
  int64_t seq = 0;
  Bytes hash;
  std::string author_org;
  std::string kind;
  Bytes envelope;
};
BOOST_DESCRIBE_STRUCT(InsertGrantDocParams, (),
                      (org_id, grant_id, seq, hash, author_org, kind, envelope))

struct ListGrantEventsParams {
  OrgID org_id;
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

struct SetGrantDeliveryParams {
  OrgID org_id;
  std::string id;
  std::string delivery;
};
BOOST_DESCRIBE_STRUCT(SetGrantDeliveryParams, (), (org_id, id, delivery))

struct SetGrantUseGroupsParams {
  OrgID org_id;
  std::string id;
  std::vector<std::string> use_groups;
};
BOOST_DESCRIBE_STRUCT(SetGrantUseGroupsParams, (), (org_id, id, use_groups))

// Every column of a grant but created_at, updated_at, delivery and
// use_groups, in the table's order.
struct UpsertGrantParams {
  std::string id;
  OrgID org_id;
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
  GrantState state{};
  Bytes offer;
  std::optional<Bytes> acceptance;
  std::string visibility;
  GrantSide my_role{};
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

struct UpsertFedPeerParams {
  OrgID org_id;
  std::string foreign_org;
  std::string handle;
  int64_t trust_epoch = 0;
  Bytes trust_env;
  std::vector<std::string> urls;
};
BOOST_DESCRIBE_STRUCT(UpsertFedPeerParams, (),
                      (org_id, foreign_org, handle, trust_epoch, trust_env, urls))

struct UpsertPartnerCAParams {
  OrgID org_id;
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

struct AddGrantIntakeAllowParams {
  OrgID org_id;
  std::string peer_org;
  std::string handle;
  std::string added_by;
};
BOOST_DESCRIBE_STRUCT(AddGrantIntakeAllowParams, (), (org_id, peer_org, handle, added_by))

struct InsertGrantDeniedParams {
  OrgID org_id;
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

// Grants and grant documents.
Result<int64_t> CountGrantsWithPeer(const Context& ctx, DBTX& db,
                                    const CountGrantsWithPeerParams& args);

Result<int64_t> CountPendingOffers(const Context& ctx, DBTX& db,
                                   const CountPendingOffersParams& args);

Status DeleteGrant(const Context& ctx, DBTX& db, const OrgAndId& args);

Status DeleteGrantDocs(const Context& ctx, DBTX& db, const OrgAndGrant& args);

// not_after: now.
Result<std::vector<ExpireGrantsRow>> ExpireGrants(const Context& ctx, DBTX& db,
                                                  const OrgAndNotAfter& args);

Result<Grant> GetGrant(const Context& ctx, DBTX& db, const OrgAndId& args);

// Holds the grant's row lock until the transaction ends.
Result<Grant> GetGrantForUpdate(const Context& ctx, DBTX& db, const OrgAndId& args);

Status InsertGrantDoc(const Context& ctx, DBTX& db, const InsertGrantDocParams& args);

Result<std::vector<GrantDoc>> ListGrantDocs(const Context& ctx, DBTX& db, const OrgAndGrant& args);

Result<std::vector<ListGrantEventsRow>> ListGrantEvents(const Context& ctx, DBTX& db,
                                                        const ListGrantEventsParams& args);

Result<std::vector<Grant>> ListGrants(const Context& ctx, DBTX& db, const OrgID& args);

// not_after: now.
Result<std::vector<Grant>> ListLiveGrants(const Context& ctx, DBTX& db, const OrgAndNotAfter& args);

// not_after: now.
Result<std::vector<Grant>> ListPickedGrants(const Context& ctx, DBTX& db,
                                            const OrgAndNotAfter& args);

Status SetGrantDelivery(const Context& ctx, DBTX& db, const SetGrantDeliveryParams& args);

Result<int64_t> SetGrantUseGroups(const Context& ctx, DBTX& db,
                                  const SetGrantUseGroupsParams& args);

// The terms fixed by the offer (parties, resources, groups, ports, names,
// the offer itself, visibility and role) are never rewritten by a later
// document of the chain.
Status UpsertGrant(const Context& ctx, DBTX& db, const UpsertGrantParams& args);

// Federation peers, partner CAs, intake and denials.
Result<FedPeer> GetFedPeer(const Context& ctx, DBTX& db, const OrgAndForeignOrg& args);

// A trust document with a lower epoch than the stored one never replaces it.
Status UpsertFedPeer(const Context& ctx, DBTX& db, const UpsertFedPeerParams& args);

Result<std::vector<PartnerCa>> ListPartnerCAs(const Context& ctx, DBTX& db, const OrgID& args);

// A fingerprint keeps the org, PEM and networks it was first admitted with.
Status UpsertPartnerCA(const Context& ctx, DBTX& db, const UpsertPartnerCAParams& args);

Result<int64_t> DeletePartnerCAsOf(const Context& ctx, DBTX& db, const OrgAndForeignOrg& args);

Status AddGrantIntakeAllow(const Context& ctx, DBTX& db, const AddGrantIntakeAllowParams& args);

// 1 when the peer is on the list, 0 when not (never kErrNoRows).
Result<int64_t> GrantIntakeAllowed(const Context& ctx, DBTX& db, const OrgAndPeerOrg& args);

Result<std::vector<GrantIntakeAllow>> ListGrantIntakeAllow(const Context& ctx, DBTX& db,
                                                           const OrgID& args);

Result<int64_t> RemoveGrantIntakeAllow(const Context& ctx, DBTX& db, const OrgAndPeerOrg& args);

// Locks the org's own row until the transaction ends; kErrNoRows outside
// the org's scope.
Result<std::string> LockOrgForIntake(const Context& ctx, DBTX& db, const OrgID& args);

Status InsertGrantDenied(const Context& ctx, DBTX& db, const InsertGrantDeniedParams& args);

Result<GrantDenied> GetGrantDenied(const Context& ctx, DBTX& db, const OrgAndGrant& args);

// not_after: the cut-off: tombstones of offers that ended before it go.
Result<int64_t> PruneGrantDenied(const Context& ctx, DBTX& db, const OrgAndNotAfter& args);

}  // namespace korvel::store::db
