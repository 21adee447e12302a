// Whole-row records of the access, tech, home-approval and job tables as the
// queries read them: one field per column in the table's column
// order, named after the column, nullable columns as std::optional (an admin
// device's status is the enum of base/admin_device_state.h and a tech
// device's that of base/tech_device_state.h, a role that of base/role.h, read
// and written as their
// stored texts). Plain values; safe to share read-only between threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/approval_kind.h"
#include "base/approval_state.h"
#include "base/cert_state.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/role.h"
#include "base/tech_device_state.h"
#include "base/timefmt.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// One role of one person in an org, from one source ("direct" or
// "oidc-rule:<rule id>").
struct RoleBinding {
  OrgID org_id;
  std::string user_id;
  Role role{};
  std::string source;
  Time created_at{};
  Time updated_at{};
  bool operator==(const RoleBinding&) const = default;
};
BOOST_DESCRIBE_STRUCT(RoleBinding, (), (org_id, user_id, role, source, created_at, updated_at))

// An identity-provider rule: a claim value that grants a role.
struct OidcTrustRule {
  OrgID org_id;
  std::string id;
  std::string issuer;
  std::string client_id;
  std::string claim;
  std::string value;
  Role role{};
  json::RawJson mfa_claim;
  bool auto_approve_devices = false;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> home_org;
  bool operator==(const OidcTrustRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(OidcTrustRule, (),
                      (org_id, id, issuer, client_id, claim, value, role, mfa_claim,
                       auto_approve_devices, created_at, updated_at, home_org))

// A person's computer that signs admin requests in an org.
struct AdminDevice {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  AdminDeviceStatus status{};
  std::optional<std::string> approved_by;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::string os;
  std::string ip;
  json::RawJson passkey;
  std::optional<Time> expires_at;
  std::optional<std::string> invited_by;
  std::optional<std::string> outside_local;
  std::optional<std::string> outside_home;
  std::optional<Time> local_until;
  bool operator==(const AdminDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdminDevice, (),
                      (org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os,
                       ip, passkey, expires_at, invited_by, outside_local, outside_home,
                       local_until))

// One pending or decided decision. `decision` is JSON text kept in a bytea
// column; statements that write it bind it as bytes (see JsonBytea).
struct Approval {
  std::string id;
  OrgID org_id;
  ApprovalKind kind{};
  json::RawJson subject;
  std::string requested_by;
  ApprovalState state{};
  std::optional<std::string> decided_by;
  std::optional<Time> decided_at;
  Time created_at{};
  Time updated_at{};
  std::optional<json::RawJson> decision;
  std::optional<Time> expires_at;
  bool operator==(const Approval&) const = default;
};
BOOST_DESCRIBE_STRUCT(Approval, (),
                      (id, org_id, kind, subject, requested_by, state, decided_by, decided_at,
                       created_at, updated_at, decision, expires_at))

// JSON text bound to a bytea column: sent as the bytes of the text, so a
// backslash in the JSON is never read as a bytea escape.
struct JsonBytea {
  std::string text;
  bool operator==(const JsonBytea&) const = default;
};

// The first time a computer of a person from another home org acted here.
struct OutsideDevice {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string home_org;
  Time first_seen{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const OutsideDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutsideDevice, (),
                      (org_id, kid, user_id, home_org, first_seen, created_at, updated_at))

// An Owner passkey the signer bound to an org.
struct OwnerCredential {
  OrgID org_id;
  std::string user_id;
  Bytes credential_id;
  Bytes public_key;
  int64_t sign_count = 0;
  std::string bound_by;
  Time created_at{};
  Time updated_at{};
  bool operator==(const OwnerCredential&) const = default;
};
BOOST_DESCRIBE_STRUCT(OwnerCredential, (),
                      (org_id, user_id, credential_id, public_key, sign_count, bound_by, created_at,
                       updated_at))

// One computer key of one person that may mint tech certificates.
struct TechDevice {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  TechDeviceStatus status{};
  std::optional<std::string> approved_by;
  bool auto_ = false;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::optional<Time> last_mint_at;
  std::optional<bool> tpm_proven;
  std::optional<std::string> outside_local;
  std::optional<std::string> outside_home;
  std::optional<Time> local_until;
  bool operator==(const TechDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechDevice, (),
                      (org_id, kid, user_id, status, approved_by, auto_, created_at, updated_at,
                       name, last_mint_at, tpm_proven, outside_local, outside_home, local_until))

// A computer key blocked for every person of the org.
struct TechDeviceBlock {
  OrgID org_id;
  std::string kid;
  std::string blocked_by;
  std::string reason;
  Time created_at{};
  Time updated_at{};
  bool operator==(const TechDeviceBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechDeviceBlock, (),
                      (org_id, kid, blocked_by, reason, created_at, updated_at))

// The first use here of a tech device approved in the person's home org.
struct OutsideTechDevice {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string home_org;
  Time first_seen{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const OutsideTechDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutsideTechDevice, (),
                      (org_id, kid, user_id, home_org, first_seen, created_at, updated_at))

// A person's admin key and machine key proved to sit on one computer.
struct ComputerLink {
  OrgID org_id;
  std::string user_id;
  std::string admin_kid;
  std::string tech_kid;
  std::string link;
  std::string source;
  std::optional<std::string> join_id;
  Time created_at{};
  Time updated_at{};
  bool operator==(const ComputerLink&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerLink, (),
                      (org_id, user_id, admin_kid, tech_kid, link, source, join_id, created_at,
                       updated_at))

// One issued tech certificate.
struct TechMint {
  OrgID org_id;
  std::string user_id;
  std::string kid;
  std::string cert_fp;
  Time issued_at{};
  Time not_after{};
  std::optional<std::string> approval_id;
  std::string reason;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> id;
  TechMintState state{};
  std::optional<Bytes> host_pub;
  std::optional<IPAddr> v6_addr;
  std::optional<IPAddr> v4_addr;
  std::vector<std::string> caps;
  std::optional<json::RawJson> agent;
  std::optional<Time> home_until;
  bool operator==(const TechMint&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechMint, (),
                      (org_id, user_id, kid, cert_fp, issued_at, not_after, approval_id, reason,
                       created_at, updated_at, id, state, host_pub, v6_addr, v4_addr, caps, agent,
                       home_until))

// A client org's kept answer from a person's home org.
struct HomeApproval {
  OrgID org_id;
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
  Time created_at{};
  Time updated_at{};
  bool operator==(const HomeApproval&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeApproval, (),
                      (org_id, home_org, kid, user_id, kind, status, envelope, trust, rev, epoch,
                       iat, not_after, asked_at, created_at, updated_at))

// A home org's record of an org it answered about a key and person.
struct HomeApprovalsIssued {
  OrgID org_id;
  std::string kid;
  std::string user_id;
  std::string aud;
  std::string kind;
  Time last_asked{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const HomeApprovalsIssued&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeApprovalsIssued, (),
                      (org_id, kid, user_id, aud, kind, last_asked, created_at, updated_at))

// The scheduler's bookkeeping of one job.
struct JobRun {
  std::string name;
  std::optional<Time> last_start;
  std::optional<Time> last_ok;
  std::optional<std::string> last_error;
  int64_t runs = 0;
  Time created_at{};
  Time updated_at{};
  bool operator==(const JobRun&) const = default;
};
BOOST_DESCRIBE_STRUCT(JobRun, (),
                      (name, last_start, last_ok, last_error, runs, created_at, updated_at))

// One reaper plan of an org.
struct ReapPlan {
  OrgID org_id;
  std::string run_id;
  json::RawJson plan;
  std::string state;
  Time created_at{};
  Time updated_at{};
  bool operator==(const ReapPlan&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReapPlan, (), (org_id, run_id, plan, state, created_at, updated_at))

}  // namespace korvel::store::db

namespace korvel::store {

template <>
struct PgCodec<db::JsonBytea> {
  static void Encode(const db::JsonBytea& v, Param& p) { p.SetBinary(oid::kBytea, v.text); }
};

}  // namespace korvel::store

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Approval>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::OidcTrustRule>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::OutsideDevice>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::RoleBinding>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::JobRun>);
