// The device API's request records (the JSON bodies of "dev-req" envelopes),
// the sub-records they carry (what a machine holds, its health, events,
// legal acceptances, versions, edge reports) and the small bounds checks the
// device API and the core service apply to them. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/device_state.h"
#include "base/doc_kind.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::protocol {

// The common part of every signed request; request records derive from it,
// so its members stand beside the record's own in the JSON.
struct ReqCommon {
  std::string op;
  int64_t pv = 0;
  std::string aud;
  std::string org;
  int64_t ts = 0;     // Unix milliseconds
  std::string nonce;  // 16 bytes, base64url
  uint64_t ctr = 0;
  std::vector<std::string> crit;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"crit"};
  const ReqCommon& Common() const { return *this; }
  bool operator==(const ReqCommon&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReqCommon, (), (op, pv, aud, org, ts, nonce, ctr, crit))

// Device API operations (the route is "POST /v1/" + the operation).
inline constexpr std::string_view kOpEnroll = "enroll";
inline constexpr std::string_view kOpCheckin = "checkin";
inline constexpr std::string_view kOpWatch = "watch";
inline constexpr std::string_view kOpHandoffClaim = "handoff-claim";
inline constexpr std::string_view kOpLeave = "leave";
inline constexpr std::string_view kOpTechRegister = "tech-register";
inline constexpr std::string_view kOpTechMint = "tech-mint";
inline constexpr std::string_view kOpHomeStatement = "home-statement";

// ---- Edge records carried in requests ----

struct EdgeInstanceInfo {
  std::string placement;
  std::string state;
  std::string image;
  int64_t restart_seq = 0;
  std::string restart_at;
  std::string restart_result;
  int64_t restarts = 0;
  int64_t exit = 0;
  std::string started_at;
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "image", "restart_seq", "restart_at", "restart_result", "restarts", "exit", "started_at"};
  bool operator==(const EdgeInstanceInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(EdgeInstanceInfo, (),
                      (placement, state, image, restart_seq, restart_at, restart_result, restarts,
                       exit, started_at))

struct EdgeHostReport {
  std::string role;
  std::string public_v4;
  std::string public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  std::vector<EdgeInstanceInfo> instances;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"public_v4", "public_v6",
                                                                  "instances"};
  bool operator==(const EdgeHostReport&) const = default;
};
BOOST_DESCRIBE_STRUCT(EdgeHostReport, (),
                      (role, public_v4, public_v6, port_lo, port_hi, cap, mem_pct, instances))

struct EdgeInstanceCounters {
  int64_t state = 0;
  int64_t hosts_main = 0;
  int64_t hosts_pending = 0;
  int64_t handshakes_initiated = 0;
  int64_t handshakes_timed_out = 0;
  int64_t handshakes_scope_dropped = 0;
  int64_t dropped_no_rule = 0;
  int64_t dropped_local_addr = 0;
  int64_t dropped_remote_addr = 0;
  int64_t conntrack = 0;
  int64_t tun_rx = 0;
  int64_t tun_tx = 0;
  int64_t goroutines = 0;
  int64_t fds = 0;
  int64_t mem_bytes = 0;
  int64_t started_at = 0;
  bool operator==(const EdgeInstanceCounters&) const = default;
};
BOOST_DESCRIBE_STRUCT(EdgeInstanceCounters, (),
                      (state, hosts_main, hosts_pending, handshakes_initiated, handshakes_timed_out,
                       handshakes_scope_dropped, dropped_no_rule, dropped_local_addr,
                       dropped_remote_addr, conntrack, tun_rx, tun_tx, goroutines, fds, mem_bytes,
                       started_at))

// An edge host's countersignature of a placement, carried by the instance.
struct PlacementProof {
  std::string host;  // key id of the host's device key
  std::string sig;   // base64url
  bool operator==(const PlacementProof&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlacementProof, (), (host, sig))

// ---- Sub-records ----

// What a machine holds, by document kind: content fingerprints, and the
// epoch of its trust document.
struct Have {
  std::string cert;
  std::string config;
  std::string names;
  int64_t trust = 0;
  std::string nft;
  std::string tls;
  std::string splash_tls;
  std::string placement;
  std::string node;
  std::string nat64;

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonKeys{
      {{"splash_tls", "splash-tls"}}};
  static constexpr std::array<std::string_view, 9> kJsonOmitEmpty{
      "cert", "config", "names", "nft", "tls", "splash_tls", "placement", "node", "nat64"};

  // The fingerprint held for a document kind; empty for a tech certificate.
  std::string FP(DocKind kind) const;
  // The same for a kind's text; empty for any other text (including
  // "trust").
  std::string FP(std::string_view kind) const;
  bool operator==(const Have&) const = default;
};
BOOST_DESCRIBE_STRUCT(Have, (),
                      (cert, config, names, trust, nft, tls, splash_tls, placement, node, nat64))

struct LastApply {
  std::string kind;
  std::string fp;
  std::string result;
  std::string detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
  bool operator==(const LastApply&) const = default;
};
BOOST_DESCRIBE_STRUCT(LastApply, (), (kind, fp, result, detail))

struct WedgeReport {
  int64_t restarts_24h = 0;
  std::string last;  // "", "failed", "cleared" or "no_effect"
  std::string last_at;
  std::string breaker_until;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"restarts_24h", "last", "last_at",
                                                                  "breaker_until"};
  bool operator==(const WedgeReport&) const = default;
};
BOOST_DESCRIBE_STRUCT(WedgeReport, (), (restarts_24h, last, last_at, breaker_until))

struct GatewayCounters {
  std::string table_hash;
  int64_t no_rule_drops = 0;
  std::map<std::string, uint64_t> denied;
  std::map<std::string, uint64_t> egress;
  std::map<std::string, int64_t> flows;
  int64_t flows_at = 0;
  std::string err;
  static constexpr std::array<std::string_view, 6> kJsonOmitEmpty{
      "table_hash", "denied", "egress", "flows", "flows_at", "err"};
  // denied, flows and egress at most 64 keys each; err at most 200 bytes.
  Status Check() const;
  bool operator==(const GatewayCounters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GatewayCounters, (),
                      (table_hash, no_rule_drops, denied, egress, flows, flows_at, err))

struct Health {
  bool tunnel_up = false;
  bool service_running = false;
  bool lighthouse_ok = false;
  std::optional<LastApply> last_apply;
  std::map<std::string, LastApply> applies;
  int64_t direct_failures = 0;
  std::vector<std::string> lan_addrs;
  std::optional<EdgeHostReport> edge_host;
  std::optional<GatewayCounters> gateway;
  int64_t lighthouses_answering = 0;
  int64_t lighthouses_total = 0;
  int64_t tunnel_flaps = 0;
  std::optional<WedgeReport> wedge;
  std::optional<EdgeInstanceCounters> edge;

  static constexpr std::array<std::string_view, 11> kJsonOmitEmpty{"last_apply",
                                                                   "applies",
                                                                   "direct_failures",
                                                                   "lan_addrs",
                                                                   "edge_host",
                                                                   "gateway",
                                                                   "lighthouses_answering",
                                                                   "lighthouses_total",
                                                                   "tunnel_flaps",
                                                                   "wedge",
                                                                   "edge"};

  // The last apply of a kind: its entry in applies, else last_apply when
  // that is of the kind.
  std::optional<LastApply> Applied(std::string_view kind) const;
  // Bounds of the wedge-related part; the first failure as a plain error.
  Status CheckWedge() const;
  // Clears the lighthouse counts, tunnel flaps and wedge report.
  void DropWedge();
  bool operator==(const Health&) const = default;
};
BOOST_DESCRIBE_STRUCT(Health, (),
                      (tunnel_up, service_running, lighthouse_ok, last_apply, applies,
                       direct_failures, lan_addrs, edge_host, gateway, lighthouses_answering,
                       lighthouses_total, tunnel_flaps, wedge, edge))

// True for the device kinds whose wedge reports count.
bool WedgeKind(DeviceKind kind);
// The same for a kind's text; false for any other text.
bool WedgeKind(std::string_view kind);

struct Event {
  int64_t t = 0;  // Unix milliseconds
  std::string code;
  std::string detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
  bool operator==(const Event&) const = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (t, code, detail))

// The JSON in the detail of an "update_failed" event.
struct UpdateFailed {
  std::string kind;  // "agent" or "dadaze"
  std::string version;
  int64_t counter = 0;
  std::string detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
  bool operator==(const UpdateFailed&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdateFailed, (), (kind, version, counter, detail))

// Decodes and checks an "update_failed" detail into *out. On a check failure
// *out holds the decoded fields; when the text is too long or not the
// record's JSON it is left empty.
Status ParseUpdateFailed(std::string_view detail, UpdateFailed* out);

struct Acceptance {
  std::string doc;
  std::string version;
  std::string sha256;
  int64_t at = 0;  // Unix milliseconds
  bool operator==(const Acceptance&) const = default;
};
BOOST_DESCRIBE_STRUCT(Acceptance, (), (doc, version, sha256, at))

struct ClientVersion {
  std::string name;
  std::string version;
  bool operator==(const ClientVersion&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClientVersion, (), (name, version))

struct UserAuth {
  std::string kind;  // "oidc" or "passkey"
  std::string id_token;
  json::RawJson assertion;
  std::string sso_token;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"id_token", "assertion",
                                                                  "sso_token"};
  bool operator==(const UserAuth&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserAuth, (), (kind, id_token, assertion, sso_token))

struct AgentPKI {
  std::string ca;
  std::string cert;
  std::string key;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"ca"};
  bool operator==(const AgentPKI&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentPKI, (), (ca, cert, key))

struct AgentInfo {
  std::string version;
  std::string os;
  std::string arch;
  std::string dadaze;  // the overlay engine's version
  std::string identity_backend;
  std::optional<AgentPKI> pki;
  std::string tun_dev;
  std::string hostname;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"pki", "tun_dev", "hostname"};
  bool operator==(const AgentInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentInfo, (),
                      (version, os, arch, dadaze, identity_backend, pki, tun_dev, hostname))

// ---- Request records ----

struct EnrollReq : ReqCommon {
  std::string code;
  std::string host_pub;
  std::string kind;
  std::vector<std::string> caps;
  AgentInfo agent;
  std::string hostname;
  std::string claim_v4;
  std::optional<PlacementProof> placement;
  std::string site;
  std::vector<Acceptance> accepted;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"claim_v4", "placement", "site",
                                                                  "accepted"};
  bool operator==(const EnrollReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnrollReq, (ReqCommon),
                      (code, host_pub, kind, caps, agent, hostname, claim_v4, placement, site,
                       accepted))

struct CheckinReq : ReqCommon {
  std::string dev;
  Have have;
  std::vector<std::string> caps;
  AgentInfo agent;
  protocol::Health health;
  std::optional<std::string> host_pub_next;  // always written; null when absent
  std::optional<std::string> tls_csr;        // always written; null when absent
  std::map<std::string, std::string> tls_csrs;
  std::vector<Event> events;
  bool handoff_committed = false;
  std::string tech_mint;
  std::vector<Acceptance> accepted;
  std::string home_statement;
  std::string home_trust;
  std::optional<ClientVersion> client;
  static constexpr std::array<std::string_view, 8> kJsonOmitEmpty{
      "tls_csrs", "events",         "handoff_committed", "tech_mint",
      "accepted", "home_statement", "home_trust",        "client"};
  bool operator==(const CheckinReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckinReq, (ReqCommon),
                      (dev, have, caps, agent, health, host_pub_next, tls_csr, tls_csrs, events,
                       handoff_committed, tech_mint, accepted, home_statement, home_trust, client))

struct WatchReq : ReqCommon {
  std::string dev;
  int64_t gen_seen = 0;
  std::string tech_mint;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"tech_mint"};
  bool operator==(const WatchReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(WatchReq, (ReqCommon), (dev, gen_seen, tech_mint))

struct LeaveReq : ReqCommon {
  std::string dev;
  std::string reason;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"reason"};
  bool operator==(const LeaveReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(LeaveReq, (ReqCommon), (dev, reason))

struct HandoffClaimReq : ReqCommon {
  int64_t epoch = 0;
  Have have;
  std::string dev;
  std::vector<std::string> caps;
  std::optional<AgentInfo> agent;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"dev", "caps", "agent"};
  bool operator==(const HandoffClaimReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(HandoffClaimReq, (ReqCommon), (epoch, have, dev, caps, agent))

struct TechRegisterReq : ReqCommon {
  UserAuth auth;
  std::string name;
  std::vector<std::string> caps;
  std::string home_statement;
  std::string home_trust;
  std::optional<ClientVersion> client;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"name", "caps", "home_statement",
                                                                  "home_trust", "client"};
  bool operator==(const TechRegisterReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechRegisterReq, (ReqCommon),
                      (auth, name, caps, home_statement, home_trust, client))

struct TechMintReq : ReqCommon {
  std::string host_pub;
  int64_t lifetime_s = 0;
  std::string reason;
  UserAuth auth;
  std::vector<std::string> caps;
  std::string approval;
  std::optional<AgentInfo> agent;
  std::string home_statement;
  std::string home_trust;
  std::optional<ClientVersion> client;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "approval", "agent", "home_statement", "home_trust", "client"};
  bool operator==(const TechMintReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechMintReq, (ReqCommon),
                      (host_pub, lifetime_s, reason, auth, caps, approval, agent, home_statement,
                       home_trust, client))

struct HomeStatementReq : ReqCommon {
  NamedPerson user;  // as the device named them
  bool operator==(const HomeStatementReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeStatementReq, (ReqCommon), (user))

// ---- Checks ----

// The host name trimmed of white space, or empty when it is over 255 bytes,
// not UTF-8, or holds a control or format character, U+2028, U+2029 or
// U+FFFD.
std::string CleanHostname(std::string_view name);

// Bounds what a request carries: "policy_denied" refusals for a home
// statement or trust over 8192 bytes, or a client name or version over 64.
Status CheckCarried(std::string_view home_statement, std::string_view home_trust,
                    const std::optional<ClientVersion>& client);

// The first fault of the legal acceptances of a request sent at ts_ms.
Status CheckAccepted(const std::vector<Acceptance>& accepted, int64_t ts_ms);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::CheckinReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::EdgeHostReport);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::EdgeInstanceCounters);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::EnrollReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::CheckinReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::ClientVersion);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::EnrollReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::ReqCommon);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::UserAuth);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::WatchReq);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::protocol::Acceptance>);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::EdgeHostReport);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::EdgeInstanceCounters);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Health);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::ReqCommon);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TechMintReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TechRegisterReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::UpdateFailed);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::WatchReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::AgentInfo);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Have);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Health);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::protocol::EdgeInstanceInfo>);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::AgentInfo);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Have);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::HomeStatementReq);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::protocol::EdgeInstanceInfo>);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HandoffClaimReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeStatementReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::LeaveReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TechMintReq);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TechRegisterReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::UserAuth);
