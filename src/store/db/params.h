// Parameter records shared by statements of several query files: the org
// and one key of a row, named by that key. A statement whose parameters
// have another shape keeps its own record beside it. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct OrgAndId {
  OrgID org_id;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(OrgAndId, (), (org_id, id))

struct OrgAndKid {
  OrgID org_id;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(OrgAndKid, (), (org_id, kid))

// The typed form of the two above, for statements whose callers hold the
// ids: a key or person the caller holds none of is sent as '' (no row holds
// it, but for a filing made for none).
struct OrgKey {
  OrgID org_id;
  EmptyIfNone<KeyID> kid;
};
BOOST_DESCRIBE_STRUCT(OrgKey, (), (org_id, kid))

struct OrgKeyAndPerson {
  OrgID org_id;
  EmptyIfNone<KeyID> kid;
  EmptyIfNone<PersonID> user_id;
};
BOOST_DESCRIBE_STRUCT(OrgKeyAndPerson, (), (org_id, kid, user_id))

// A device the caller holds the id of.
struct OrgDevice {
  OrgID org_id;
  DeviceID device_id;
};
BOOST_DESCRIBE_STRUCT(OrgDevice, (), (org_id, device_id))

// A device or a key as a caller or a row names it (ids::Named): sent as the
// text, so a text of no id's form matches no row.
struct OrgNamedDevice {
  OrgID org_id;
  korvel::NamedDevice id;
};
BOOST_DESCRIBE_STRUCT(OrgNamedDevice, (), (org_id, id))

struct OrgNamedKey {
  OrgID org_id;
  NamedKey kid;
};
BOOST_DESCRIBE_STRUCT(OrgNamedKey, (), (org_id, kid))

struct OrgAndUser {
  OrgID org_id;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndUser, (), (org_id, user_id))

// The typed forms of the one above: a person the caller holds, or a person
// as a request or a row named them (a text of no id's form matches no row).
struct OrgAndPerson {
  OrgID org_id;
  PersonID user_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndPerson, (), (org_id, user_id))

struct OrgAndNamedPerson {
  OrgID org_id;
  NamedPerson user_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndNamedPerson, (), (org_id, user_id))

struct OrgKidAndUser {
  OrgID org_id;
  std::string kid;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(OrgKidAndUser, (), (org_id, kid, user_id))

struct OrgAndDevice {
  OrgID org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndDevice, (), (org_id, device_id))

// device_id is optional as its column is nullable; NULL matches no row.
struct OrgAndMaybeDevice {
  OrgID org_id;
  std::optional<std::string> device_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndMaybeDevice, (), (org_id, device_id))

struct OrgAndName {
  OrgID org_id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(OrgAndName, (), (org_id, name))

struct OrgAndHash {
  OrgID org_id;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(OrgAndHash, (), (org_id, hash))

// fp: a certificate's or bundle's fingerprint.
struct OrgAndFp {
  OrgID org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(OrgAndFp, (), (org_id, fp))

struct OrgAndGrant {
  OrgID org_id;
  std::string grant_id;
};
BOOST_DESCRIBE_STRUCT(OrgAndGrant, (), (org_id, grant_id))

struct OrgAndV4Addr {
  OrgID org_id;
  IPAddr v4_addr;
};
BOOST_DESCRIBE_STRUCT(OrgAndV4Addr, (), (org_id, v4_addr))

struct OrgAndNotAfter {
  OrgID org_id;
  Time not_after{};
};
BOOST_DESCRIBE_STRUCT(OrgAndNotAfter, (), (org_id, not_after))

struct OrgAndTime {
  OrgID org_id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(OrgAndTime, (), (org_id, at))

struct OrgAndZone {
  OrgID org_id;
  std::string zone;
};
BOOST_DESCRIBE_STRUCT(OrgAndZone, (), (org_id, zone))

struct OrgAndLimit {
  OrgID org_id;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(OrgAndLimit, (), (org_id, limit))

struct OrgAndAddr {
  OrgID org_id;
  IPAddr addr;
};
BOOST_DESCRIBE_STRUCT(OrgAndAddr, (), (org_id, addr))

struct OrgAndLabel {
  OrgID org_id;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(OrgAndLabel, (), (org_id, label))

struct OrgAndEpoch {
  OrgID org_id;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(OrgAndEpoch, (), (org_id, epoch))

struct OrgAndPeerOrg {
  OrgID org_id;
  std::string peer_org;
};
BOOST_DESCRIBE_STRUCT(OrgAndPeerOrg, (), (org_id, peer_org))

struct OrgAndForeignOrg {
  OrgID org_id;
  std::string foreign_org;
};
BOOST_DESCRIBE_STRUCT(OrgAndForeignOrg, (), (org_id, foreign_org))

struct OrgAndHomeOrg {
  OrgID org_id;
  OrgID home_org;
};
BOOST_DESCRIBE_STRUCT(OrgAndHomeOrg, (), (org_id, home_org))

}  // namespace korvel::store::db
