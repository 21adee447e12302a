// The authoritative DNS backend of the publish API: a PowerDNS server driven
// through its HTTP API. Zones are made native and DNSSEC-signed with one
// combined signing key, and their apex NS set is kept as configured; record
// sets are replaced whole. A zone that checked out is trusted for a while
// for the same name servers. Safe from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::dnsauth {

// What the publish API needs of every backend.
class Backend {
 public:
  virtual ~Backend() = default;
  // Afterwards the zone exists, is signed, and its apex NS set is exactly ns.
  virtual Status EnsureZone(const Context& ctx, std::string_view zone,
                            const std::vector<std::string>& ns) = 0;
  // Afterwards the record set holds exactly values; none deletes it.
  virtual Status SetRRSet(const Context& ctx, std::string_view zone, std::string_view label,
                          std::string_view type, int ttl,
                          const std::vector<std::string>& values) = 0;
};

// A backend that signs zones.
class DSReader {
 public:
  virtual ~DSReader() = default;
  virtual Result<std::vector<std::string>> DS(const Context& ctx, std::string_view zone) = 0;
};

// A backend that can be health-checked.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Status Ping(const Context& ctx) = 0;
};

// The name PowerDNS knows a label of a zone by: "" and "@" the zone itself,
// each with one final dot.
std::string fqdn(std::string_view label, std::string_view zone);

// A TXT value as one quoted character string: the double quote and the
// backslash escaped with a backslash, bytes outside printable ASCII as \DDD.
std::string QuoteTXT(std::string_view value);

class PowerDNS final : public Backend, public DSReader, public Pinger {
 public:
  struct Options {
    std::string URL;                              // the API's base; a final "/" is ignored
    std::string Key;                              // the API key
    std::string Server;                           // empty: "localhost"
    std::shared_ptr<const net::HttpClient> HTTP;  // none: 15 s per call
    std::chrono::nanoseconds VerifyTTL{0};        // 0 or less: 5 minutes
    Clock Now;                                    // default: the system clock
  };
  explicit PowerDNS(Options o);
  ~PowerDNS() override;

  Status EnsureZone(const Context& ctx, std::string_view zone,
                    const std::vector<std::string>& ns) override;
  Status SetRRSet(const Context& ctx, std::string_view zone, std::string_view label,
                  std::string_view type, int ttl, const std::vector<std::string>& values) override;
  Result<std::vector<std::string>> DS(const Context& ctx, std::string_view zone) override;
  Status Ping(const Context& ctx) override;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<Answer> call(const Context& ctx, std::string_view method, std::string_view path,
                      const std::string* body) const;
  Status ensureZone(const Context& ctx, const std::string& zone,
                    const std::vector<std::string>& ns);
  Status checkZone(const Context& ctx, const std::string& zone, const std::string& answer,
                   const std::vector<std::string>& ns);
  Status addCSK(const Context& ctx, const std::string& zone);

  struct Verdict {
    std::string ns;
    Time at;
  };
  Options o_;
  std::string base_;
  std::shared_ptr<const net::HttpClient> http_;
  mutable Mutex mu_;
  std::map<std::string, Verdict> verified_ GUARDED_BY(mu_);
};

}  // namespace korvel::dnsauth
