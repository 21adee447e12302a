// The join code and device verbs of the admin table (code create, list and
// revoke; device list, show, the lifecycle verbs, release, forgotten, set
// and reap) and the answer shapes they own: the join-code listing, the
// stored device row with its join code cut, and the versioned device
// record. The rules of what a code or a device change may do are the
// core's; these runs read the arguments, call one core operation and shape
// its answer. Pure functions and read-only rows; safe from every task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "devicejson/devicejson.h"
#include "store/db/models_devices.h"

namespace korvel::adminapi {

// code create ... device reap, in row order.
std::vector<Verb> deviceVerbs();

// A code's lifetime: empty gives zero (the kind's default); otherwise a
// positive duration (h, m, s, ms, us, ns; no day unit) or the refusal
// quoting the text.
Result<Duration> codeTTL(std::string_view text);

// Whether the call asks for the versioned device shape: no "schema" is the
// stored row, exactly "korvel.device.v1" the versioned one, anything else
// (empty included) a refusal.
Result<bool> deviceSchema(const adminclient::Args& a);

// The stored row as device list and show send it: the join code's hash cut
// to its first 6 bytes, empty when shorter.
store::db::Device deviceRow(store::db::Device d);

// The versioned record of a stored row: system tags left out of groups,
// "korvel:share:" tags moved to shares, unset addresses empty.
devicejson::Device deviceV1(const store::db::Device& d);

// One entry of code list.
struct JoinCodeEntry {
  std::string hash;  // the first 12 characters of the hash in unpadded base64url
  std::string kind;
  int32_t used = 0;
  int32_t cap = 0;
  std::string ring;  // empty when the code binds none
  Time expires_at{};
  bool revoked = false;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  bool require_approval = false;
  std::string created_by;
  std::optional<std::string> creator_role;  // null when not recorded
  Time created_at{};
  bool claims_reservations = false;
  std::string on_miss;
};
BOOST_DESCRIBE_STRUCT(JoinCodeEntry, (),
                      (hash, kind, used, cap, ring, expires_at, revoked, groups, zone, posture,
                       profiles, require_approval, created_by, creator_role, created_at,
                       claims_reservations, on_miss))

}  // namespace korvel::adminapi

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::adminapi::JoinCodeEntry>);
