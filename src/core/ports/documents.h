// The documents of the core service as earlier subsystems use them: a
// device's documents rendered as control serves them now (the edge
// verdicts and the egress gate compare them with what the device
// applied), a snapshot's documents sealed for a device (the tech mint's
// bundle) and a tech instance's configuration (the tech render). Core
// holds one, never null; the control role installs the built one
// (core/docs, InitDocs) at start-up, before any task starts. Every method
// may be called from any task at the same time; a store::Tx passed in is
// the caller's thread's.
//
// The default refuses every call, before anything is written: RenderDevice
// and SealDocs with "core: <name> isn't built in this build", and
// RenderTechConfig with "core: render tech: the tech configuration renderer
// isn't built in this build".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}
namespace korvel::protocol {
struct AgentInfo;
}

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
  // Seals a snapshot's documents for a device (applied: kind to fp) as
  // "doc" envelopes.
  virtual Result<std::vector<Bytes>> SealDocs(
      const Context& ctx, const Snapshot& snap, std::string_view device_id,
      const std::map<std::string, std::string>& applied) const;
  // Renders a tech instance's "config" (and "names") into the snapshot
  // from its layout, in the caller's transaction.
  virtual Status RenderTechConfig(const Context& ctx, store::Tx& tx, Snapshot& snap,
                                  const std::vector<std::string>& caps,
                                  const protocol::AgentInfo& layout) const;
};

// The default: no documents. One shared instance.
std::shared_ptr<const Documents> NoDocuments();

}  // namespace ports
}  // namespace korvel::core
