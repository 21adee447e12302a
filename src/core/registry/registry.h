// The control instance's side of the org registry: a verified copy of the
// registry's log in the instance's own tables, filled one page per sync,
// its fold cached by entry count in the RegistryConfig, and the submit of
// signed statements. Free functions over Core; the config's mutex guards
// the cached fold, its count, the held rollovers and delegations, and at
// most one fold runs at a time. Syncs may run at once from any task: each
// reads the held copy itself and its inserts skip rows already stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "registry/fold.h"
#include "registry/state.h"

namespace korvel::core {

// The most of a registry answer read, and of the answer to a submit.
inline constexpr size_t kRegistryReadLimit = 67108864;
inline constexpr size_t kRegistrySubmitLimit = 1048576;
// Entries asked for per sync.
inline constexpr int kRegistryPage = 1000;

// The fold input from the held copy: the config's root, rollovers and
// delegations, every held entry in gseq order and every held statement
// under its hash. kErrNoRegistry without a config.
Result<registry::Input> RegistryInput(Core& c, const Context& ctx);

// The folded held copy, cached while the entry count stays; an empty copy
// folds to an empty state that is not cached. A fold error leaves the
// cache as it was.
Result<std::shared_ptr<const registry::State>> RegistryState(Core& c, const Context& ctx);

// The JSON of the held log's proof of one CA of the org.
Result<std::string> CAProof(Core& c, const Context& ctx, const OrgID& org, std::string_view ca_sha);

// GET the registry's URL followed by path, reading at most
// kRegistryReadLimit bytes. A 200 answer's body lands in *raw; another
// status is "registry <path>: HTTP <status>: <body>"; a transport failure
// "registry: <cause>". kErrNoRegistry without a config or URL.
Status registryGet(Core& c, const Context& ctx, std::string_view path, std::string* raw);
// The same with the body decoded from JSON into *record.
template <class T>
Status registryGet(Core& c, const Context& ctx, std::string_view path, T* record) {
  std::string raw;
  KORVEL_TRY(registryGet(c, ctx, path, &raw));
  return json::Unmarshal(raw, record);
}

// Fetches the page of entries after the held ones (at most kRegistryPage)
// with each entry's statement, verifies the extended log whole and only
// then stores the new entries in one instance transaction; the number of
// entries added. kErrNoRegistry without a config or URL.
Result<int64_t> SyncRegistry(Core& c, const Context& ctx);

// POSTs a signed statement envelope; on 200 the sync that follows is the
// answer (its error, not its count). Another status is "refused by policy:
// registry refused the statement: <body>" (kErrRefused).
Status SubmitStatement(Core& c, const Context& ctx, std::string_view envelope);

}  // namespace korvel::core
