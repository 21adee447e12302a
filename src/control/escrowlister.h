// The escrow lister of the job runner's escrow check, from the
// configuration's escrow_check section.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/config.h"

namespace korvel::control {

// Lists the objects of an escrow store.
class EscrowLister {
 public:
  virtual ~EscrowLister() = default;
  virtual Result<std::vector<std::string>> List(const Context& ctx) const = 0;
};

// None without the section. Otherwise dir (the file escrow store) or
// container_url (the blob escrow store for client_id); refusals in order:
// "escrow_check: name one of dir or container_url", "escrow_check:
// client_id is for container_url", "escrow_check: %w" for a bad container.
Result<std::shared_ptr<const EscrowLister>> escrowLister(const Config& cfg);

}  // namespace korvel::control
