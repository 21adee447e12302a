// API keys on the core: authenticating a presented key, counting its calls,
// ending keys past their lifetime or rotation overlap, and suspending the
// keys whose creator no longer holds Owner or Admin. Safe from any thread;
// each call runs its own transactions (keysFollowCreators the caller's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct KeyCaller {
  std::string Org;
  std::string ID;
  std::string Name;
  std::string Kind;  // "read" or "write"
  std::vector<std::string> Scopes;
  std::string CreatedBy;
  Time ExpiresAt{};

  // "key:" + ID, the audit actor of every act made with the key.
  std::string Actor() const { return "key:" + ID; }
  bool Has(std::string_view scope) const;
};

// The payload of a key refusal; the error text is "api key: <Type>: <Detail>".
struct KeyRefusal {
  int Status = 0;
  std::string Type;
  std::string Detail;
};
// The refusal of a type ("invalid-key", "key-expired", ...), or null.
const KeyRefusal* AsKeyRefusal(const Error& e);

// The caller of a presented token from the client address, holding `scope`
// when it is not empty; a KeyRefusal or a store error otherwise.
Result<KeyCaller> AuthenticateKey(Core& c, const Context& ctx, std::string_view token,
                                  std::string_view client_ip, std::string_view scope);

// Counts one call of the key (route, answered status, client address).
Status RecordKeyUse(Core& c, const Context& ctx, std::string_view route, int status,
                    std::string_view client_ip, const KeyCaller& k);

// Ends the org's keys past their expiry or rotation overlap and trims old
// notices and usage; the number of keys ended.
Result<int64_t> ExpireAPIKeys(Core& c, const Context& ctx, const OrgID& org);

// Suspends, in the caller's org transaction, the keys whose creator no longer
// holds Owner or Admin (unless the org keeps them); their ids.
Result<std::vector<std::string>> keysFollowCreators(const Context& ctx, store::Tx& tx,
                                                    std::string_view actor,
                                                    std::string_view reason);

}  // namespace korvel::core
