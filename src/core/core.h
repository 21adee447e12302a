// Core: the one service object of the control role. The role builds a single
// Core at start-up, fills its configuration groups, installs its ports, runs
// Init and hands the same object to every server and job. Operations are
// free functions over Core& declared in one header per topic.
//
// Threads: the configuration fields, ports and the clock are written before
// any task starts and only read afterwards, without locks. The caches
// (RegistryConfig, AgentInstall, selfServe, homeShadows, oldClientsLast)
// change while the server runs, each behind its own guard; the last three
// are private, reached through their operations. Ports may be called from
// any task at the same time and must be safe for that. The controller key
// is written only by Init.
//
// A port (core/ports/) is never null: its default answers every call as an
// instance without that dependency, or refuses with NotBuilt(<name>)
// (core/service/errors.h) before anything is written. The control role
// installs the built ones, some through the Init function of the folder
// that builds them (InitEdge). Core holds nothing but itself: the groups
// and caches it holds by value sit in core/config/ (access_config.h, bugs_config.h,
// caches.h); the ports and the records they name live in core/ports/, and
// the other records with the topics named below. Nothing here includes a
// port's header, so an edit to one port rebuilds only its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "core/config/access_config.h"
#include "core/config/bugs_config.h"
#include "core/config/caches.h"
#include "protocol/keys.h"

namespace korvel {
namespace store {
class Store;
class Tx;
namespace db {
struct Device;
}
}  // namespace store
namespace signer {
struct Client;
class ControllerSigner;
}  // namespace signer
namespace render::profile {
struct KorvelProfile;
}
}  // namespace korvel

namespace korvel::core {

// The ports Core holds and their defaults (core/ports/<port>.h); a caller
// includes the header of the port it calls.
namespace ports {
class V0Renderer;
std::shared_ptr<const V0Renderer> NoV0Renderer();
class SiteNodeRelease;
std::shared_ptr<const SiteNodeRelease> NoSiteNodeRelease();
class Integrations;
std::shared_ptr<const Integrations> NoIntegrations();
class HomeFederation;
std::shared_ptr<const HomeFederation> NoHomeFederation();
class EdgePlane;
std::shared_ptr<const EdgePlane> NoEdgePlane();
class Releases;
std::shared_ptr<const Releases> NoReleases();
class Jobs;
std::shared_ptr<const Jobs> NoJobs();
}  // namespace ports

// Records that Core's members name, defined with the topic that owns them;
// a caller includes that header.
struct ReleaseManifest;  // a verified agent release manifest (core/fleet/installlines.h)
struct AgentInstall;     // the agent install source and its lines (core/config/agent_install.h)
struct RegistryConfig;   // the registry client and its fold cache (core/config/registry_config.h)
struct DNSConfig;        // the DNS settings and publisher (core/service/dns_config.h)
// The defaults of the members below that hold them: an instance in no
// registry, one without DNS settings and one without install lines. Each a
// fresh record, so that a test changing its Core's changes only its own.
std::shared_ptr<RegistryConfig> NoRegistry();
std::shared_ptr<DNSConfig> NoDNS();
std::shared_ptr<AgentInstall> NoAgentInstall();

// --- Core -------------------------------------------------------------------------

struct Core {
  std::shared_ptr<store::Store> DB;
  std::shared_ptr<const signer::Client> Signer;
  std::string ControllerID;  // "ctl_" + lower-case letters and digits
  std::vector<std::string> URLs;
  std::shared_ptr<const render::profile::KorvelProfile> Render;  // Init loads the built-in one

  // The predecessor-shaped render of an org whose profile is "v0compat"
  // (core/ports/v0_renderer.h); the control role installs the import's.
  // Never null; the default renders every org natively.
  std::shared_ptr<const ports::V0Renderer> V0Render = ports::NoV0Renderer();
  // The service clock. default: the system clock.
  korvel::Clock Now;

  struct Access Access;
  // The org registry's client and fold cache. Never null; the default
  // (NoRegistry) answers kErrNoRegistry for every registry operation.
  std::shared_ptr<RegistryConfig> Registry = NoRegistry();
  // Never null; the default (NoDNS) has no zone suffix, name servers,
  // splash addresses or publisher.
  std::shared_ptr<DNSConfig> DNS = NoDNS();
  std::string SplashOrg;
  std::string EdgeOrg;
  bool EdgeProbe = false;
  BugsConfig Bugs;
  int64_t TunnelFlapsMin = 0;

  bool SiteNodeRequired = false;  // refuse site-node images without a listing
  // The site-node release gate (core/ports/sitenode_release.h). Never null;
  // the default is no gate (site-node images are then accepted unchecked
  // unless SiteNodeRequired).
  std::shared_ptr<const ports::SiteNodeRelease> SiteNodeRelease = ports::NoSiteNodeRelease();
  // The install lines' source and cache. Never null; the default
  // (NoAgentInstall) has no source to refresh from and so no lines.
  std::shared_ptr<struct AgentInstall> AgentInstall = NoAgentInstall();

  // Notices, alarms, events, the ACME authority, the parent zone and the
  // bug tracker (core/ports/integrations.h). Never null.
  std::shared_ptr<const ports::Integrations> Integrations = ports::NoIntegrations();
  // The home federation: what only a home org on another controller
  // answers, the notices to the orgs relying on a home's answers and the
  // revocation of a deleted org's grants (core/ports/home_federation.h).
  // Never null.
  std::shared_ptr<const ports::HomeFederation> Home = ports::NoHomeFederation();
  // The edge plane: hosted instances, site relays, Ignition, diag windows,
  // the placement listings and the device API's edge steps
  // (core/ports/edge_plane.h). Never null.
  std::shared_ptr<const ports::EdgePlane> Edge = ports::NoEdgePlane();
  // The release plane: canary membership, ring offers, the ladder, the
  // census, reported failures and a device's offers (core/ports/releases.h).
  // Never null.
  std::shared_ptr<const ports::Releases> Releases = ports::NoReleases();
  // The job runner: the reaper, the edge and release runs, the edge
  // release gate's rollouts and the watches' reports (core/ports/jobs.h).
  // Never null.
  std::shared_ptr<const ports::Jobs> Jobs = ports::NoJobs();
  bool HomeShadowSync = false;  // home notices in the caller's own task

  // The per-address window of self-serve sign-ups.
  selfServeIPs& selfServe() { return self_serve_; }
  // The home shadows running and the differences they reported.
  homeShadowState& homeShadows() { return home_shadows_; }
  // The last home_old_clients value read.
  homeOldClientsLast& oldClientsLast() { return old_clients_last_; }

 private:
  friend Status Init(Core& c, const Context& ctx);
  friend const protocol::PublicKey& ControllerKey(const Core& c);

  selfServeIPs self_serve_;
  homeShadowState home_shadows_;
  homeOldClientsLast old_clients_last_;
  protocol::PublicKey ctl_pub_;  // set by Init
};

// Completes start-up: loads the built-in render profile when Render is
// unset, reads the controller key from the signer and upserts the instance
// row (an existing row keeps its controller id). Call once, before any
// listener opens.
Status Init(Core& c, const Context& ctx);

// The service clock: the Now hook's time, else the system clock.
Time Clock(const Core& c);

// The controller public key kept by Init (algorithm "ed25519").
const protocol::PublicKey& ControllerKey(const Core& c);

// A ControllerSigner over the signer client and the controller key.
signer::ControllerSigner CtlSigner(const Core& c);

}  // namespace korvel::core
