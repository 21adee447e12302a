// The DNS publish API's query file: the served values of each record set, the
// writers' generations, the write log behind the rate limit, and the delegation
// queue of org zones. Every table is instance data; only the deletion check
// runs in an org's scope. Each statement is one typed function, written at
// build time from its text in dnsauth_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// One record set of one zone.
struct DNSRRSet {
  std::string zone;
  std::string label;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(DNSRRSet, (), (zone, label, type))

// One writer's record set.
struct DNSOwnerRRSet {
  std::string zone;
  std::string label;
  std::string type;
  std::string owner;
};
BOOST_DESCRIBE_STRUCT(DNSOwnerRRSet, (), (zone, label, type, owner))

// One challenge value of an order.
struct DNSChallenge {
  std::string zone;
  std::string label;
  std::string value;
  std::string owner;
  std::string tag;
};
BOOST_DESCRIBE_STRUCT(DNSChallenge, (), (zone, label, value, owner, tag))

struct DNSNameValue {
  std::string zone;
  std::string label;
  std::string type;
  std::string value;
  std::string owner;
  int64_t published_gen = 0;
};
BOOST_DESCRIBE_STRUCT(DNSNameValue, (), (zone, label, type, value, owner, published_gen))

struct DNSGenParams {
  std::string zone;
  std::string label;
  std::string type;
  std::string owner;
  int64_t published_gen = 0;
};
BOOST_DESCRIBE_STRUCT(DNSGenParams, (), (zone, label, type, owner, published_gen))

struct DNSWriteParams {
  std::string zone;
  std::string caller;
  std::string action;
  std::string detail;  // a JSON object
};
BOOST_DESCRIBE_STRUCT(DNSWriteParams, (), (zone, caller, action, detail))

struct DNSZoneHandle {
  std::string zone;
  std::string handle;
  bool operator==(const DNSZoneHandle&) const = default;
};
BOOST_DESCRIBE_STRUCT(DNSZoneHandle, (), (zone, handle))

struct DNSDelegationFailedParams {
  std::string zone;
  std::string last_error;
};
BOOST_DESCRIBE_STRUCT(DNSDelegationFailedParams, (), (zone, last_error))

// The row's state and handle for a zone (empty without a row) and the org
// holding the given handle (empty when none does).
struct DNSUndelegateRow {
  std::string state;
  std::string handle;
  NamedOrg org_id;
};
BOOST_DESCRIBE_STRUCT(DNSUndelegateRow, (), (state, handle, org_id))

struct DNSZoneState {
  std::string zone;
  std::string state;
  bool operator==(const DNSZoneState&) const = default;
};
BOOST_DESCRIBE_STRUCT(DNSZoneState, (), (zone, state))

// --- record sets ----------------------------------------------------------------

// Writes of one caller within the last minute of the database's clock.
Result<int64_t> CountDNSWrites(const Context& ctx, DBTX& db, const std::string& args);

Status AddDNSChallenge(const Context& ctx, DBTX& db, const DNSChallenge& args);

Status RemoveDNSChallenge(const Context& ctx, DBTX& db, const DNSChallenge& args);

Result<int64_t> GetDNSGen(const Context& ctx, DBTX& db, const DNSOwnerRRSet& args);

Status DeleteDNSNames(const Context& ctx, DBTX& db, const DNSOwnerRRSet& args);

Status InsertDNSName(const Context& ctx, DBTX& db, const DNSNameValue& args);

Status SetDNSGen(const Context& ctx, DBTX& db, const DNSGenParams& args);

Result<int64_t> CountDNSZoneRecords(const Context& ctx, DBTX& db, const std::string& args);

// Every owner's values of the record set, each once, in the database's order.
Result<std::vector<std::string>> DNSRRSetValues(const Context& ctx, DBTX& db, const DNSRRSet& args);

Status InsertDNSWrite(const Context& ctx, DBTX& db, const DNSWriteParams& args);

// Zones holding a "set" value among the given addresses, ascending.
Result<std::vector<std::string>> DNSGatedZones(const Context& ctx, DBTX& db,
                                               const std::vector<std::string>& args);

// --- delegations ------------------------------------------------------------------

// Adds the zone's row as pending unless it has one, then reads its state.
Result<std::string> MarkDNSDelegationPending(const Context& ctx, DBTX& db,
                                             const DNSZoneHandle& args);

Status DNSDelegationFailed(const Context& ctx, DBTX& db, const DNSDelegationFailedParams& args);

Status DNSDelegationDone(const Context& ctx, DBTX& db, const std::string& args);

// At most 50 pending rows, least recently updated first.
Result<std::vector<DNSZoneHandle>> PendingDNSDelegations(const Context& ctx, DBTX& db);

Result<DNSUndelegateRow> GetDNSUndelegate(const Context& ctx, DBTX& db, const DNSZoneHandle& args);

// In the org's scope: it is deleted, with a finished deletion of that zone.
Result<bool> DNSOrgDeletedWithZone(const Context& ctx, DBTX& db, const OrgAndZone& args);

Status DNSDelegationRemoved(const Context& ctx, DBTX& db, const DNSZoneHandle& args);

Result<std::vector<DNSZoneState>> ListDNSDelegations(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
