// Test-only: a PowerDNS authoritative server (sqlite backend, DNSSEC on) on
// loopback with its HTTP API, on free ports in a folder of its own, stopped
// by its PID; and dig against it. One per suite; not shared between threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::dnsauth::testing {

class PowerDNSServer {
 public:
  // Starts the server and waits until its API answers. Fails when
  // pdns_server isn't installed (scripts/setup installs it). With a
  // PostgreSQL superuser URL ("postgresql://user@/db?host=<dir>&port=<n>")
  // the zones live in a fresh database of that cluster (dropped after)
  // instead of sqlite, whose writes fail with 500 while another is under
  // way, so that concurrent writers can be measured.
  static Result<std::unique_ptr<PowerDNSServer>> Start(std::string_view pg_url = "");
  ~PowerDNSServer();

  std::string api_url;  // "http://127.0.0.1:<port>"
  std::string api_key;
  std::string dns_addr;  // "127.0.0.1"
  int dns_port = 0;

  // The answer section of dig +short for name and type, its lines sorted
  // (a record set has no order).
  Result<std::string> Dig(std::string_view name, std::string_view type) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string pg_url_, pg_db_;  // the cluster and the database made for it
};

}  // namespace korvel::dnsauth::testing
