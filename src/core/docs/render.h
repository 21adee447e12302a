// The render of one enrolled machine: every document it should hold (its
// certificate, configuration or placement, names, NAT64, nftables and node
// documents) from one repeatable-read, read-only snapshot of its org, so
// the documents of one check-in agree with each other; its TLS documents
// are added after that transaction. Writes nothing and takes no lock, so
// renders of many machines run at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "protocol/records.h"
#include "render/dadaze/model.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;
struct Snapshot;
class renderRows;

// The render model of one machine.
struct renderModel {
  render::dadaze::Org Org;
  render::dadaze::Device Device;
};

// Fills the render model from the snapshot's rows and the org's rows read
// in the snapshot's transaction of its org oid (devices, CAs, sites, NAT
// mappings, blocklist, policy and egress rows, hosted instances and site
// relays). Store errors and the trust document's parse error are returned.
Result<renderModel> renderInputs(Core& c, const Context& ctx, store::Tx& tx, const OrgID& oid,
                                 const Snapshot& snap, const std::vector<std::string>& caps);
// The same through a render's shared rows (core/docs/render_rows.h), which
// the documents rendered after it read again without a second query.
Result<renderModel> renderInputs(Core& c, const Context& ctx, renderRows& rows, const OrgID& oid,
                                 const Snapshot& snap, const std::vector<std::string>& caps);

// Renders the device's documents into snap (which the caller provides
// empty), with the capabilities the machine announced. The snapshot holds
// whatever was read and rendered also when an error is returned.
Status RenderDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                    const std::vector<std::string>& caps, Snapshot& snap);

// A technician instance's "config" and, with the capability "names.v1",
// "names" (technician names only when the org setting tech_names is on),
// appended to the snapshot RenderTech read of org, inside its transaction; the
// model's file layout, adapter and platform come from the mint's stored
// layout. A refused build is "core: render tech: <why>".
Status renderTechConfig(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                        Snapshot& snap, const std::vector<std::string>& caps,
                        const protocol::AgentInfo& layout);

}  // namespace korvel::core
