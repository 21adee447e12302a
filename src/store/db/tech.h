// The tech query file: tech devices, blocks on computer keys, outside tech
// devices, computer links, retired keys, tech mints, the lease of a tech
// address and the denial of pending tech-device approvals. Each statement is
// one typed function, written at build time from its text in
// store/db/tech_sql.h; nothing else is kept, so thread-safety is the
// executor's.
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
#include "base/tech_device_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- tech devices, blocks, outside tech devices, links, retired keys -------

struct InsertTechDeviceParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  // The braces give the enum its zero value, not an "unset" marker, so set it on purpose.
  TechDeviceStatus status{};
  // nullopt and an empty string are different values here; leave it unset when nobody approved the
  // device.
  std::optional<std::string> approved_by;
  // The trailing underscore is needed because auto is a C++ keyword.
  bool auto_ = false;
  std::string name;
  // Three states: proven, not proven and not known. Testing the optional itself only asks whether
  // a value is present, so a stored false would pass that test; look at the contained value.
  std::optional<bool> tpm_proven;
};
// Keep this list in the order of the statement's parameters. In tag_lists.h, for example, org_id
// and now are described in that order and are $1 and $2 of ListLiveJoinCodes. A member left out
// still compiles but is invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(InsertTechDeviceParams, (),
                      (org_id, kid, user_id, status, approved_by, auto_, name, tpm_proven))

struct ApprovePendingTechDeviceParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  // Optional here too, so an approval without a named approver can be expressed.
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(ApprovePendingTechDeviceParams, (), (org_id, kid, user_id, approved_by))

struct SetTechDeviceStatusParams {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  // The new status. Since it defaults to the enum's zero value, a forgotten assignment still
  // compiles and asks for that status.
  TechDeviceStatus status{};
  std::optional<std::string> approved_by;
};
BOOST_DESCRIBE_STRUCT(SetTechDeviceStatusParams, (), (org_id, kid, user_id, status, approved_by))

struct InsertTechDeviceBlockParams {
  OrgID org_id;
  std::string kid;
  std::string blocked_by;
  // A plain string cannot be NULL, so a block without a reason carries an empty one.
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(InsertTechDeviceBlockParams, (), (org_id, kid, blocked_by, reason))

struct InsertOutsideTechDeviceParams {
  OrgID org_id;
  // The key and the person have their own types here, while InsertTechDeviceParams uses
  // std::string for both; values moved between the two structs may need converting.
  KeyID kid;
  PersonID user_id;
  // A second org next to org_id, kept as a plain string; do not mix up the two.
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(InsertOutsideTechDeviceParams, (), (org_id, kid, user_id, home_org))

struct GetComputerLinkByAdminParams {
  OrgID org_id;
  // The org and this key are enough to find the link, with no user needed.
  std::string admin_kid;
};
BOOST_DESCRIBE_STRUCT(GetComputerLinkByAdminParams, (), (org_id, admin_kid))

struct GetComputerLinkByTechParams {
  OrgID org_id;
  // The tech side needs the person as well as the key, unlike the lookup by admin key.
  std::string user_id;
  std::string tech_kid;
};
BOOST_DESCRIBE_STRUCT(GetComputerLinkByTechParams, (), (org_id, user_id, tech_kid))

struct InsertComputerLinkParams {
  OrgID org_id;
  std::string user_id;
  // admin_kid and tech_kid are neighbours of the same type, so swapping them in a positional
  // initialiser compiles without complaint.
  std::string admin_kid;
  std::string tech_kid;
  std::string link;
  std::string source;
  // Unset for a link that did not come from a join.
  std::optional<std::string> join_id;
};
BOOST_DESCRIBE_STRUCT(InsertComputerLinkParams, (),
                      (org_id, user_id, admin_kid, tech_kid, link, source, join_id))

struct InsertRetiredKeyParams {
  OrgID org_id;
  std::string kid;
  std::string device_id;
  std::string retired_by;
};
BOOST_DESCRIBE_STRUCT(InsertRetiredKeyParams, (), (org_id, kid, device_id, retired_by))

// --- tech mints, the tech lease, pending tech approvals ---------------------

struct InsertTechMintParams {
  OrgID org_id;
  std::string user_id;
  std::string kid;
  std::string cert_fp;
  // issued_at and not_after share a type and stand side by side; a swap compiles but gives the
  // mint a reversed lifetime.
  Time issued_at{};
  Time not_after{};
  // nullopt for a mint that needed no approval.
  std::optional<std::string> approval_id;
  std::string reason;
  // Optional, but GetTechMintParams also names a mint by id. SQL equality never matches NULL, so a
  // mint stored without an id cannot be found by comparing ids.
  std::optional<std::string> id;
  std::optional<Bytes> host_pub;
  // The two addresses are independent: the types allow both, either one or neither.
  std::optional<IPAddr> v6_addr;
  std::optional<IPAddr> v4_addr;
  std::vector<std::string> caps;  // never NULL: pass an empty list
  // nullopt means no agent at all, which differs from a present value whose JSON text is null.
  std::optional<json::RawJson> agent;
};
// All fourteen members are listed in declaration order; a new field must be added to the struct,
// to this list and to the statement together.
BOOST_DESCRIBE_STRUCT(InsertTechMintParams, (),
                      (org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason, id,
                       host_pub, v6_addr, v4_addr, caps, agent))

struct GetTechMintParams {
  OrgID org_id;
  // Set this before the call: the type allows nullopt, but an SQL equality test against NULL
  // matches no row.
  std::optional<std::string> id;
};
BOOST_DESCRIBE_STRUCT(GetTechMintParams, (), (org_id, id))

struct ListLiveTechMintsParams {
  OrgID org_id;
  PersonID user_id;
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(ListLiveTechMintsParams, (), (org_id, user_id, not_after))

struct ListLiveTechMintPairsRow {
  std::string kid;
  std::string user_id;
  // Equality needs both members to match: the same kid with two users makes two different pairs.
  // No ordering is defined, so sorting these rows needs a comparator.
  bool operator==(const ListLiveTechMintPairsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListLiveTechMintPairsRow, (), (kid, user_id))

struct ListLiveUncarriedTechMintPairsRow {
  std::string kid;
  std::string user_id;
  // Compares rows of this type only. ListLiveTechMintPairsRow has the same members but is a
  // separate type, so results of the two reads must be compared member by member.
  bool operator==(const ListLiveUncarriedTechMintPairsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListLiveUncarriedTechMintPairsRow, (), (kid, user_id))

struct ListCarriedTechMintsPastParams {
  OrgID org_id;
  // Pass a real time. In SQL a comparison with NULL is neither true nor false, and a WHERE clause
  // drops such rows.
  std::optional<Time> home_until;
};
BOOST_DESCRIBE_STRUCT(ListCarriedTechMintsPastParams, (), (org_id, home_until))

struct ListCarriedTechMintsPastRow {
  std::string kid;
  std::string user_id;
  bool operator==(const ListCarriedTechMintsPastRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListCarriedTechMintsPastRow, (), (kid, user_id))

struct CountTechMintsSinceParams {
  OrgID org_id;
  std::string user_id;
  // The start of the counting window, worked out by the caller: for the last 24 hours, pass the
  // current time minus 24 hours.
  Time issued_at{};
};
BOOST_DESCRIBE_STRUCT(CountTechMintsSinceParams, (), (org_id, user_id, issued_at))

struct SetTechMintStateParams {
  OrgID org_id;
  std::optional<std::string> id;
  // Free text, unlike the TechDeviceStatus enum used for devices, so the compiler will not catch a
  // misspelled state.
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetTechMintStateParams, (), (org_id, id, state))

struct TechMintHomeUntilParams {
  OrgID org_id;
  std::optional<std::string> id;
  std::optional<Time> home_until;
};
BOOST_DESCRIBE_STRUCT(TechMintHomeUntilParams, (), (org_id, id, home_until))

struct InsertHeldLeaseParams {
  OrgID org_id;
  IPAddr addr;
  // May be absent, so code that reads leases back cannot assume a device behind each address.
  std::optional<std::string> device_id;
  std::string purpose;
  // nullopt records no end time, which is not the same as an end already past.
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(InsertHeldLeaseParams, (), (org_id, addr, device_id, purpose, held_until))

struct DenyPendingTechApprovalsParams {
  OrgID org_id;
  std::string column2;  // the key id
  // The default is the widest choice: an object whose column3 was never filled in denies the key's
  // approvals for every person. With a user id there, only that person's are denied.
  std::string column3;  // the person, or empty for every person
  std::optional<std::string> decided_by;
};
BOOST_DESCRIBE_STRUCT(DenyPendingTechApprovalsParams, (), (org_id, column2, column3, decided_by))

// Tech devices.
Result<TechDevice> GetTechDevice(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args);

Result<std::vector<TechDevice>> ListTechDevices(const Context& ctx, DBTX& db, const OrgID& args);

Status InsertTechDevice(const Context& ctx, DBTX& db, const InsertTechDeviceParams& args);

// Use this instead of SetTechDeviceStatus to approve a waiting device: it takes no status, so the
// caller cannot send a wrong one.
Result<int64_t> ApprovePendingTechDevice(const Context& ctx, DBTX& db,
                                         const ApprovePendingTechDeviceParams& args);

Result<int64_t> SetTechDeviceStatus(const Context& ctx, DBTX& db,
                                    const SetTechDeviceStatusParams& args);

Status TouchTechDevice(const Context& ctx, DBTX& db, const OrgKidAndUser& args);

Result<int64_t> DeleteRevokedTechDevice(const Context& ctx, DBTX& db, const OrgKeyAndPerson& args);

// Blocks on computer keys.
Result<TechDeviceBlock> GetTechDeviceBlock(const Context& ctx, DBTX& db, const OrgAndKid& args);

Result<std::vector<TechDeviceBlock>> ListTechDeviceBlocks(const Context& ctx, DBTX& db,
                                                          const OrgID& args);

Result<int64_t> InsertTechDeviceBlock(const Context& ctx, DBTX& db,
                                      const InsertTechDeviceBlockParams& args);

Result<int64_t> DeleteTechDeviceBlock(const Context& ctx, DBTX& db, const OrgKey& args);

// Outside tech devices.
Result<OutsideTechDevice> GetOutsideTechDevice(const Context& ctx, DBTX& db,
                                               const OrgKeyAndPerson& args);

Result<std::vector<OutsideTechDevice>> ListOutsideTechDevices(const Context& ctx, DBTX& db,
                                                              const OrgID& args);

Result<std::vector<OutsideTechDevice>> ListOutsideTechDevicesByKid(const Context& ctx, DBTX& db,
                                                                   const OrgAndKid& args);

// Succeeding without an error is not the whole answer; the number has to be read as well.
Result<int64_t> InsertOutsideTechDevice(const Context& ctx, DBTX& db,
                                        const InsertOutsideTechDeviceParams& args);

Result<std::vector<std::string>> UserOutsideTechDevices(const Context& ctx, DBTX& db,
                                                        const OrgAndUser& args);

// Computer links and retired keys.
Result<ComputerLink> GetComputerLinkByAdmin(const Context& ctx, DBTX& db,
                                            const GetComputerLinkByAdminParams& args);

Result<ComputerLink> GetComputerLinkByTech(const Context& ctx, DBTX& db,
                                           const GetComputerLinkByTechParams& args);

Result<int64_t> InsertComputerLink(const Context& ctx, DBTX& db,
                                   const InsertComputerLinkParams& args);

Status InsertRetiredKey(const Context& ctx, DBTX& db, const InsertRetiredKeyParams& args);

Result<bool> IsRetiredKey(const Context& ctx, DBTX& db, const OrgNamedKey& args);

// Tech mints.
Status InsertTechMint(const Context& ctx, DBTX& db, const InsertTechMintParams& args);

Result<TechMint> GetTechMint(const Context& ctx, DBTX& db, const GetTechMintParams& args);

Result<std::vector<TechMint>> ListTechMints(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::vector<TechMint>> ListLiveTechMints(const Context& ctx, DBTX& db,
                                                const ListLiveTechMintsParams& args);

Result<std::vector<TechMint>> ListLiveTechMintsByKid(const Context& ctx, DBTX& db,
                                                     const OrgNamedKey& args);

Result<std::vector<TechMint>> ListLiveTechMintsByKidUser(const Context& ctx, DBTX& db,
                                                         const OrgKidAndUser& args);

Result<std::vector<ListLiveTechMintPairsRow>> ListLiveTechMintPairs(const Context& ctx, DBTX& db,
                                                                    const OrgAndNotAfter& args);

Result<std::vector<ListLiveUncarriedTechMintPairsRow>> ListLiveUncarriedTechMintPairs(
    const Context& ctx, DBTX& db, const OrgAndNotAfter& args);

Result<std::vector<ListCarriedTechMintsPastRow>> ListCarriedTechMintsPast(
    const Context& ctx, DBTX& db, const ListCarriedTechMintsPastParams& args);

// Counts for one user in one org; a limit across several users needs a call for each.
Result<int64_t> CountTechMintsSince(const Context& ctx, DBTX& db,
                                    const CountTechMintsSinceParams& args);

Result<int64_t> ExpireTechMints(const Context& ctx, DBTX& db, const OrgAndNotAfter& args);

Status SetTechMintState(const Context& ctx, DBTX& db, const SetTechMintStateParams& args);

Status SetTechMintHomeUntil(const Context& ctx, DBTX& db, const TechMintHomeUntilParams& args);

Result<int64_t> RaiseTechMintHomeUntil(const Context& ctx, DBTX& db,
                                       const TechMintHomeUntilParams& args);

// The tech address lease and pending tech-device approvals.
Status InsertHeldLease(const Context& ctx, DBTX& db, const InsertHeldLeaseParams& args);

// Fill column2 with the key id and column3 with the person; the field names follow the statement's
// parameter positions, not their meaning.
Result<std::vector<std::string>> DenyPendingTechApprovals(
    const Context& ctx, DBTX& db, const DenyPendingTechApprovalsParams& args);

}  // namespace korvel::store::db
