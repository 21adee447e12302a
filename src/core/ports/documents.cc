/*
 * Supplies the default Documents, whose RenderDevice fails and leaves the snapshot as it was, and
 * the one instance that NoDocuments hands to every caller.
 */
#include "core/ports/documents.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Status Documents::RenderDevice(const Context&, std::string_view, std::string_view,
                               const std::vector<std::string>&, Snapshot&) const {
  return Fail(NotBuilt("RenderDevice"));
}

std::shared_ptr<const Documents> NoDocuments() {
  static const std::shared_ptr<const Documents> none = std::make_shared<Documents>();
  return none;
}

}  // namespace korvel::core::ports
