// The registry server: the org registry's public read routes and its submit
// route on the instance that holds the allocator key. A submitted statement
// passes this server's own admission checks, is co-signed and sealed into
// the log by the signer, and is stored with its entry in one instance
// transaction. Routes take no caller authentication: a statement is proven
// by its own signatures, which the signer judges, and every answer is
// public registry data. Set the fields before serving and leave them alone
// afterwards; every method may then run from any number of request tasks.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/keys.h"
#include "registry/fold.h"
#include "registry/state.h"
#include "signer/allocator/records.h"
#include "signer/rpc/client.h"
#include "store/store.h"

namespace korvel::registry::server {

// The largest request body read: exactly this much is accepted.
inline constexpr size_t kMaxBody = 4194304;

struct ReserveResult {
  json::RawJson statement;  // the statement body, embedded
  std::string hash;
  bool dry_run = false;
  std::optional<signer::AllocatorAppendResp> appended;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"appended"};
};
BOOST_DESCRIBE_STRUCT(ReserveResult, (), (statement, hash, dry_run, appended))

struct OrgLookup {
  OrgState org;
  Checkpoint head;
  std::optional<std::vector<json::RawJson>> delegations;  // null when none
  std::vector<json::RawJson> rollovers;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"rollovers"};
};
BOOST_DESCRIBE_STRUCT(OrgLookup, (), (org, head, delegations, rollovers))

class Server {
 public:
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const signer::Client> Signer;
  protocol::PublicKey Root;
  std::vector<std::string> Rollovers;    // envelope texts, in configured order
  std::vector<std::string> Delegations;  // envelope texts, in configured order
  std::string ZoneDomain;                // empty: zone statements are refused
  std::vector<std::string> ZoneHistory;
  std::vector<std::string> OwnHandles;
  bool NATAllocations = false;

  // The five routes; other paths get the plain 404, other methods 405.
  net::Handler Handler() const;

  // A fresh fold of the whole log; an empty state for an empty log.
  Result<State> Fold(const Context& ctx) const;
  // The admission checks, then cosignAppend.
  Result<signer::AllocatorAppendResp> Submit(const Context& ctx, std::string_view envelope) const;
  // Appends a "reserve" statement of the operator's org (not on a dry run).
  Result<ReserveResult> Reserve(const Context& ctx, const IPPrefix& prefix,
                                std::string_view purpose, bool dry_run) const;

  // The cached state while the head entry and the zone key stay the same,
  // else a fresh fold (cached when the head didn't move meanwhile).
  Result<std::shared_ptr<const State>> folded(const Context& ctx) const;
  Result<Input> input(const Context& ctx) const;
  // Co-sign, append, then store statement and entry together. A failed
  // store is tried again with the same rows; an append repeated later for
  // the same statement gets the same sealed entry from the signer.
  Result<signer::AllocatorAppendResp> cosignAppend(const Context& ctx,
                                                   std::string_view envelope) const;

 private:
  struct foldCache {
    Mutex mu;
    int64_t gseq GUARDED_BY(mu) = 0;
    Bytes head GUARDED_BY(mu);
    std::string zones GUARDED_BY(mu);
    std::shared_ptr<const State> st GUARDED_BY(mu);  // none until the first fold
  };
  std::string zoneKey() const;
  mutable foldCache cache_;
};

// The HTTP server settings of the registry listener: bodies up to one byte
// beyond kMaxBody reach readBody, larger ones get its 400 answer.
net::ServerOptions ServerOptions(net::ServerOptions base);

// The request body, or "body too large" beyond kMaxBody.
Result<std::string> readBody(const net::Request& r);

// A free IPv6 /48 inside the state's parent blocks, drawn at random.
Result<IPPrefix> ProposeAllocation(const State& s);

}  // namespace korvel::registry::server

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::registry::server::ReserveResult);
