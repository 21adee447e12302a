#include "devicejson/devicejson.h"

#include <chrono>

#include "base/json_impl.h"

namespace korvel::devicejson {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The members read from the reported records; all others are ignored.
struct AgentFields {
  std::string version;
  std::string os;
  std::string arch;
  std::string dadaze;
};
BOOST_DESCRIBE_STRUCT(AgentFields, (), (version, os, arch, dadaze))

struct HealthFields {
  bool tunnel_up = false;
};
BOOST_DESCRIBE_STRUCT(HealthFields, (), (tunnel_up))

}  // namespace

Time ZeroTime() {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days(year(1) / January / 1));
}

Device FromRow(const DeviceRow& row) {
  AgentFields agent;
  HealthFields health;
  // A record that cannot be read keeps what the decoder reached; its fault
  // is not the caller's concern here.
  (void)json::Unmarshal(row.agent.text, &agent);
  (void)json::Unmarshal(row.health.text, &health);
  Device d;
  d.id = row.id;
  d.name = row.name;
  d.hostname = row.hostname;
  d.kind = row.kind;
  d.status = row.status;
  d.status_at = row.status_at;
  d.zone = row.zone;
  d.groups = row.groups.value_or(std::vector<std::string>{});
  d.profiles = row.profiles.value_or(std::vector<std::string>{});
  d.shares = row.shares.value_or(std::vector<std::string>{});
  d.site_id = row.site_id.value_or("");
  d.v6_addr = row.v6_addr;
  d.v4_addr = row.v4_addr;
  d.os = agent.os;
  d.arch = agent.arch;
  d.agent_version = agent.version;
  d.dadaze_version = agent.dadaze;
  d.tunnel_up = health.tunnel_up;
  d.last_seen = row.last_seen.value_or(ZeroTime());
  return d;
}

}  // namespace korvel::devicejson
