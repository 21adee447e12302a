// The home approval query file: a client org's kept answers from people's home
// orgs, its floors per home and its first-use acknowledgements; a home org's
// record of whom it answered and its revocation counter; and the client org's
// own local approvals of outside devices (marked admin_devices and tech_devices
// rows). Each statement is one typed function, written at build time from its
// text in store/db/homeapproval_sql.h; nothing else is kept, so thread-safety
// is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- home approvals ---------------------------------------------------------

// One approval: the org, the home org, the key, the person and the kind.
struct HomeApprovalKey {
  OrgID org_id;
  OrgID home_org;
  KeyID kid;
  PersonID user_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(HomeApprovalKey, (), (org_id, home_org, kid, user_id, kind))

struct UpsertHomeApprovalParams {
  OrgID org_id;
  OrgID home_org;
  KeyID kid;
  PersonID user_id;
  std::string kind;
  std::string status;
  Bytes envelope;
  Bytes trust;
  int64_t rev = 0;
  int64_t epoch = 0;
  Time iat{};
  Time not_after{};
  Time asked_at{};
};
BOOST_DESCRIBE_STRUCT(UpsertHomeApprovalParams, (),
                      (org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch,
                       iat, not_after, asked_at))

struct GetHomeSeenRow {
  int64_t rev = 0;
  int64_t epoch = 0;
  bool operator==(const GetHomeSeenRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetHomeSeenRow, (), (rev, epoch))

struct RaiseHomeSeenParams {
  OrgID org_id;
  OrgID home_org;
  int64_t rev = 0;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(RaiseHomeSeenParams, (), (org_id, home_org, rev, epoch))

struct NoteHomeFirstUseParams {
  OrgID org_id;
  OrgID home_org;
  KeyID kid;
  PersonID user_id;
  std::string kind;
  int64_t ack_rev = 0;
  Time acked_at{};
};
BOOST_DESCRIBE_STRUCT(NoteHomeFirstUseParams, (),
                      (org_id, home_org, kid, user_id, kind, ack_rev, acked_at))

struct GetHomeApprovalIssuedParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(GetHomeApprovalIssuedParams, (), (org_id, kid, user_id, aud, kind))

struct NoteHomeApprovalIssuedParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
  Time last_asked{};
};
BOOST_DESCRIBE_STRUCT(NoteHomeApprovalIssuedParams, (),
                      (org_id, kid, user_id, aud, kind, last_asked))

// --- local approvals of outside devices -------------------------------------

struct FileOutsideLocalParams {
  OrgID org_id;
  EmptyIfNone<KeyID> kid;
  EmptyIfNone<PersonID> user_id;
  std::optional<std::string> outside_local;
  std::optional<EmptyIfNone<OrgID>> outside_home;  // NULL, or the home ('' for none)
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(FileOutsideLocalParams, (),
                      (org_id, kid, user_id, outside_local, outside_home, local_until))

struct ReFileOutsideLocalParams {
  OrgID org_id;
  EmptyIfNone<KeyID> kid;
  EmptyIfNone<PersonID> user_id;
  std::optional<std::string> outside_local;
  std::optional<Time> local_until;    // the new end
  std::optional<Time> local_until_2;  // the time the stored end must have reached
};
BOOST_DESCRIBE_STRUCT(ReFileOutsideLocalParams, (),
                      (org_id, kid, user_id, outside_local, local_until, local_until_2))

struct ApproveOutsideLocalParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(ApproveOutsideLocalParams, (),
                      (org_id, kid, user_id, approved_by, local_until))

struct ClientRevokeOutsideLocalAdminParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(ClientRevokeOutsideLocalAdminParams, (), (org_id, kid, user_id, approved_by))

// One local approval of an org as the end of local approval gathers them.
struct LocalApprovalRow {
  std::string kid;
  std::string user_id;
  std::optional<std::string> outside_home;
  bool operator==(const LocalApprovalRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalApprovalRow, (), (kid, user_id, outside_home))

// Home approvals: the client org's side.
Result<HomeApproval> GetHomeApproval(const Context& ctx, DBTX& db, const HomeApprovalKey& args);

Result<std::vector<HomeApproval>> ListHomeApprovals(const Context& ctx, DBTX& db,
                                                    const OrgID& args);

Result<std::vector<HomeApproval>> ListNewestHomeApprovals(const Context& ctx, DBTX& db,
                                                          const OrgAndHomeOrg& args);

Result<int64_t> UpsertHomeApproval(const Context& ctx, DBTX& db,
                                   const UpsertHomeApprovalParams& args);

Result<int64_t> DeleteHomeApproval(const Context& ctx, DBTX& db, const HomeApprovalKey& args);

Result<GetHomeSeenRow> GetHomeSeen(const Context& ctx, DBTX& db, const OrgAndHomeOrg& args);

Result<int64_t> RaiseHomeSeen(const Context& ctx, DBTX& db, const RaiseHomeSeenParams& args);

Result<bool> HasHomeFirstUse(const Context& ctx, DBTX& db, const HomeApprovalKey& args);

Status NoteHomeFirstUse(const Context& ctx, DBTX& db, const NoteHomeFirstUseParams& args);

// Home approvals: the home org's side.
Result<HomeApprovalsIssued> GetHomeApprovalIssued(const Context& ctx, DBTX& db,
                                                  const GetHomeApprovalIssuedParams& args);

Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssued(const Context& ctx, DBTX& db,
                                                                 const OrgID& args);

Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssuedByKid(const Context& ctx, DBTX& db,
                                                                      const OrgAndKid& args);

Status NoteHomeApprovalIssued(const Context& ctx, DBTX& db,
                              const NoteHomeApprovalIssuedParams& args);

Result<int64_t> RaiseHomeRev(const Context& ctx, DBTX& db, const OrgID& args);

// Local approvals of outside devices.
Result<int64_t> FileOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                      const FileOutsideLocalParams& args);

Result<int64_t> FileOutsideLocalTech(const Context& ctx, DBTX& db,
                                     const FileOutsideLocalParams& args);

Result<int64_t> ReFileOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                        const ReFileOutsideLocalParams& args);

Result<int64_t> ReFileOutsideLocalTech(const Context& ctx, DBTX& db,
                                       const ReFileOutsideLocalParams& args);

Result<int64_t> ApproveOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                         const ApproveOutsideLocalParams& args);

Result<int64_t> ApproveOutsideLocalTech(const Context& ctx, DBTX& db,
                                        const ApproveOutsideLocalParams& args);

Result<int64_t> ClientRevokeOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                              const ClientRevokeOutsideLocalAdminParams& args);

Result<int64_t> HomeRevokeOutsideLocalAdmin(const Context& ctx, DBTX& db,
                                            const OrgKeyAndPerson& args);

Result<int64_t> HomeRevokeOutsideLocalTech(const Context& ctx, DBTX& db,
                                           const OrgKeyAndPerson& args);

Result<int64_t> RetireOutsideLocalAdmin(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args);

Result<int64_t> RetireOutsideLocalTech(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args);

// The org's local approvals that still stand or wait (neither revoked here
// nor marked "home-revoked"), by key and person.
Result<std::vector<LocalApprovalRow>> ListStandingLocalAdmin(const Context& ctx, DBTX& db,
                                                             const OrgID& args);

Result<std::vector<LocalApprovalRow>> ListStandingLocalTech(const Context& ctx, DBTX& db,
                                                            const OrgID& args);

}  // namespace korvel::store::db
