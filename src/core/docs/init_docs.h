#pragma once
// The documents this library builds (core/ports/documents.h): a device's
// documents rendered as control serves them now, for the earlier
// subsystems that compare them with what the device applied (the edge
// verdicts, the egress gate).

#include <string>
#include <string_view>
#include <vector>

#include "core/ports/documents.h"

namespace korvel::core {

struct Core;

// Serves the documents from this library over the Core it is built for
// (which outlives it).
class CoreDocuments : public ports::Documents {
 public:
  explicit CoreDocuments(Core& c) : c_(c) {}

  Status RenderDevice(const Context& ctx, std::string_view org_id, std::string_view device_id,
                      const std::vector<std::string>& caps, Snapshot& out) const override;

 private:
  Core& c_;
};

// Installs a CoreDocuments when the Core still has the default documents;
// documents already installed (by a test, or by the control role) are
// kept. Call once, before any request task starts.
void InitDocs(Core& c);

}  // namespace korvel::core
