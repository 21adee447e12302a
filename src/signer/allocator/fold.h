// The signer's fold of the org registry, read afresh from the database on
// every call (nothing is cached): the whole log and every statement, folded
// under the configured root, its rollovers and delegations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "registry/state.h"
#include "signer/custody/errors.h"  // kErrNoRegistryRoot
#include "signer/service.h"

namespace korvel::signer {

struct RegistryFold {
  registry::State state;
  std::vector<std::string> entries;  // the stored entry envelopes, in gseq order
};

// Folds the stored registry with the allocator's roots, else the registry
// roots; kErrNoRegistryRoot with neither. An empty log folds to an empty
// state.
Result<RegistryFold> foldRegistry(const Service& s, const Context& ctx);
// foldRegistry on the allocator instance; elsewhere "signer: not an
// allocator instance".
Result<RegistryFold> foldMirror(const Service& s, const Context& ctx);
// The org in the fold, or none when the registry doesn't hold it (a text
// of no org id's form included); the fold's error (kErrNoRegistryRoot
// included) otherwise.
Result<std::optional<registry::OrgState>> registryOrg(const Service& s, const Context& ctx,
                                                      const NamedOrg& org);

}  // namespace korvel::signer
