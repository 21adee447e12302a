#include "core/ports/documents.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Status Documents::RenderDevice(const Context&, std::string_view, std::string_view,
                               const std::vector<std::string>&, Snapshot&) const {
  return Fail(NotBuilt("RenderDevice"));
}

Result<std::vector<Bytes>> Documents::SealDocs(const Context&, const Snapshot&, std::string_view,
                                               const std::map<std::string, std::string>&) const {
  return Fail(NotBuilt("SealDocs"));
}

Status Documents::RenderTechConfig(const Context&, store::Tx&, Snapshot&,
                                   const std::vector<std::string>&,
                                   const protocol::AgentInfo&) const {
  return Fail(
      Error::New("core: render tech: the tech configuration renderer isn't built in this build"));
}

std::shared_ptr<const Documents> NoDocuments() {
  static const std::shared_ptr<const Documents> none = std::make_shared<Documents>();
  return none;
}

}  // namespace korvel::core::ports
