// Test-only: a registry log built in memory with the project's own sealers:
// a root and an allocator key with one delegation, an owner key per org,
// statements that follow each org's chain, and entries sealed in gseq order.
// One test's scratch object; not shared.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "protocol/keys.h"
#include "registry/fold.h"
#include "registry/payloads.h"
#include "registry/statement.h"

namespace korvel::registry::testing {

inline constexpr std::string_view kTs = "2026-12-15T10:00:00Z";
inline constexpr std::string_view kNotAfter = "2030-01-01T00:00:00Z";

// Signers of one statement, each with its role.
using Signers = std::vector<std::pair<const protocol::Signer*, std::string>>;

// The envelope of st (pv set to 1) signed by each signer in turn.
std::string Signed(Statement st, const Signers& sigs);
Parsed MustParse(std::string_view envelope);
// The Owner record of a signer's key.
Owner OwnerOf(const protocol::Signer& s);

template <class T>
std::string Payload(const T& record) {
  return json::Marshal(record);
}

class Log {
 public:
  Log();

  std::shared_ptr<protocol::Ed25519Signer> root;
  std::shared_ptr<protocol::Ed25519Signer> allocator;
  std::vector<std::string> delegations;
  std::vector<std::string> entries;
  std::map<std::string, std::string> statements;  // by hash

  // The org's owner key, made on first use.
  const protocol::Signer& OwnerKey(const std::string& org);
  // The org's next statement: oseq and oprev follow its chain (moved on
  // here), signed by its owner and, for co-signed types, the allocator;
  // extra signers are added after them.
  std::string Next(std::string_view type, const std::string& org, std::string payload,
                   const Signers& extra = {}, bool by_owner = true, bool by_allocator = true);
  // The operator's first parent block (fd14::/16) signed by its owner key
  // alone, for a real allocator to co-sign.
  std::string OperatorGenesis();
  // An org statement for handle with the org's owner key and a 1-of-1 policy.
  std::string OrgStatement(const std::string& org, std::string_view handle);
  // Seals an entry for the statement envelope at the next gseq (by signer,
  // the allocator when null) and keeps the statement under its hash.
  void Append(const std::string& statement, const protocol::Signer* signer = nullptr,
              std::string_view ts = kTs);
  // Every entry, delegation and statement held, for a full fold.
  Input In() const;

 private:
  std::map<std::string, std::shared_ptr<protocol::Ed25519Signer>> owners_;
  std::map<std::string, std::pair<int64_t, std::string>> chains_;  // org -> (oseq, hash)
  std::optional<std::string> last_entry_;
  int64_t next_gseq_ = 0;
  uint8_t next_seed_ = 100;
};

}  // namespace korvel::registry::testing
