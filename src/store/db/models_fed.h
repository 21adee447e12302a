// Whole-row records of the audit, grant, federation, change-request, legal
// and API-key tables as the queries read them: one field per column
// in the table's column order, named after the column, nullable columns as
// std::optional (a grant's state is the enum of base/grant_state.h, read and
// written as its stored text). Plain values; safe to share read-only between threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/grant_side.h"
#include "base/grant_state.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/request_state.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// One audit line: an org's (or, without org_id, the instance's) record of
// one change, chained to the org's previous line by prev_hash.
struct Audit {
  int64_t id = 0;
  std::optional<std::string> org_id;
  Time ts{};
  std::string actor;
  std::string verb;
  std::string subject;
  json::RawJson detail;
  std::optional<Bytes> prev_hash;
  Bytes hash;
  Time created_at{};
  Time updated_at{};
  bool operator==(const Audit&) const = default;
};
BOOST_DESCRIBE_STRUCT(Audit, (),
                      (id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at,
                       updated_at))

// One local org's copy of a grant between a grantor and a grantee org.
struct Grant {
  std::string id;
  OrgID org_id;
  std::string grantor_org;
  std::string grantee_org;
  std::vector<std::string> grantee_ca_shas;
  json::RawJson resources;
  std::vector<std::string> grantee_groups;
  json::RawJson ports;
  std::vector<std::string> names;
  Time not_after{};
  int64_t seq = 0;
  std::optional<Bytes> prev_hash;
  GrantState state{};
  Bytes offer;
  std::optional<Bytes> acceptance;
  std::string visibility;
  Time created_at{};
  Time updated_at{};
  GrantSide my_role{};
  std::vector<std::string> peer_urls;
  std::optional<Bytes> last_hash;
  std::optional<Time> refreshed_at;
  std::optional<Bytes> last_doc;
  json::RawJson endpoints;
  json::RawJson granted_names;
  std::string delivery;
  std::vector<std::string> use_groups;
  bool operator==(const Grant&) const = default;
};
BOOST_DESCRIBE_STRUCT(Grant, (),
                      (id, org_id, grantor_org, grantee_org, grantee_ca_shas, resources,
                       grantee_groups, ports, names, not_after, seq, prev_hash, state, offer,
                       acceptance, visibility, created_at, updated_at, my_role, peer_urls,
                       last_hash, refreshed_at, last_doc, endpoints, granted_names, delivery,
                       use_groups))

// One signed document of a grant's chain.
struct GrantDoc {
  OrgID org_id;
  std::string grant_id;
  int64_t seq = 0;
  Bytes hash;
  std::string author_org;
  std::string kind;
  Bytes envelope;
  Time created_at{};
  Time updated_at{};
  bool operator==(const GrantDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(GrantDoc, (),
                      (org_id, grant_id, seq, hash, author_org, kind, envelope, created_at,
                       updated_at))

// The newest trust document an org holds from a foreign org it federates with.
struct FedPeer {
  OrgID org_id;
  std::string foreign_org;
  std::string handle;
  int64_t trust_epoch = 0;
  Bytes trust_env;
  std::vector<std::string> urls;
  Time created_at{};
  Time updated_at{};
  bool operator==(const FedPeer&) const = default;
};
BOOST_DESCRIBE_STRUCT(FedPeer, (),
                      (org_id, foreign_org, handle, trust_epoch, trust_env, urls, created_at,
                       updated_at))

// A foreign CA the org admitted for its grants, with the admission verdict.
struct PartnerCa {
  OrgID org_id;
  std::string foreign_org;
  std::string ca_sha;
  std::string pem;
  std::vector<IPPrefix> networks;
  Time admitted_at{};
  json::RawJson verdict;
  std::optional<Bytes> source_record;
  Time created_at{};
  Time updated_at{};
  bool operator==(const PartnerCa&) const = default;
};
BOOST_DESCRIBE_STRUCT(PartnerCa, (),
                      (org_id, foreign_org, ca_sha, pem, networks, admitted_at, verdict,
                       source_record, created_at, updated_at))

// An org that may offer this org grants while intake is "allowed".
struct GrantIntakeAllow {
  OrgID org_id;
  std::string peer_org;
  std::string handle;
  std::string added_by;
  Time added_at{};
  bool operator==(const GrantIntakeAllow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GrantIntakeAllow, (), (org_id, peer_org, handle, added_by, added_at))

// The tombstone of an incoming offer the org denied.
struct GrantDenied {
  OrgID org_id;
  std::string grant_id;
  std::string grantor_org;
  int64_t seq = 0;
  Bytes last_hash;
  Bytes offer;
  Time not_after{};
  std::string denied_by;
  Time denied_at{};
  bool operator==(const GrantDenied&) const = default;
};
BOOST_DESCRIBE_STRUCT(GrantDenied, (),
                      (org_id, grant_id, grantor_org, seq, last_hash, offer, not_after, denied_by,
                       denied_at))

// A change request: verb calls filed by one person, decided by another.
struct Request {
  OrgID org_id;
  std::string id;
  std::string kind;
  RequestState state{};
  std::string requested_by;
  std::string title;
  std::string reason;
  json::RawJson items;
  Bytes items_hash;
  std::optional<json::RawJson> final_items;
  std::optional<Bytes> final_hash;
  Role needs_role{};
  std::vector<std::string> targets;
  std::optional<json::RawJson> before;
  std::optional<json::RawJson> image;
  std::optional<Bytes> code_hash;
  std::optional<std::string> built_by;
  Time expires_at{};
  std::optional<std::string> decided_by;
  std::optional<Time> decided_at;
  bool self_approved = false;
  std::optional<std::string> decline_reason;
  Time created_at{};
  Time updated_at{};
  bool operator==(const Request&) const = default;
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (org_id, id, kind, state, requested_by, title, reason, items, items_hash,
                       final_items, final_hash, needs_role, targets, before, image, code_hash,
                       built_by, expires_at, decided_by, decided_at, self_approved, decline_reason,
                       created_at, updated_at))

// One accepted legal text: by a device's clickwrap or by a founder at sign-up.
struct Acceptance {
  int64_t id = 0;
  OrgID org_id;
  std::optional<std::string> device_id;
  std::string kid;
  std::string doc;
  std::string version;
  std::string sha256;
  Time accepted_at{};
  Time received_at{};
  std::string method;
  std::optional<std::string> person_id;
  bool operator==(const Acceptance&) const = default;
};
BOOST_DESCRIBE_STRUCT(Acceptance, (),
                      (id, org_id, device_id, kid, doc, version, sha256, accepted_at, received_at,
                       method, person_id))

// A notice shown beside an API key in the key list until shown_until.
struct ApiKeyFlag {
  OrgID org_id;
  std::string key_id;
  std::string kind;
  std::string detail;
  Time shown_until{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const ApiKeyFlag&) const = default;
};
BOOST_DESCRIBE_STRUCT(ApiKeyFlag, (),
                      (org_id, key_id, kind, detail, shown_until, created_at, updated_at))

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Acceptance>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Audit>);
