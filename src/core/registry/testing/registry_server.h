// Test-only: an org registry on loopback that speaks the registry's HTTP
// routes over a log sealed by a test allocator key, accepts submitted
// statements (co-signed by the allocator where the rules want it, and
// refused when they would break the org), and can serve bad pages. Its
// handler runs on the server's threads: every member below is read and
// changed under mu (Lock()).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/server.h"
#include "registry/testing/log.h"

namespace korvel::core::testing {

class FakeRegistry {
 public:
  FakeRegistry();
  ~FakeRegistry();

  // "http://127.0.0.1:<port>/" (with a trailing slash, which callers trim).
  std::string url;

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // Guarded by Lock().
  registry::testing::Log log;
  std::vector<std::string> rollovers;                   // served with every page
  std::map<std::string, std::string> statement_bodies;  // served instead, by hash
  std::optional<net::Response> entries_answer;          // served instead of the page
  std::optional<net::Response> submit_answer;           // answered instead of appending
  int accept_submits = -1;  // submits still accepted before 409s; -1: all
  int pages = 0;            // entry pages served
  int submits = 0;          // submits answered 200

  // The operator's parent block fd00::/8 and, when asked, the NAT region
  // fd14:4fbb:fff0::/44, logged at gseq 0 (and 1).
  void Genesis(bool nat_region);

 private:
  net::Response serve(const net::Request& r);
  net::Response submit(const std::string& body);

  std::mutex mu_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace korvel::core::testing
