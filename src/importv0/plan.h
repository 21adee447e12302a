// What an import of one export will do: devices, held addresses, the edge
// plan, names, the blocklist's native fingerprints, skips and every problem
// found (a faulty row is left out and the next one read). Writes nothing;
// MakePlan is a pure function of the export and the wall time.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "importv0/export.h"
#include "importv0/v0_status.h"
#include "protocol/keys.h"

namespace korvel::importv0 {

struct PlannedDevice {
  IPAddr IP;
  protocol::PublicKey Key;  // the check-in key: es256
  std::string Kind = "endpoint";
  std::string Name, Hostname;
  DeviceStatus Status = DeviceStatus::kActive;  // active, dormant, revoked or decommissioned
  std::vector<std::string> Groups;
  std::string Zone, Posture;
  std::vector<std::string> Profiles;
  Bytes HostPub;  // the staged certificate's key; empty without one
  std::string CertPEM, CertFP;
  std::map<std::string, std::string> Agent;
  std::string Ring;
  importv0::Row Row;
  bool External = false;
  std::string LedgerPK;
};

// The state the signer's ledger keeps for a device's staged certificate:
// "revoked" for a revoked device, "live" for any other.
std::string_view CertState(const PlannedDevice& d);

struct PlannedLease {
  IPAddr IP;
  std::string Purpose;
  std::optional<Time> Held;  // "tech" only
  importv0::Row Row;
  std::string Reason;
};

struct PlannedEdge {
  std::string Name, Kind;
  IPAddr IP;
  std::string Site;
  importv0::Row Row;
};

struct PlannedName {
  std::string Label, Hostname;
  IPAddr IP;
};

struct BlockEntry {
  std::string Entry;
  std::string Form;  // native, cert_fp, pubkey_fp, unresolved, invalid
  std::vector<std::string> Native;
  Time NotAfter{};  // never written to JSON
  bool HostKey = false;
};
void JsonWrite(json::Writer& w, const BlockEntry& b);

struct Skip {
  SkipKind kind{};
  std::string key, reason;
};
BOOST_DESCRIBE_STRUCT(Skip, (), (kind, key, reason))

struct Plan {
  std::string Slug;
  IPPrefix CIDR;
  std::vector<PlannedDevice> Devices;
  std::vector<PlannedLease> Leases;
  std::vector<PlannedEdge> Edge;
  std::vector<PlannedName> Names;
  std::vector<BlockEntry> Blocklist;
  std::vector<Skip> Skipped;
  std::vector<std::string> Problems;
  std::map<std::string, int64_t> Counts;
  // The CA's not-after time, the revoked devices' refusal expiry.
  Time CANotAfter{};
};

// Fails only on an unreadable org range ("org cidr: %w") or ca.crt
// ("ca.crt: %w"); every other fault is a problem of the plan.
Result<Plan> MakePlan(const Export& e, Time wall);

// The check-in key from its two 64-hex coordinates.
Result<protocol::PublicKey> KidFromXY(std::string_view x, std::string_view y);

// The label a predecessor name is published under: lower case, every run
// outside [a-z0-9-] one "-", "-" trimmed, at most 63 characters.
std::string NormalizeLabel(std::string_view s);

// "late", "main", "early", "canary" as they are; anything else "main".
std::string RingOf(std::string_view agent_ring);

}  // namespace korvel::importv0
