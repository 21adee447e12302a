// The registry query file: the org registry's log entries, statements and pin,
// the instance's own signer keys by class, the test whether a handle was ever
// registered, and a person's home org, home subject and sign-in identities.
// Only signer_keys is row-secured (instance keys are seen in the instance
// scope). Each statement is one typed function, written at build time from its
// text in store/db/registry_sql.h; nothing else is kept, so thread-safety is
// the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// --- the registry log and its statements ------------------------------------------

struct GetRegistryHeadRow {
  int64_t gseq = 0;
  Bytes envelope;
  bool operator==(const GetRegistryHeadRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryHeadRow, (), (gseq, envelope))

struct GetRegistryPinRow {
  int64_t gseq = 0;
  Bytes hash;
  bool operator==(const GetRegistryPinRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryPinRow, (), (gseq, hash))

struct UpsertRegistryPinParams {
  int64_t gseq = 0;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(UpsertRegistryPinParams, (), (gseq, hash))

// gprev: empty for the first entry.
struct ListRegistryEntriesRow {
  int64_t gseq = 0;
  Bytes gprev;
  Bytes statement_hash;
  Bytes envelope;
  bool operator==(const ListRegistryEntriesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesRow, (), (gseq, gprev, statement_hash, envelope))

struct ListRegistryEntriesFromParams {
  int64_t gseq = 0;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesFromParams, (), (gseq, limit))

struct ListRegistryEntriesFromRow {
  int64_t gseq = 0;
  Bytes envelope;
  bool operator==(const ListRegistryEntriesFromRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesFromRow, (), (gseq, envelope))

// gprev: absent for the first entry.
struct InsertRegistryEntryParams {
  int64_t gseq = 0;
  std::optional<Bytes> gprev;
  Bytes statement_hash;
  Time ts{};
  Bytes envelope;
  Bytes allocator_sig;
};
BOOST_DESCRIBE_STRUCT(InsertRegistryEntryParams, (),
                      (gseq, gprev, statement_hash, ts, envelope, allocator_sig))

// sigs: the JSON of the signatures, as bytes. A statement's org_id is an
// org as named here and below: the registry operator's own statements name
// the operator ("korvel"), which is no org id.
struct GetRegistryStatementRow {
  Bytes hash;
  NamedOrg org_id;
  std::string type;
  int64_t oseq = 0;
  Bytes body;
  Bytes sigs;
  bool operator==(const GetRegistryStatementRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryStatementRow, (), (hash, org_id, type, oseq, body, sigs))

struct ListRegistryStatementsRow {
  Bytes hash;
  NamedOrg org_id;
  std::string type;
  int64_t oseq = 0;
  Bytes body;
  Bytes sigs;
  bool operator==(const ListRegistryStatementsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryStatementsRow, (), (hash, org_id, type, oseq, body, sigs))

// oprev: absent for an org's first statement; sigs: the signatures' JSON.
struct InsertRegistryStatementParams {
  Bytes hash;
  NamedOrg org_id;
  std::string type;
  int64_t oseq = 0;
  std::optional<Bytes> oprev;
  Bytes body;
  json::RawJson sigs;
};
BOOST_DESCRIBE_STRUCT(InsertRegistryStatementParams, (),
                      (hash, org_id, type, oseq, oprev, body, sigs))

// --- instance keys and people ---------------------------------------------------

struct SignerInstanceKeysByClassRow {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  bool operator==(const SignerInstanceKeysByClassRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerInstanceKeysByClassRow, (), (ref, org_id, class_, backend, public_))

struct SignerUserHomeSubRow {
  std::optional<std::string> home_sub;
  std::optional<Time> removed_at;
  bool operator==(const SignerUserHomeSubRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerUserHomeSubRow, (), (home_sub, removed_at))

struct SignerUserIdentitiesRow {
  std::string issuer;
  std::string subject;
  bool operator==(const SignerUserIdentitiesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerUserIdentitiesRow, (), (issuer, subject))

// The registry log and its statements.
// An empty log has no head: the no-rows error.
Result<GetRegistryHeadRow> GetRegistryHead(const Context& ctx, DBTX& db);

// The held entries' count, against which the cached fold is checked.
Result<int64_t> CountRegistryEntries(const Context& ctx, DBTX& db);

Result<std::vector<ListRegistryEntriesRow>> ListRegistryEntries(const Context& ctx, DBTX& db);

Result<std::vector<ListRegistryEntriesFromRow>> ListRegistryEntriesFrom(
    const Context& ctx, DBTX& db, const ListRegistryEntriesFromParams& args);

Status InsertRegistryEntry(const Context& ctx, DBTX& db, const InsertRegistryEntryParams& args);

Result<GetRegistryStatementRow> GetRegistryStatement(const Context& ctx, DBTX& db,
                                                     const Bytes& args);

Result<std::vector<ListRegistryStatementsRow>> ListRegistryStatements(const Context& ctx, DBTX& db);

Status InsertRegistryStatement(const Context& ctx, DBTX& db,
                               const InsertRegistryStatementParams& args);

Result<int64_t> SignerRegisteredHandle(const Context& ctx, DBTX& db, const std::string& args);

Result<GetRegistryPinRow> GetRegistryPin(const Context& ctx, DBTX& db);

Status UpsertRegistryPin(const Context& ctx, DBTX& db, const UpsertRegistryPinParams& args);

// Instance keys and people.
// Oldest first: the signer signs with the last row.
Result<std::vector<SignerInstanceKeysByClassRow>> SignerInstanceKeysByClass(
    const Context& ctx, DBTX& db, const std::string& args);

Result<std::optional<std::string>> SignerUserHome(const Context& ctx, DBTX& db,
                                                  const std::string& args);

Result<std::optional<std::string>> SignerUserLiveHome(const Context& ctx, DBTX& db,
                                                      const std::string& args);

Result<SignerUserHomeSubRow> SignerUserHomeSub(const Context& ctx, DBTX& db,
                                               const std::string& args);

Result<std::vector<SignerUserIdentitiesRow>> SignerUserIdentities(const Context& ctx, DBTX& db,
                                                                  const std::string& args);

}  // namespace korvel::store::db
