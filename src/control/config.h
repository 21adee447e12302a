// The control role's configuration file, control.json: one JSON object read
// once at start-up and never written or re-read. Secrets never stand in it;
// where one is needed the file names the environment variable that holds
// it. A missing key keeps its zero value; a missing section stays absent,
// which turns its feature off. Every check that refuses a bad value is made
// at start-up by the code that applies the section (serve.cc and the small
// constructors beside it), not here.
//
// Decoding is lenient: unknown members are ignored, a member name matches a
// key without regard to ASCII letter case (a member spelled exactly as the
// key wins over one differing in case; among members of one spelling class
// the later wins), null keeps the default, and a value of the wrong JSON
// type is an error. Pure functions; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/core.h"
#include "core/people/legal.h"

// Core's own settings records are the sections that fill them as they are:
// rp, console and self_serve.
namespace korvel::core {
BOOST_DESCRIBE_STRUCT(RPConfig, (), (id, origins))
BOOST_DESCRIBE_STRUCT(ConsoleOrigins, (), (origins, dezu))
BOOST_DESCRIBE_STRUCT(SelfServe, (), (per_ip_per_day, per_day))
}  // namespace korvel::core

namespace korvel::control {

struct EdgeReleaseSection {
  std::string store_url;
  std::string root_pub;
  bool accept_canary = false;
};
BOOST_DESCRIBE_STRUCT(EdgeReleaseSection, (), (store_url, root_pub, accept_canary))

struct EdgeSection {
  std::string operator_org;
  std::string image;
  bool probe = false;
  std::string version;
  int64_t min_counter = 0;
  std::optional<EdgeReleaseSection> release;
};
BOOST_DESCRIBE_STRUCT(EdgeSection, (), (operator_org, image, probe, version, min_counter, release))

struct BugsSection {
  bool submit_enabled = false;
  bool watch_enabled = false;
  int64_t per_user_per_day = 0;
  int64_t per_org_per_day = 0;
  int64_t per_day = 0;
};
BOOST_DESCRIBE_STRUCT(BugsSection, (),
                      (submit_enabled, watch_enabled, per_user_per_day, per_org_per_day, per_day))

struct AlarmsSection {
  int64_t tunnel_flaps_min = 0;
};
BOOST_DESCRIBE_STRUCT(AlarmsSection, (), (tunnel_flaps_min))

struct RegistrySection {
  std::string listen;
  std::string root_pub;
  std::vector<std::string> rollovers;
  std::vector<std::string> delegations;
  std::string zone_domain;
  std::vector<std::string> zone_history;
  std::vector<std::string> own_handles;
  bool nat_allocations = false;
};
BOOST_DESCRIBE_STRUCT(RegistrySection, (),
                      (listen, root_pub, rollovers, delegations, zone_domain, zone_history,
                       own_handles, nat_allocations))

struct DNSAuthSection {
  std::string pdns_url;
  std::string pdns_key_env;
  std::string pdns_server;
  std::string splash_pub;
  std::vector<std::string> splash_a;
  std::vector<std::string> splash_aaaa;
  std::vector<std::string> ns;
  std::string zone_domain;
  std::string worker_url;
  int64_t max_records = 0;
  int64_t max_writes_per_min = 0;
  std::string listen;
  std::string splash_org;
  int64_t splash_max_new_per_day = 0;
};
BOOST_DESCRIBE_STRUCT(DNSAuthSection, (),
                      (pdns_url, pdns_key_env, pdns_server, splash_pub, splash_a, splash_aaaa, ns,
                       zone_domain, worker_url, max_records, max_writes_per_min, listen, splash_org,
                       splash_max_new_per_day))

struct DNSSection {
  std::string publish_url;
  std::string suffix;
  std::vector<std::string> ns;
  std::vector<std::string> splash_a;
  std::vector<std::string> splash_aaaa;
};
BOOST_DESCRIBE_STRUCT(DNSSection, (), (publish_url, suffix, ns, splash_a, splash_aaaa))

struct ACMESection {
  std::string directory;
  std::string ca_file;
  int64_t max_new_per_day = 0;
  int64_t max_new_per_org_per_day = 0;
};
BOOST_DESCRIBE_STRUCT(ACMESection, (),
                      (directory, ca_file, max_new_per_day, max_new_per_org_per_day))

struct BridgeSection {
  bool enabled = false;
  std::string listen;
  std::string cert_file;
  std::string key_file;
  std::string client_ca;
};
BOOST_DESCRIBE_STRUCT(BridgeSection, (), (enabled, listen, cert_file, key_file, client_ca))

struct AlertsSection {
  std::string appinsights_conn_env;
};
BOOST_DESCRIBE_STRUCT(AlertsSection, (), (appinsights_conn_env))

// escrow_check and registry_mirror: exactly one of dir and container_url.
struct StoreSection {
  std::string dir;
  std::string container_url;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(StoreSection, (), (dir, container_url, client_id))

struct VaultCopySection {
  std::string dir;
  std::string blob_endpoint;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(VaultCopySection, (), (dir, blob_endpoint, client_id))

struct BugGitHubSection {
  int64_t app_id = 0;
  int64_t installation_id = 0;
  std::string key_file;
  std::string key_vault_url;
  std::string key_secret;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(BugGitHubSection, (),
                      (app_id, installation_id, key_file, key_vault_url, key_secret, client_id))

struct BugWatchSection {
  std::string model;
  std::string endpoint;
  std::string effort;
  std::string api_key_secret;
  int64_t timeout_seconds = 0;
  int64_t daily_cap = 0;
  int64_t max_tokens = 0;
  std::string key_file;
  std::string key_vault_url;
  std::string key_secret;
  std::string client_id;
  std::string drop_dir;
  std::string drop_container_url;
  std::string drop_client_id;
  std::optional<int64_t> hour;  // absent: 6; 0 is midnight
  std::string time_zone;
};
BOOST_DESCRIBE_STRUCT(BugWatchSection, (),
                      (model, endpoint, effort, api_key_secret, timeout_seconds, daily_cap,
                       max_tokens, key_file, key_vault_url, key_secret, client_id, drop_dir,
                       drop_container_url, drop_client_id, hour, time_zone))

struct Config {
  std::string db_url_env;
  std::string migrate_url_env;
  std::string controller_id;
  std::vector<std::string> urls;
  std::string listen;
  std::string admin_socket;
  std::string admin_listen;
  std::string signer_socket;
  // Bounds each call to the signer, in seconds; 0 or less keeps 30 s.
  int64_t signer_timeout_s = 0;
  bool jobs = false;
  int64_t watch_hold_s = 0;
  std::optional<core::RPConfig> rp;
  std::optional<core::ConsoleOrigins> console;
  std::optional<EdgeSection> edge;
  std::optional<core::SelfServe> self_serve;
  std::optional<core::LegalPin> legal;
  std::optional<BugsSection> bugs;
  bool invite_v2 = false;
  std::vector<std::string> tpm_roots;
  bool same_tpm_chain = false;
  std::optional<AlarmsSection> alarms;
  std::optional<RegistrySection> registry;
  std::string registry_url;
  std::string registry_root;
  std::vector<std::string> registry_delegations;
  std::vector<std::string> registry_rollovers;
  bool registry_nat_allocations = false;
  std::optional<DNSAuthSection> dnsauth;
  std::optional<DNSSection> dns;
  std::optional<ACMESection> acme;
  std::optional<BridgeSection> bridge;
  std::optional<AlertsSection> alerts;
  std::optional<StoreSection> escrow_check;
  std::optional<StoreSection> registry_mirror;
  std::optional<VaultCopySection> vault_copy;
  std::optional<BugGitHubSection> bug_github;
  std::optional<BugWatchSection> bug_watch;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (db_url_env, migrate_url_env, controller_id, urls, listen, admin_socket,
                       admin_listen, signer_socket, signer_timeout_s, jobs, watch_hold_s, rp,
                       console, edge, self_serve, legal, bugs, invite_v2, tpm_roots, same_tpm_chain,
                       alarms, registry, registry_url, registry_root, registry_delegations,
                       registry_rollovers, registry_nat_allocations, dnsauth, dns, acme, bridge,
                       alerts, escrow_check, registry_mirror, vault_copy, bug_github, bug_watch))

// Decodes the file's text under the rules above. Errors are the JSON
// decoder's ("unexpected end of JSON input", "json: cannot unmarshal string
// into field Config.watch_hold_s of type int64").
Result<Config> DecodeConfig(std::string_view text);

}  // namespace korvel::control
