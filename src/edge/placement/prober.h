// The probe pass: one run of the outside prober per org over its live
// hosted lighthouses, federation lighthouses and relays and its live site
// relays with a declared public address. It keeps each target's pass and
// fail streaks, sets the ok-since mark at the second pass in a row and
// clears it at the third failure (raising one alarm or notice then), bumps
// the org's generation when a hosted relay enters or leaves the relay
// lists or a site relay leaves them, and tracks whether hosted lighthouses
// answer echoes inside their tunnels.
//
// Threads: the job runner makes one Prober and runs its passes on the
// scheduler's task; mu_ guards the credential cache and the silent-pass
// count (a credential is made under it, signer call and write included).
// No transaction stays open while a run probes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/placement_kind.h"
#include "base/timefmt.h"
#include "edge/placement/alarms.h"
#include "edge/probe/probe.h"

namespace korvel::core {
struct Core;
}

namespace korvel::edge::placement {

inline constexpr std::string_view kProbeActor = "system:probe";

// The probe runner: probe::Run's shape.
using ProbeRunner = std::function<probe::Probed(
    const Context&, const dadaze::engine::Logger&, const probe::Key&, std::string_view cert_pem,
    const std::vector<std::string>& ca_pems, const std::vector<probe::Target>&, Duration limit,
    std::string_view listen)>;

// An org's probe credential: the key and the certificate issued for it.
struct probeCred {
  probe::Key key;
  std::string pem;
  Time notAfter{};
};

// A target with what the pass keeps of it.
struct probeTarget {
  probe::Target t;
  std::optional<PlacementKind> kind;  // none for a site relay
  std::string site;                   // the site relay's device id
  std::string name;                   // the site relay's device name
  int64_t passes = 0, fails = 0;
  std::optional<Time> okSince;
  int64_t echoFails = 0;
};

struct echoOutcome {
  OrgID org;
  probeTarget t;
  int replies = 0, sent = 0;
};

class Prober {
 public:
  explicit Prober(core::Core& core) : Core(core) {}

  core::Core& Core;  // not owned; its integrations send the notices
  std::shared_ptr<const placement::Alarms> Alarms = std::make_shared<NoAlarms>();
  Clock Now;           // default: the system clock
  std::string Listen;  // empty: "::"
  ProbeRunner Run;     // empty: probe::Run

  // One pass over every org; the failures of orgs joined as
  // "edge-probe: <org>: <error>; ...".
  Status Probe(const Context& ctx);
  Result<std::vector<echoOutcome>> probeOrg(const Context& ctx, const OrgID& org);
  Status recordEchoes(const Context& ctx, const std::vector<echoOutcome>& outcomes);
  Result<probeCred> cred(const Context& ctx, const OrgID& org);

 private:
  Mutex mu_;
  std::map<std::string, probeCred> creds_ GUARDED_BY(mu_);
  int silentPasses_ GUARDED_BY(mu_) = 0;
};

}  // namespace korvel::edge::placement
