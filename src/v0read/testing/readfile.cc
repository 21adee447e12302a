/*
 * Builds an in-memory JSON tree with fixed sample values, which a caller can alter and then turn
 * into text. ValidRead assembles the org section and three devices made by Device, then runs
 * Counts over the finished tree to add the summary. There is no shared state: each call returns a
 * fresh tree the caller owns. After changing devices, call Counts again before Text, because
 * serializing does not refresh the summary.
 */
#include "v0read/testing/readfile.h"

#include <boost/json.hpp>
#include <map>

#include "base/device_state.h"
#include "core/netpolicy/reservations.h"

namespace korvel::v0read::testing {

namespace json = boost::json;

// The hostname fills both name and hostname, so a test that changes one afterwards makes them
// differ. The status is stored unchecked. Ports appear in both JSON forms: a number for a single
// port, a string for a range or "any".
json::object Device(std::string v4, std::string hostname, std::string status) {
  return json::object{
      {"v4", v4},
      {"name", hostname},
      {"hostname", hostname},
      {"role", "workstation"},
      {"status", status},
      {"zone", "user"},
      {"posture", "workstation"},
      {"groups", json::array{"clients", "finance"}},
      {"cert_groups", json::array{"clients", "finance"}},
      {"profiles", json::array{"web"}},
      {"resource_ports", json::array{json::object{{"port", 443}, {"proto", "tcp"}}}},
      {"last_seen", "2026-12-01T10:00:00Z"},
      {"online_pattern", "day"},
      {"os", "windows"},
      {"agent_version", "0.9.1"},
      {"identity_backend", "tpm"},
      {"datto", json::object{{"present", false}}},
      {"firewall",
       json::object{
           {"inbound",
            json::array{json::object{{"port", 22}, {"proto", "tcp"}, {"group", "techs"}},
                        json::object{{"port", "8000-8080"}, {"proto", "any"}, {"host", "any"}}}},
           {"outbound",
            json::array{json::object{{"port", "any"}, {"proto", "any"}, {"cidr", "0.0.0.0/0"}}}}}},
      {"served_config_sha256", std::string(64, 'a')},
  };
}

// Needs a devices array whose entries each hold string status and hostname members; a missing or
// wrongly typed one throws before counts is touched.
void Counts(json::object& read) {
  // Seeding with zeros keeps all four statuses in the output even when no device has them.
  // ValidRead's devices give active 2, decommissioned 1, dormant 0 and revoked 0.
  std::map<std::string, int64_t> by{
      {"active", 0}, {"dormant", 0}, {"revoked", 0}, {"decommissioned", 0}};
  std::map<std::string, int> folded;
  for (const auto& d : read["devices"].as_array()) {
    std::string status(d.at("status").as_string());
    ++by[status];
    // Decommissioned devices still count by status but can't make a hostname a duplicate: an
    // active and a decommissioned device sharing a name yield none, two active ones yield one
    // entry.
    if (ParseEnum<DeviceStatus>(status) != DeviceStatus::kDecommissioned)
      ++folded[core::FoldHostname(std::string(d.at("hostname").as_string()))];
  }
  json::object s;
  for (const auto& [k, v] : by) s[k] = v;
  json::array dup;
  // Reports the folded name, once however many devices share it, in the map's sorted order.
  for (const auto& [h, n] : folded)
    if (n > 1) dup.emplace_back(h);
  read["counts"] = json::object{{"by_status", s}, {"duplicate_hostnames", dup}};
}

json::object ValidRead(bool v1) {
  json::object site1{{"name", "Main Office"}, {"lan_cidrs", json::array{"192.168.1.0/24"}}};
  json::object site2{{"name", "Depot"}, {"lan_cidrs", json::array{"192.168.2.0/24"}}};
  json::object gw1{
      {"name", "gw-main"}, {"role", "gateway"}, {"v4", "10.1.0.2"}, {"site", "main-office"}};
  json::object relay{{"name", "relay-1"}, {"role", "relay"}, {"v4", "10.1.0.3"}, {"site", ""}};
  json::object nat{
      {"nat_v4", "172.20.1.5"}, {"site", "Main Office"}, {"zone", ""}, {"target", "192.168.1.10"}};
  // These members must be set before org is built, since org takes copies of the objects.
  if (!v1) {
    site1["nat_slice"] = "172.20.1.0/24";
    site1["lan_iface"] = "eth1";
    // A null slice keeps the key present, unlike v1, where the key is absent.
    site2["nat_slice"] = nullptr;
    site2["lan_iface"] = "Ethernet 2";
    gw1["host"] = "hyperv";
    relay["host"] = "";
    nat["profiles"] = json::array{"web"};
  }
  json::object org{
      {"v4_prefix", "10.1.0.0/16"},
      {"client_tz", "Europe/Berlin"},
      {"default_zone", "user"},
      {"zones", json::array{"infra", "resource", "user"}},
      {"resource_zones", json::array{"resource"}},
      {"groups", json::object{{"client", "clients"}, {"techs", "techs"}, {"external", "guests"}}},
      {"profiles", json::object{{"web", json::object{{"ports", json::array{443, "8000-8080"}}}}}},
      {"lighthouses", json::array{json::object{{"v4", "10.1.0.1"},
                                               {"underlay", json::array{"203.0.113.1:4242"}}}}},
      {"infra", json::array{gw1, relay}},
      {"sites", json::array{site1, site2}},
      {"nat", json::array{nat}},
      {"egress", json::array{json::object{{"name", "office-out"},
                                          {"cidrs", json::array{"0.0.0.0/0"}},
                                          {"status", "active"},
                                          {"anchor_sites", json::array{"Main Office"}},
                                          {"via", json::object{{"gw", "gw-main"}}},
                                          {"device_scope", json::array{"10.1.0.10"}}}}},
      {"external_inbound", json::array{}},
  };
  json::object read{
      {"format", v1 ? "korvel-v0-read/1" : "korvel-v0-read/2"},
      {"reader_version", "1.4.0"},
      {"org_slug", "acme"},
      {"read_at", "2026-12-10T08:00:00Z"},
      {"backup_tag", "pre-korvel-acme"},
      {"org", org},
      {"devices", json::array{Device("10.1.0.10", "PC-1.corp"), Device("10.1.0.11", "laptop-2"),
                              Device("10.1.0.12", "old-3", "decommissioned")}},
  };
  Counts(read);
  return read;
}

std::string Text(const json::object& read) { return json::serialize(read); }

}  // namespace korvel::v0read::testing
