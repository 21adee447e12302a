// The records the grants engine's operations take and answer: a grant as
// every grant verb shows it, an offer request, and the answers that may
// carry a change and an error both. Plain values, safe to copy between
// threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/grant_state.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "grants/doc.h"
#include "registry/trust_name.h"

namespace korvel::grants {

// The tags a grant never serves and never uses.
inline constexpr std::array<std::string_view, 7> kBuiltInTags = {
    "tech", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "korvel-probe"};
bool BuiltInTag(std::string_view tag);

struct SharedName {
  std::string label;
  std::string state;
  std::string fqdn;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"fqdn"};
  bool operator==(const SharedName&) const = default;
};
BOOST_DESCRIBE_STRUCT(SharedName, (), (label, state, fqdn))

// One document of a grant's history.
struct Event {
  int64_t seq = 0;
  std::string kind;
  std::string author;
  Time at{};
  std::string actor;
  std::string actor_name;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"actor", "actor_name"};
  bool operator==(const Event&) const = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (seq, kind, author, at, actor, actor_name))

// One grant as every grant verb answers it.
struct Info {
  std::string id;
  std::string role;
  GrantState state{};
  std::string grantor;
  std::string grantee;
  int64_t seq = 0;
  Time not_after{};
  std::optional<Time> ends_at;
  std::vector<std::string> grantee_ca_shas;
  Resources resources;
  std::vector<Port> ports;
  std::vector<std::string> grantee_groups;
  bool partner_picks = false;
  std::vector<std::string> use_groups;
  std::string delivery;
  std::optional<registry::TrustNameView> peer;
  std::optional<grants::Doc> doc;
  std::vector<SharedName> names;
  std::vector<std::string> peer_ca_shas;
  std::vector<Event> history;

  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "grantee_ca_shas", "use_groups", "delivery", "peer", "doc", "peer_ca_shas", "history"};
};
BOOST_DESCRIBE_STRUCT(Info, (),
                      (id, role, state, grantor, grantee, seq, not_after, ends_at, grantee_ca_shas,
                       resources, ports, grantee_groups, partner_picks, use_groups, delivery, peer,
                       doc, names, peer_ca_shas, history))

// One grant as the show verb answers it: the row's own facts, then the
// peer's name (when known) and the peer CAs this org admitted.
struct ShownGrant {
  std::string id;
  std::string role;
  GrantState state{};
  std::string grantor;
  std::string grantee;
  Time not_after{};
  std::optional<Time> ends_at;
  int64_t seq = 0;
  std::vector<std::string> grantee_groups;
  bool partner_picks = false;
  std::vector<std::string> use_groups;
  std::vector<std::string> grantee_ca_shas;
  json::RawJson resources;
  json::RawJson ports;
  std::string delivery;
  std::vector<SharedName> names;
  std::optional<registry::TrustNameView> peer;
  std::vector<std::string> peer_ca_shas;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"peer"};
};
BOOST_DESCRIBE_STRUCT(ShownGrant, (),
                      (id, role, state, grantor, grantee, not_after, ends_at, seq, grantee_groups,
                       partner_picks, use_groups, grantee_ca_shas, resources, ports, delivery,
                       names, peer, peer_ca_shas))

// One document of the shown chain, with when and by whom it was recorded
// when its history line is found.
struct ChainLink {
  int64_t seq = 0;
  std::string kind;
  std::string author;
  std::optional<Time> at;
  std::string actor;
  std::string actor_name;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"at", "actor", "actor_name"};
};
BOOST_DESCRIBE_STRUCT(ChainLink, (), (seq, kind, author, at, actor, actor_name))

// The show verb's answer: the grant and its chain in seq order.
struct Shown {
  ShownGrant grant;
  std::vector<ChainLink> chain;
};
BOOST_DESCRIBE_STRUCT(Shown, (), (grant, chain))

// The detail of a denial.
struct Denied {
  std::string id;
  std::string grantor;
  bool denied = true;
  int64_t partner_cas_dropped = 0;
};
BOOST_DESCRIBE_STRUCT(Denied, (), (id, grantor, denied, partner_cas_dropped))

// One entry of the intake allow list, and what the intake verbs answer.
struct IntakeEntry {
  std::string org;
  std::string handle;
  std::string added_by;
  Time added_at{};
};
BOOST_DESCRIBE_STRUCT(IntakeEntry, (), (org, handle, added_by, added_at))

struct IntakeInfo {
  std::string mode;
  std::vector<IntakeEntry> allowed;  // by peer org id
};
BOOST_DESCRIBE_STRUCT(IntakeInfo, (), (mode, allowed))

// An offer request of the offer verb.
struct OfferReq {
  OrgID Grantor;
  std::string Grantee;  // by id or by handle
  grants::Resources Resources;
  std::vector<std::string> GranteeGroups;  // must be empty
  std::vector<Port> Ports;
  std::vector<std::string> Names;
  Duration TTL{0};  // zero: until revoked
  std::string Visibility;
  std::string Actor;
};

// An answer that may carry the grant's Info, an error, or both (a change
// made here whose delivery to the peer failed).
struct InfoAnswer {
  std::optional<Info> info;
  Status err;
};

// revoke's answer with the delivery text of the revoke.
struct RevokeAnswer {
  std::optional<Info> info;
  std::string delivery;  // empty when nothing was recorded
  Status err;
};

// A count with the error that ended the work (the count is what was done).
struct Counted {
  int64_t n = 0;
  Status err;
};

}  // namespace korvel::grants

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::grants::Denied);
KORVEL_JSON_EXTERN(Marshal, korvel::grants::Info);
