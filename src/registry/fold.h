// The fold: a copy of the registry log turned into the registry State. A
// fault of the log itself (an entry that doesn't parse, doesn't follow, isn't
// signed by the allocator in force, or contradicts a pin) fails the whole
// fold; a fault of one statement breaks only its org. Shares nothing: may
// run in several tasks at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/keys.h"
#include "protocol/rollover.h"
#include "registry/state.h"

namespace korvel::registry {

struct Input {
  protocol::PublicKey Root;                       // the registry root the reader trusts
  std::vector<std::string> Rollovers;             // root rollover envelopes, any order
  std::optional<protocol::RootPin> RootPin;       // root key ids pinned earlier
  std::vector<std::string> Delegations;           // allocator delegation envelopes, any order
  std::vector<std::string> Entries;               // log entry envelopes, in gseq order
  std::map<std::string, std::string> Statements;  // statement envelopes by Hash
  std::optional<Checkpoint> Pin;                  // a checkpoint pinned earlier
  std::string OnlyOrg;                            // empty: a full fold
  std::string ZoneDomain;                         // empty: none configured
  std::vector<std::string> ZoneHistory;           // earlier org-zone domains
};

// Folds the log. A single-org fold whose org is broken fails with
// "registry: org %s: %s" and still hands back the state: As<State>(error).
Result<State> Fold(const Input& in);

}  // namespace korvel::registry
