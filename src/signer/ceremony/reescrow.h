// Re-escrow after a recovery key rotation: every escrowed key of the
// instance and of the orgs named gets a new escrow object wrapped to the
// configured recovery key, under a name that carries that key's id, and its
// record points there. Old objects stay in the create-only store. Run by
// the single-shot rewrap verb.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signer/envelope/envelope.h"
#include "signer/service.h"

namespace korvel::signer {

// The instance's controller keys, then its registry-allocator keys, then
// each named org's keys in the order given; "dnsauth" keys and keys of other
// backends are skipped. *results holds one entry per key re-escrowed, in
// that order; on a failure ("re-escrow <ref>: %w") it holds those done
// before it. A failure to list the keys leaves it empty.
Status Reescrow(Service& s, const Context& ctx, const std::vector<std::string>& orgs,
                std::vector<ReescrowResult>* results);

}  // namespace korvel::signer
