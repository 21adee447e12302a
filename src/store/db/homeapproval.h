// The home approval query file: a client org's kept answers from people's
// home orgs, its floors per home and its first-use acknowledgements; a home
// org's record of whom it answered and its revocation counter; and the
// client org's own local approvals of outside devices (marked admin_devices
// and tech_devices rows). One fixed statement per method; no state besides
// the executor, so thread-safety is the executor's.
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
#include "store/db/models_access.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

// --- home approvals ---------------------------------------------------------

struct GetHomeApprovalParams {
  std::string org_id;
  std::string home_org;
  std::string kid;
  std::string user_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(GetHomeApprovalParams, (), (org_id, home_org, kid, user_id, kind))

struct ListNewestHomeApprovalsParams {
  std::string org_id;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(ListNewestHomeApprovalsParams, (), (org_id, home_org))

struct UpsertHomeApprovalParams {
  std::string org_id;
  std::string home_org;
  std::string kid;
  std::string user_id;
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

struct DeleteHomeApprovalParams {
  std::string org_id;
  std::string home_org;
  std::string kid;
  std::string user_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(DeleteHomeApprovalParams, (), (org_id, home_org, kid, user_id, kind))

struct GetHomeSeenParams {
  std::string org_id;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(GetHomeSeenParams, (), (org_id, home_org))

struct GetHomeSeenRow {
  int64_t rev = 0;
  int64_t epoch = 0;
  bool operator==(const GetHomeSeenRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetHomeSeenRow, (), (rev, epoch))

struct RaiseHomeSeenParams {
  std::string org_id;
  std::string home_org;
  int64_t rev = 0;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(RaiseHomeSeenParams, (), (org_id, home_org, rev, epoch))

struct HasHomeFirstUseParams {
  std::string org_id;
  std::string home_org;
  std::string kid;
  std::string user_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(HasHomeFirstUseParams, (), (org_id, home_org, kid, user_id, kind))

struct NoteHomeFirstUseParams {
  std::string org_id;
  std::string home_org;
  std::string kid;
  std::string user_id;
  std::string kind;
  int64_t ack_rev = 0;
  Time acked_at{};
};
BOOST_DESCRIBE_STRUCT(NoteHomeFirstUseParams, (),
                      (org_id, home_org, kid, user_id, kind, ack_rev, acked_at))

struct GetHomeApprovalIssuedParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(GetHomeApprovalIssuedParams, (), (org_id, kid, user_id, aud, kind))

struct ListHomeApprovalsIssuedByKidParams {
  std::string org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(ListHomeApprovalsIssuedByKidParams, (), (org_id, kid))

struct NoteHomeApprovalIssuedParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
  Time last_asked{};
};
BOOST_DESCRIBE_STRUCT(NoteHomeApprovalIssuedParams, (),
                      (org_id, kid, user_id, aud, kind, last_asked))

// --- local approvals of outside devices -------------------------------------

struct FileOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> outside_local;
  std::optional<std::string> outside_home;
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(FileOutsideLocalAdminParams, (),
                      (org_id, kid, user_id, outside_local, outside_home, local_until))

struct FileOutsideLocalTechParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> outside_local;
  std::optional<std::string> outside_home;
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(FileOutsideLocalTechParams, (),
                      (org_id, kid, user_id, outside_local, outside_home, local_until))

struct ReFileOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> outside_local;
  std::optional<Time> local_until;    // the new end
  std::optional<Time> local_until_2;  // the time the stored end must have reached
};
BOOST_DESCRIBE_STRUCT(ReFileOutsideLocalAdminParams, (),
                      (org_id, kid, user_id, outside_local, local_until, local_until_2))

struct ReFileOutsideLocalTechParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> outside_local;
  std::optional<Time> local_until;
  std::optional<Time> local_until_2;
};
BOOST_DESCRIBE_STRUCT(ReFileOutsideLocalTechParams, (),
                      (org_id, kid, user_id, outside_local, local_until, local_until_2))

struct ApproveOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(ApproveOutsideLocalAdminParams, (),
                      (org_id, kid, user_id, approved_by, local_until))

struct ApproveOutsideLocalTechParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
  std::optional<Time> local_until;
};
BOOST_DESCRIBE_STRUCT(ApproveOutsideLocalTechParams, (),
                      (org_id, kid, user_id, approved_by, local_until))

struct ClientRevokeOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(ClientRevokeOutsideLocalAdminParams, (), (org_id, kid, user_id, approved_by))

struct HomeRevokeOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(HomeRevokeOutsideLocalAdminParams, (), (org_id, kid, user_id))

struct HomeRevokeOutsideLocalTechParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(HomeRevokeOutsideLocalTechParams, (), (org_id, kid, user_id))

struct RetireOutsideLocalAdminParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(RetireOutsideLocalAdminParams, (), (org_id, kid, user_id))

struct RetireOutsideLocalTechParams {
  std::string org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(RetireOutsideLocalTechParams, (), (org_id, kid, user_id))

class HomeApprovalQueries : protected virtual QueryBase {
 public:
  // Home approvals: the client org's side.
  Result<HomeApproval> GetHomeApproval(const Context& ctx, const GetHomeApprovalParams& arg);
  Result<std::vector<HomeApproval>> ListHomeApprovals(const Context& ctx,
                                                      const std::string& org_id);
  Result<std::vector<HomeApproval>> ListNewestHomeApprovals(
      const Context& ctx, const ListNewestHomeApprovalsParams& arg);
  Result<int64_t> UpsertHomeApproval(const Context& ctx, const UpsertHomeApprovalParams& arg);
  Result<int64_t> DeleteHomeApproval(const Context& ctx, const DeleteHomeApprovalParams& arg);
  Result<GetHomeSeenRow> GetHomeSeen(const Context& ctx, const GetHomeSeenParams& arg);
  Result<int64_t> RaiseHomeSeen(const Context& ctx, const RaiseHomeSeenParams& arg);
  Result<bool> HasHomeFirstUse(const Context& ctx, const HasHomeFirstUseParams& arg);
  Status NoteHomeFirstUse(const Context& ctx, const NoteHomeFirstUseParams& arg);

  // Home approvals: the home org's side.
  Result<HomeApprovalsIssued> GetHomeApprovalIssued(const Context& ctx,
                                                    const GetHomeApprovalIssuedParams& arg);
  Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssued(const Context& ctx,
                                                                   const std::string& org_id);
  Result<std::vector<HomeApprovalsIssued>> ListHomeApprovalsIssuedByKid(
      const Context& ctx, const ListHomeApprovalsIssuedByKidParams& arg);
  Status NoteHomeApprovalIssued(const Context& ctx, const NoteHomeApprovalIssuedParams& arg);
  Result<int64_t> RaiseHomeRev(const Context& ctx, const std::string& org_id);

  // Local approvals of outside devices.
  Result<int64_t> FileOutsideLocalAdmin(const Context& ctx, const FileOutsideLocalAdminParams& arg);
  Result<int64_t> FileOutsideLocalTech(const Context& ctx, const FileOutsideLocalTechParams& arg);
  Result<int64_t> ReFileOutsideLocalAdmin(const Context& ctx,
                                          const ReFileOutsideLocalAdminParams& arg);
  Result<int64_t> ReFileOutsideLocalTech(const Context& ctx,
                                         const ReFileOutsideLocalTechParams& arg);
  Result<int64_t> ApproveOutsideLocalAdmin(const Context& ctx,
                                           const ApproveOutsideLocalAdminParams& arg);
  Result<int64_t> ApproveOutsideLocalTech(const Context& ctx,
                                          const ApproveOutsideLocalTechParams& arg);
  Result<int64_t> ClientRevokeOutsideLocalAdmin(const Context& ctx,
                                                const ClientRevokeOutsideLocalAdminParams& arg);
  Result<int64_t> HomeRevokeOutsideLocalAdmin(const Context& ctx,
                                              const HomeRevokeOutsideLocalAdminParams& arg);
  Result<int64_t> HomeRevokeOutsideLocalTech(const Context& ctx,
                                             const HomeRevokeOutsideLocalTechParams& arg);
  Result<int64_t> RetireOutsideLocalAdmin(const Context& ctx,
                                          const RetireOutsideLocalAdminParams& arg);
  Result<int64_t> RetireOutsideLocalTech(const Context& ctx,
                                         const RetireOutsideLocalTechParams& arg);

  // Every statement of this query file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
