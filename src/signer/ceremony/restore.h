// The instance key restore: a new signer host brings back the instance's
// own escrowed keys (the controller key, and the registry-allocator key on
// the allocator) and any org CA and anchor keys from import bundles, each
// pinned to what survived the loss before anything is stored. The dnsauth
// key is never escrowed, so a restore makes a new one. Run by the
// single-shot init verb; the transport key's use is serialised by the
// KEK's mutex.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signer/ceremony/files.h"
#include "signer/custody/key.h"
#include "signer/service.h"

namespace korvel::signer {

// The import request of a pending restore: the current import transport key
// while it still unseals, else a new one. Needs the custody floor and the
// envelope backend ("signer: restore is for the envelope backend").
Result<struct ImportRequest> RestoreRequest(Service& s, const Context& ctx);

// Restores the keys of the bundle texts and answers them by name: the class
// for an instance key, class + ":" + org + ":" + ref for an org key. Exactly
// one bundle per needed instance class; nothing is stored until every
// bundle has opened and been pinned. On success the import transport key
// is removed.
Result<std::map<std::string, KeyResp>> RestoreInstanceKeys(Service& s, const Context& ctx,
                                                           const std::vector<std::string>& texts);

}  // namespace korvel::signer
