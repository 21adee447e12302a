// The documents of the core service as earlier subsystems use them: a
// device's documents rendered as control serves them now (the edge
// verdicts and the egress gate compare them with what the device
// applied). Core holds one, never null; the control role installs the
// built one (core/docs, InitDocs) at start-up, before any task starts. It
// may be called from any task at the same time.
//
// The default refuses, before anything is written: "core: RenderDevice
// isn't built in this build".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::core {

struct Snapshot;  // one render's state (core/render/snapshot.h)

namespace ports {

class Documents {
 public:
  virtual ~Documents() = default;

  // Renders an active device's documents into out (a fresh snapshot) as
  // control serves them now, from a read-only snapshot transaction of its
  // own (Docs and the current Cert).
  virtual Status RenderDevice(const Context& ctx, std::string_view org_id,
                              std::string_view device_id, const std::vector<std::string>& caps,
                              Snapshot& out) const;
};

// The default: no documents. One shared instance.
std::shared_ptr<const Documents> NoDocuments();

}  // namespace ports
}  // namespace korvel::core
