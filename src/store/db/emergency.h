// Owner emergency keys: registration, retirement, the listing, and the locked
// reads and guarded updates of a recovery. Each statement is one typed
// function, written at build time from its text in emergency_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/admin_device_state.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Carries the arguments and rows of the emergency key statements between callers and the database.
// A recovery locks the device and the user's active key, spends that key for the device's kid,
// then approves the device; the two updates report by row count whether their guard still held.
// Each described member list follows the order of its statement's placeholders or selected
// columns, so a change to one needs the same change to the other.
struct RetireEmergencyKeysParams {
  EmptyIfNone<OrgID> org_id;
  PersonID user_id;
  std::string retired_by;
};
BOOST_DESCRIBE_STRUCT(RetireEmergencyKeysParams, (), (org_id, user_id, retired_by))

struct InsertEmergencyKeyParams {
  OrgID org_id;
  PersonID user_id;
  std::string set_id;
  Bytes public_key;
  std::string made_by;
};
// public_key is $4 and made_by $5 in the insert; made_at is not passed in but read back from the
// inserted row.
BOOST_DESCRIBE_STRUCT(InsertEmergencyKeyParams, (), (org_id, user_id, set_id, public_key, made_by))

struct InsertEmergencyKeyRow {
  std::string set_id;
  Time made_at{};
};
BOOST_DESCRIBE_STRUCT(InsertEmergencyKeyRow, (), (set_id, made_at))

struct EmergencyKeyRow {
  std::string set_id;
  Time made_at{};
  // A key is active while both this and retired_at are absent; either one takes it out of reach of
  // the lock, spend and retire statements.
  std::optional<Time> used_at;
  // Written by the same update as used_at, with the kid given to SpendEmergencyKey.
  std::optional<std::string> used_for_kid;
  std::optional<Time> retired_at;
  std::optional<std::string> retired_by;
};
BOOST_DESCRIBE_STRUCT(EmergencyKeyRow, (),
                      (set_id, made_at, used_at, used_for_kid, retired_at, retired_by))

struct RecoveryDeviceRow {
  std::string user_id;
  AdminDeviceStatus status{};
  // Absent when the device has no deadline, as after ApproveRecoveredDevice, which clears it.
  std::optional<Time> expires_at;
};
BOOST_DESCRIBE_STRUCT(RecoveryDeviceRow, (), (user_id, status, expires_at))

struct ActiveEmergencyKeyRow {
  std::string set_id;
  Bytes public_key;
};
BOOST_DESCRIBE_STRUCT(ActiveEmergencyKeyRow, (), (set_id, public_key))

struct SpendEmergencyKeyParams {
  OrgID org_id;
  std::string set_id;
  KeyID kid;
};
BOOST_DESCRIBE_STRUCT(SpendEmergencyKeyParams, (), (org_id, set_id, kid))

struct ApproveRecoveredDeviceParams {
  OrgID org_id;
  KeyID kid;
  std::string approved_by;
};
BOOST_DESCRIBE_STRUCT(ApproveRecoveredDeviceParams, (), (org_id, kid, approved_by))

Result<std::optional<std::string>> UserHomeOrg(const Context& ctx, DBTX& db, const PersonID& args);

// Gives the set ids this call retired; the vector is empty when the user had no active key. Keys
// already spent are left as they are.
Result<std::vector<std::string>> RetireEmergencyKeys(const Context& ctx, DBTX& db,
                                                     const RetireEmergencyKeysParams& args);

Result<InsertEmergencyKeyRow> InsertEmergencyKey(const Context& ctx, DBTX& db,
                                                 const InsertEmergencyKeyParams& args);

// Includes spent and retired keys, so a caller after the active one has to look at used_at and
// retired_at.
Result<std::vector<EmergencyKeyRow>> ListEmergencyKeys(const Context& ctx, DBTX& db,
                                                       const OrgAndUser& args);

Result<RecoveryDeviceRow> LockRecoveryDevice(const Context& ctx, DBTX& db, const OrgAndKid& args);

Result<ActiveEmergencyKeyRow> LockActiveEmergencyKey(const Context& ctx, DBTX& db,
                                                     const OrgAndUser& args);

Result<int64_t> SpendEmergencyKey(const Context& ctx, DBTX& db,
                                  const SpendEmergencyKeyParams& args);

Result<int64_t> ApproveRecoveredDevice(const Context& ctx, DBTX& db,
                                       const ApproveRecoveredDeviceParams& args);

}  // namespace korvel::store::db
