// The underlay addresses of this machine's network interfaces that a
// lighthouse client tells its lighthouses: each interface the filter allows
// by name, each of its addresses the filter allows, loopback and link-local
// ones never. Unlike a silent scan it reports the interfaces it could not
// read. The enumerator is the system's (getifaddrs) or a test's. Functions
// read only their arguments and the system; safe from any thread when the
// filter and enumerator are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace korvel::dadaze::engine::nicfinder {

// What the collection asks of each interface name and each address.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Allow(IPAddr a) const = 0;
  virtual bool AllowName(const std::string& name) const = 0;
};

// One address of an interface as the system gives it: an address with a
// network mask, a bare IP address, or something else (another family).
struct InterfaceAddr {
  enum class Kind { kIPNet, kIP, kOther };
  Kind kind = Kind::kIPNet;
  std::vector<uint8_t> ip;  // 4 or 16 bytes for an IP; other lengths are kept out
  int mask_bits = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // The interfaces' names, in the system's order, down ones included.
  virtual Result<std::vector<std::string>> Interfaces() = 0;
  virtual Result<std::vector<InterfaceAddr>> Addrs(const std::string& name) = 0;
};
// The system's interfaces (if_nameindex) and addresses (getifaddrs).
Enumerator& System();

// Trace records ("localAllowList.AllowName", "localAllowList.Allow"); null
// when the engine's trace level is off.
using Fields = std::vector<std::pair<std::string, std::string>>;
using Tracer = std::function<void(std::string_view msg, const Fields&)>;

// The filter's answer for an interface name, traced.
bool AllowName(const Tracer* trace, const Filter& f, const std::string& name);
// The address to keep, or nullopt: only IPs of 4 or 16 bytes, an IPv4-mapped
// one as IPv4, never loopback or link-local unicast (silently), then the
// filter's answer, traced.
std::optional<IPAddr> AllowedAddr(const Tracer* trace, const Filter& f, const InterfaceAddr& a);

struct Found {
  std::vector<IPAddr> addrs;  // in the order found
  std::optional<Error> err;   // given with the addresses found
};
// Every kept address of every allowed interface. Errors: "failed to
// enumerate local interfaces: E" (then no addresses), or the joined "failed
// to get addresses for NAME: E" of the interfaces that could not be read.
Found LocalAddrs(const Tracer* trace, const Filter& f, Enumerator& en = System());

}  // namespace korvel::dadaze::engine::nicfinder
