// The site-node release gate: keeps, for one control instance, the verified
// "korvel-site-node" listing of this control's own version. Each pass
// fetches and verifies it, checks it against the floor and the site-node
// marks (under an advisory lock every control instance shares), records
// it, makes it current and re-checks every org's site_node_image pin
// against every gateway image ever recorded. Tick is serialized per gate;
// Current may be called from any thread at any time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/edge/sitenode.h"
#include "core/ports/sitenode_release.h"
#include "release/alarms.h"
#include "releasemanifest/manifest.h"

namespace korvel::core {
struct Core;
}

namespace korvel::release {

// "no release-verified site-node listing for this control"
extern const Error ErrNoSiteNodeListing;

using FetchFunc =
    std::function<Result<releasemanifest::Verified>(const Context&, std::string_view version)>;
// (context, org, kind, text); an empty org is instance-wide.
using AlarmFunc = std::function<void(const Context&, std::string_view org, std::string_view kind,
                                     std::string_view text)>;

class SiteNodeGate : public core::ports::SiteNodeRelease {
 public:
  explicit SiteNodeGate(core::Core& core) : Core(core) {}

  core::Core& Core;
  std::string Version;  // this control's build version
  FetchFunc Fetch;      // unset: every pass fails with "no release store configured"
  AlarmFunc Alert;      // either may be unset
  AlarmFunc Clear;
  Clock Now;  // the alarm memory's clock; default: the system clock

  // Tick at once, then once per period until ctx ends.
  void Run(const Context& ctx, Duration period);
  void Tick(const Context& ctx);
  // The current listing, or ErrNoSiteNodeListing (wrapping the last pass's
  // error once one failed).
  Result<std::shared_ptr<const core::SiteNodeListing>> Current() const;
  // The gate always answers: Current.
  std::optional<Result<std::shared_ptr<const core::SiteNodeListing>>> Listing() const override {
    return Current();
  }

 private:
  struct Verified {
    core::SiteNodeListing listing;
    bool rollback = false;
  };
  Result<Verified> verify(const Context& ctx);
  void checkPins(const Context& ctx);
  void orgAlarm(const Context& ctx, std::string_view org, std::string_view kind,
                std::string_view text);

  Mutex tickMu_;      // serialises Tick (held for the whole of it); guards nothing of its own
  mutable Mutex mu_;  // never held across a call out
  std::shared_ptr<const core::SiteNodeListing> current_ GUARDED_BY(mu_);
  std::optional<Error> lastErr_ GUARDED_BY(mu_);
  std::map<std::string, std::string> unlisted_ GUARDED_BY(mu_);  // org -> its open pin alarm text
  AlarmMemory alarms_;
};

}  // namespace korvel::release
