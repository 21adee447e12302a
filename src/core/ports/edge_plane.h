// The edge plane of the core service: where an org's hosted instances run
// and its site relays, a site node's Ignition, the diag windows, the edge
// host reports and the latches the check-in and the enrolment run, and the
// placement listings. Core holds one, never null; the control role installs
// the built one at start-up (core/edge and the edge placement), before any
// task starts. Every method may be called from any task at the same time;
// a store::Tx passed in is the caller's thread's.
//
// EdgePlane is the interface; DefaultEdgePlane, the default, refuses every
// call, before anything is written, with "core: <name> isn't built in this
// build" (the device API's steps as a "policy_denied" protocol error of
// that text).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/converge_state.h"
#include "base/device_state.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/placement_kind.h"
#include "base/timefmt.h"
#include "core/ports/placement_records.h"
#include "core/ports/sitenode_release.h"
#include "core/service/finding.h"
#include "edge/ignition/ignition.h"
#include "protocol/records.h"

namespace korvel::store {
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store

namespace korvel::core {

// One site node's Ignition request.
struct EdgeIgnitionReq {
  OrgID org;
  std::string kind, name, site, image, control_url, window, nat64_image, public_addr, mac, host;
  bool move_host = false;
  std::string actor, actor_role;
};

// One document's convergence verdict with its evidence as any JSON value.
struct PartnerVerdict {
  std::string doc;
  ConvergeState state{};
  json::RawJson detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
};
BOOST_DESCRIBE_STRUCT(PartnerVerdict, (), (doc, state, detail))

struct PartnerFact {
  std::string name;
  std::string device;
  std::string status;
  std::optional<Time> last_seen;
  std::optional<edge::ignition::Window> window;
  std::vector<PartnerVerdict> verdicts;
  std::vector<std::string> lan_addrs;
  bool ready = false;
  std::string not_ready;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"device", "last_seen", "window",
                                                                  "lan_addrs", "not_ready"};
};
BOOST_DESCRIBE_STRUCT(PartnerFact, (),
                      (name, device, status, last_seen, window, verdicts, lan_addrs, ready,
                       not_ready))

struct HostPeerFact {
  std::string name;
  std::string kind;
  edge::ignition::Window window;
};
BOOST_DESCRIBE_STRUCT(HostPeerFact, (), (name, kind, window))

struct RecreateFacts {
  Time generated_at{};
  std::vector<PartnerFact> partners;
  std::optional<std::vector<std::string>> lan_cidrs;  // none for a relay
  std::vector<HostPeerFact> host_peers;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"lan_cidrs"};
};
BOOST_DESCRIBE_STRUCT(RecreateFacts, (), (generated_at, partners, lan_cidrs, host_peers))

struct EdgeIgnitionResp {
  std::string ignition;
  Time expires_at{};
  edge::ignition::Window window;
  edge::ignition::Params params;
  std::string public_;
  std::string mac;
  std::string host;
  RecreateFacts facts;
  std::optional<SiteNodeListing> site_node;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"public_", "host", "site_node"};
};
BOOST_DESCRIBE_STRUCT(EdgeIgnitionResp, (),
                      (ignition, expires_at, window, params, public_, mac, host, facts, site_node))

// An edge host that runs hosted instances (the edge placement's record), as
// its last report left it; the edge host listing writes it with these keys.
struct EdgeHost {
  std::string Device;
  std::string Org;
  std::string Kid;
  DeviceKind Role{};                    // lighthouse or relay
  std::optional<std::string> PublicV4;  // address text
  std::optional<std::string> PublicV6;
  int64_t PortLo = 0;
  int64_t PortHi = 0;
  int64_t Capacity = 0;
  int64_t MemPct = 0;
  std::vector<protocol::EdgeInstanceInfo> Instances;  // empty when the stored list doesn't decode
  Time LastReport{};

  // "v4:port", then "[v6]:port", each only when known.
  std::vector<std::string> Underlay(int64_t port) const;
  // The reported instance of the placement, or null.
  const protocol::EdgeInstanceInfo* InstanceOf(std::string_view placement) const;

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"PublicV4", "PublicV6"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kJsonKeys{{
      {"Device", "device"},
      {"Org", "org"},
      {"Kid", "kid"},
      {"Role", "role"},
      {"PublicV4", "public_v4"},
      {"PublicV6", "public_v6"},
      {"PortLo", "port_lo"},
      {"PortHi", "port_hi"},
      {"Capacity", "cap"},
      {"MemPct", "mem_pct"},
      {"Instances", "instances"},
      {"LastReport", "last_report"},
  }};
};
BOOST_DESCRIBE_STRUCT(EdgeHost, (),
                      (Device, Org, Kid, Role, PublicV4, PublicV6, PortLo, PortHi, Capacity, MemPct,
                       Instances, LastReport))

// An edge host as the host listing answers it: every field of the host
// record, then how many placements stand on it.
struct HostView : EdgeHost {
  int64_t placements = 0;
};
BOOST_DESCRIBE_STRUCT(HostView, (EdgeHost), (placements))

// One hosted edge instance of an org.
struct PlacedInstance {
  std::string PlacementID;
  PlacementKind Kind{};
  int64_t Port = 0;
  EdgeHost Host;
  std::optional<Time> LiveSince;
  std::optional<Time> ProbeOKSince;
};

// One site relay of an org that has a device.
struct SiteRelay {
  std::string ID;
  std::string DeviceID;
  std::string PublicAddr;  // as stored
  std::optional<Time> ProbeOKSince;
  int64_t ProbePasses = 0;
  int64_t ProbeFails = 0;
};

namespace ports {

// The relay findings, an optional part of EdgePlane.
class RelayChecks {
 public:
  virtual ~RelayChecks() = default;
  // The findings about the org's site relays and gateways, for its devices.
  virtual Result<std::vector<Finding>> RelayFindings(
      const Context& ctx, store::Tx& tx, const std::vector<store::db::Device>& devices) const = 0;
};

class EdgePlane {
 public:
  virtual ~EdgePlane() = default;

  // --- what the policy model, the renderers and the fleet read and write ---
  // The org's hosted edge instances, by device id.
  virtual Result<std::map<std::string, PlacedInstance>> PlacedInstances(const Context& ctx,
                                                                        store::Tx& tx,
                                                                        const OrgID& org) const = 0;
  // The org's site relays that have a device, by device id.
  virtual Result<std::map<std::string, SiteRelay>> SiteRelays(const Context& ctx, store::Tx& tx,
                                                              const OrgID& org) const = 0;
  // The findings about the org's site relays and gateways, where they are
  // served here. Default: none (null), and the fleet doctor refuses before
  // it reads anything.
  virtual const RelayChecks* Relays() const = 0;
  // Stores (empty value: deletes) a site relay's declared public address and port.
  virtual Status SetSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    std::string_view value, const DeviceID& device) const = 0;
  // Checks a site-node image digest against the verified site-node release listing.
  virtual Status CheckSiteNodePin(const Context& ctx, std::string_view digest) const = 0;
  // An edge host's placement document from its device row and announced caps.
  virtual Result<Bytes> RenderPlacementDoc(const Context& ctx, store::Tx& tx,
                                           const std::vector<std::string>& caps,
                                           const store::db::Device& host) const = 0;

  // --- the admin verbs (the records they encode) ---
  // A site node's whole Ignition document.
  virtual Result<EdgeIgnitionResp> EdgeIgnition(const Context& ctx,
                                                const EdgeIgnitionReq& req) const = 0;
  // The site-node listing verified for this control, and the org's image against it.
  virtual Result<SiteNodeShow> ShowSiteNode(const Context& ctx, const OrgID& org) const = 0;
  // Opens (minutes 1-60), moves or closes (0) a hosted instance's diag
  // window: when it closes.
  virtual Result<Time> SetEdgeDiag(const Context& ctx, const OrgID& org, const DeviceID& device,
                                   int64_t minutes, std::string_view actor) const = 0;
  // What SetEdgeDiag answers for a device text not of a device id's form,
  // which no hosted instance has: the minutes refused first, then the text
  // named as the operator typed it.
  virtual Error EdgeDiagNotPlaced(const OrgID& org, std::string_view device_as_typed,
                                  int64_t minutes) const = 0;
  // The org's hosted edge instances; every edge host; every edge image
  // rollout, newest first; one rollout's progress (id 0: the newest) at a
  // wall-clock time.
  virtual Result<std::vector<PlacementView>> ListPlacements(const Context& ctx,
                                                            const OrgID& org) const = 0;
  virtual Result<std::vector<HostView>> ListHosts(const Context& ctx) const = 0;
  virtual Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx) const = 0;
  virtual Result<RolloutStatus> GetRolloutStatus(const Context& ctx, int64_t id,
                                                 Time now) const = 0;

  // --- the device API's steps, in the caller's transaction ---
  // Records an edge host's report (the check-in's health.edge_host).
  virtual Status RecordEdgeHost(const Context& ctx, store::Tx& tx,
                                const protocol::EdgeHostReport& report,
                                const store::db::Device& device) const = 0;
  // Latches an active site relay live (placed: an edge placement names it).
  virtual Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed,
                                const store::db::Device& device,
                                const protocol::Health& health) const = 0;
  // Latches an active site gateway live at a time.
  virtual Status LatchGateway(const Context& ctx, store::Tx& tx, Time now,
                              const store::db::Device& device,
                              const protocol::Health& health) const = 0;
  // Decommissions the org's earlier devices of the new device's kind and
  // name; the replaced ids.
  virtual Result<std::vector<std::string>> DecommissionPredecessors(
      const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device) const = 0;
};

// The default: no edge plane; every call refuses (see above).
class DefaultEdgePlane final : public EdgePlane {
 public:
  Result<std::map<std::string, PlacedInstance>> PlacedInstances(const Context& ctx, store::Tx& tx,
                                                                const OrgID& org) const override;
  Result<std::map<std::string, SiteRelay>> SiteRelays(const Context& ctx, store::Tx& tx,
                                                      const OrgID& org) const override;
  const RelayChecks* Relays() const override;
  Status SetSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view value, const DeviceID& device) const override;
  Status CheckSiteNodePin(const Context& ctx, std::string_view digest) const override;
  Result<Bytes> RenderPlacementDoc(const Context& ctx, store::Tx& tx,
                                   const std::vector<std::string>& caps,
                                   const store::db::Device& host) const override;
  Result<EdgeIgnitionResp> EdgeIgnition(const Context& ctx,
                                        const EdgeIgnitionReq& req) const override;
  Result<SiteNodeShow> ShowSiteNode(const Context& ctx, const OrgID& org) const override;
  Result<Time> SetEdgeDiag(const Context& ctx, const OrgID& org, const DeviceID& device,
                           int64_t minutes, std::string_view actor) const override;
  Error EdgeDiagNotPlaced(const OrgID& org, std::string_view device_as_typed,
                          int64_t minutes) const override;
  Result<std::vector<PlacementView>> ListPlacements(const Context& ctx,
                                                    const OrgID& org) const override;
  Result<std::vector<HostView>> ListHosts(const Context& ctx) const override;
  Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx) const override;
  Result<RolloutStatus> GetRolloutStatus(const Context& ctx, int64_t id, Time now) const override;
  Status RecordEdgeHost(const Context& ctx, store::Tx& tx, const protocol::EdgeHostReport& report,
                        const store::db::Device& device) const override;
  Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed,
                        const store::db::Device& device,
                        const protocol::Health& health) const override;
  Status LatchGateway(const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device,
                      const protocol::Health& health) const override;
  Result<std::vector<std::string>> DecommissionPredecessors(
      const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device) const override;
};

// The one shared DefaultEdgePlane.
std::shared_ptr<const EdgePlane> NoEdgePlane();

}  // namespace ports
}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::HostView);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::HostView>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RecreateFacts);
KORVEL_JSON_EXTERN(Marshal, korvel::core::EdgeIgnitionResp);
