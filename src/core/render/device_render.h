// A device's documents rendered as control serves them now, as the code
// that compares them with what the device applied calls it: the edge
// verdicts, the convergence judgement and the egress gate. That code takes
// one from its caller, never null; the named default, StoreRender
// (core/docs/store_render.h), renders from the store, and a test hands in
// documents of its own. May be called from any thread at the same time.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;
struct Snapshot;  // one render's state (core/render/snapshot.h)

class DeviceRender {
 public:
  virtual ~DeviceRender() = default;

  // Renders an active device's documents into out (a fresh snapshot) with
  // the capabilities the machine announced. Writes nothing.
  virtual Status Render(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                        const std::vector<std::string>& caps, Snapshot& out) const = 0;
};

}  // namespace korvel::core
