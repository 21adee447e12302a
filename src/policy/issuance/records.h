// The records the certificate issuance rules take and give, the refusal they
// return and the fixed lists they consult. Records are plain values owned by
// their callers; the lists and the sentinel never change after start-up and
// may be read from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cert_state.h"
#include "base/cert_subject_kind.h"
#include "base/device_state.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/join_code_kind.h"
#include "base/org_status.h"
#include "base/refusal.h"
#include "base/timefmt.h"

namespace korvel::policy::issuance {

using Duration = std::chrono::nanoseconds;

// The org as issuance sees it.
struct Org {
  OrgStatus Status{};                 // only kActive issues
  IPPrefix V6Prefix;                  // the org's IPv6 /48
  std::optional<IPPrefix> V4Prefix;   // the org's IPv4 range
  bool V4Only = false;                // predecessor-compatible org with a predecessor CA
  std::vector<IPPrefix> CAUnsafe;     // unsafe networks written into the active CA
  std::vector<IPPrefix> NATPrefixes;  // the org's NAT allocations (gateways with a site)
  std::vector<IPAddr> InfraAddrs;     // infrastructure addresses (gateways with egress)
};

// The device to certify.
struct Device {
  std::string ID;
  DeviceKind Kind{};
  std::string Name;
  DeviceStatus Status{};
  std::vector<std::string> Groups;
  IPAddr V6Addr;
  std::optional<IPAddr> V4Addr;
  std::optional<IPPrefix> SiteNATSlice;  // the site's IPv4 NAT slice (gateways)
  std::optional<IPPrefix> SiteNAT64;     // the site's NAT64 prefix (gateways)
  std::vector<IPPrefix> SiteEgress;      // the site's egress prefixes (gateways)
  Bytes HostPub;                         // the recorded host key
  Bytes HostPubNext;                     // the next host key
  bool AllowRekey = false;               // a change of host key is approved
  std::optional<Time> LastSeen;
  Time CreatedAt;       // when the device enrolled
  Bytes JoinCode;       // hash of the join code it enrolled with; empty when none
  Duration Dormancy{};  // the device's own dormancy limit; zero means the default
  std::string SiteID;   // empty when the device has no site
};

// The join code the device enrolled with.
struct Code {
  Bytes Hash;
  JoinCodeKind Kind{};
  std::vector<std::string> Groups;
  std::string CreatedBy;
  bool CreatorIsTech = false;
  bool RequireApproval = false;
  std::optional<DeviceKind> BoundKind;          // none when unbound
  std::string BoundName, BoundHost, BoundSite;  // empty when unbound
  Time ExpiresAt;
  int64_t Used = 0;  // redemptions so far
  int64_t Cap = 0;   // redemptions allowed
  bool Revoked = false;
};

// A certificate record of the device.
struct Cert {
  std::string FP;
  CertState State{};  // live for a usable certificate
  Time NotAfter;
  Bytes HostPub;
  std::vector<std::string> Groups;
};

// The org's issuance policy. The default carries the one tech-mintable
// group "users".
struct Policy {
  std::map<std::string, Duration> Lifetimes;  // by subject kind, or "external"
  std::vector<std::string> TechMintable{"users"};
};

// Everything Decide needs to know about one certificate request.
struct Request {
  std::string Path;  // "renewal", "enrol-code", "external", "edge-infra", ...
  issuance::Org Org;
  issuance::Device Device;
  Bytes HostPub;  // the host key to certify (X25519, 32 bytes)
  std::optional<issuance::Code> Code;
  bool ApprovalOK = false;
  std::optional<Cert> Latest;  // latest staged or live certificate
  bool HostBlocklisted = false;
  bool PriorBlocked = false;
  bool CountersigOK = false;
  issuance::Policy Policy;
  Time Now;
};

// What the certificate holds when the request is granted.
struct Decision {
  std::vector<IPPrefix> UnsafeNetworks;
  std::string Path;               // the request's path, or "external"
  CertSubjectKind SubjectKind{};  // mobile, endpoint or edge
  std::vector<std::string> Groups;
  std::vector<IPPrefix> Networks;
  Time NotBefore;
  Time NotAfter;
  Bytes HostPub;
};

// "issuance: refused": every refusal of the issuance rules wraps it.
extern const Error kErrIssuanceRefused;

// The error "issuance refused: <code>: <detail>" carrying Refusal{code,
// detail} (base/refusal.h: a machine code and one sentence for people); read
// it back with As<Refusal>.
Error Refuse(std::string code, std::string detail);

inline constexpr std::array<DeviceKind, 6> EdgeKinds{
    DeviceKind::kLighthouse, DeviceKind::kFedLighthouse, DeviceKind::kRelay,
    DeviceKind::kGateway,    DeviceKind::kSplash,        DeviceKind::kEdgeHost};
inline constexpr std::array<std::string_view, 7> ReservedGroups{
    "tech", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "korvel-probe"};

// One policy_issuance row: a key and its JSON value.
struct PolicyIssuance {
  std::string key;
  std::string value;
};

// The policy from the org's rows: "<kind>_lifetime" keys holding a JSON
// string in duration notation give Lifetimes entries, "tech_mintable" (a JSON
// list of names) replaces TechMintable; rows that do not read are skipped.
Policy PolicyFromRows(const std::vector<PolicyIssuance>& rows);

}  // namespace korvel::policy::issuance
