/*
 * Fills the Core's documents slot with an object that hands each render, with its Core, to the
 * free function.
 */
#include "core/docs/init_docs.h"

#include "core/core.h"
#include "core/docs/render.h"
#include "core/ports/documents.h"

namespace korvel::core {

Status CoreDocuments::RenderDevice(const Context& ctx, std::string_view org_id,
                                   std::string_view device_id, const std::vector<std::string>& caps,
                                   Snapshot& out) const {
  // The qualifier picks the free function; the bare name would find this method.
  return core::RenderDevice(c_, ctx, org_id, device_id, caps, out);
}

void InitDocs(Core& c) {
  if (c.Docs == ports::NoDocuments()) c.Docs = std::make_shared<CoreDocuments>(c);
}

}  // namespace korvel::core
