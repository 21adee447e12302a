// Signals that two boxes share one identity key, noted per device and UTC
// hour: signed requests refused as replays (two boxes leapfrogging one
// counter), check-ins, and check-ins that report an old certificate that was
// blocklisted when a tag came off the device. Also notes hostname changes
// and hostnames that several devices report. Only counts, logs and audits:
// never refuses, revokes or changes a device; the hourly identity-anomaly
// job reads the counts.
//
// Each counter is one upsert statement, so overlapping check-ins of two boxes
// count correctly and exactly one of them sees a count of 1 and writes the
// hour's audit line (the other waits on the row). Functions keep no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Device;
}

namespace korvel::core {

struct Core;

// The start of t's UTC hour.
Time IdentityHour(Time t);

// After a signed request of the key was refused as a replay: raises the
// device's replay count for now's hour in an org transaction of its own (the
// refused request's transaction is rolled back) and audits the hour's first.
// A key that belongs to no device of the org notes nothing.
Status RecordReplay(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid, Time now);

// In the check-in's transaction, before its report is stored: counts the
// check-in, then, for a reported hostname that differs from the one of the
// device's stored report, audits the change (unless none was stored) and
// each other live device (at most ten, lowest ids) reporting it too.
Status NoteCheckinIdentity(const Context& ctx, store::Tx& tx, std::string_view hostname, Time now,
                           const store::db::Device& device);

// In the check-in's transaction: when the reported fingerprint is one of the
// device's own superseded certificates, blocklisted as "tags-removed",
// raises the hour's blocked-certificate count and audits the hour's first.
// fp_of gives a certificate PEM's fingerprint.
Status NoteBlockedCert(const Context& ctx, store::Tx& tx, std::string_view reported_fp,
                       const std::function<std::string(std::string_view pem)>& fp_of, Time now,
                       const store::db::Device& device);

}  // namespace korvel::core
