/*
 * Collects the host's own IP addresses that a filter lets through. LocalAddrs takes interface
 * names from an Enumerator, drops those AllowName rejects, reads the addresses of the rest and
 * passes each through AllowedAddr. Addresses and errors come back together in Found, so a result
 * can hold usable addresses and an error at once. The system Enumerator reads the kernel's lists
 * through if_nameindex and getifaddrs.
 */
#include "dadaze/engine/nicfinder/nicfinder.h"

#include <errno.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace korvel::dadaze::engine::nicfinder {
namespace {

Error Errno(std::string_view what, int err) {
  return Error::New(fmt::format("{}: {}", what, ::strerror(err)));
}

int MaskBits(const sockaddr* mask, int family) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

class SystemEnumerator : public Enumerator {
 public:
  Result<std::vector<std::string>> Interfaces() override {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return Fail(Errno("if_nameindex", errno));
    std::vector<std::string> out;
    // The array has no count; an entry with index 0 and a null name ends it.
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i)
      out.emplace_back(i->if_name);
    ::if_freenameindex(list);
    return out;
  }
  Result<std::vector<InterfaceAddr>> Addrs(const std::string& name) override {
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) return Fail(Errno("getifaddrs", errno));
    std::vector<InterfaceAddr> out;
    // getifaddrs lists every interface, with one entry per address, so a name can match several
    // times. A name that matches nothing gives an empty list, not an error.
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_name == nullptr || name != i->ifa_name || i->ifa_addr == nullptr) continue;
      const int fam = i->ifa_addr->sa_family;
      InterfaceAddr a;
      if (fam == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // The length carries the family: AllowedAddr tells IPv4 from IPv6 by 4 or 16 bytes, kept
        // in network order.
        a.ip.resize(4);
        std::memcpy(a.ip.data(), &sa->sin_addr, 4);
        a.mask_bits = MaskBits(i->ifa_netmask, fam);
      } else if (fam == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        a.ip.resize(16);
        std::memcpy(a.ip.data(), &sa->sin6_addr, 16);
        a.mask_bits = MaskBits(i->ifa_netmask, fam);
      } else {
        continue;  // link-layer entries: not addresses of the interface
      }
      out.push_back(std::move(a));
    }
    ::freeifaddrs(ifs);
    return out;
  }
};

}  // namespace

Enumerator& System() {
  static SystemEnumerator* const e = new SystemEnumerator;
  return *e;
}

bool AllowName(const Tracer* trace, const Filter& f, const std::string& name) {
  const bool allow = f.AllowName(name);
  // Both a null pointer and an empty function mean no tracing; the verdict is already fixed here.
  if (trace != nullptr && *trace)
    (*trace)("localAllowList.AllowName",
             {{"interfaceName", name}, {"allow", allow ? "true" : "false"}});
  return allow;
}

std::optional<IPAddr> AllowedAddr(const Tracer* trace, const Filter& f, const InterfaceAddr& a) {
  if (a.kind == InterfaceAddr::Kind::kOther) return std::nullopt;
  IPAddr ip;
  if (a.ip.size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), a.ip.data(), 4);
    ip = IPAddr::V4(b);
  } else if (a.ip.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), a.ip.data(), 16);
    ip = IPAddr::V6(b).Unmap();
  } else {
    return std::nullopt;
  }
  // Dropped ahead of the filter, so no rule can admit these addresses and no trace record mentions
  // them.
  if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) return std::nullopt;
  const bool allowed = f.Allow(ip);
  if (trace != nullptr && *trace)
    (*trace)("localAllowList.Allow",
             {{"localAddr", ip.String()}, {"allowed", allowed ? "true" : "false"}});
  if (!allowed) return std::nullopt;
  return ip;
}

Found LocalAddrs(const Tracer* trace, const Filter& f, Enumerator& en) {
  Found out;
  Result<std::vector<std::string>> names = en.Interfaces();
  if (!names) {
    // Without names there is nothing to walk, so this failure ends the search with no addresses.
    out.err = Error::Prefix("failed to enumerate local interfaces", names.error());
    return out;
  }
  std::vector<Error> errs;
  for (const std::string& name : *names) {
    if (!AllowName(trace, f, name)) continue;
    Result<std::vector<InterfaceAddr>> addrs = en.Addrs(name);
    if (!addrs) {
      // One interface's failure is kept for the end and the others are still read.
      errs.push_back(
          Error::Prefix(fmt::format("failed to get addresses for {}", name), addrs.error()));
      continue;
    }
    for (const InterfaceAddr& a : *addrs)
      if (std::optional<IPAddr> ip = AllowedAddr(trace, f, a)) out.addrs.push_back(*ip);
  }
  // A single error is passed on as it is; only two or more are joined. With none, out.err stays as
  // it was constructed.
  if (errs.size() == 1) out.err = std::move(errs[0]);
  if (errs.size() > 1) out.err = Error::Join(std::move(errs));
  return out;
}

}  // namespace korvel::dadaze::engine::nicfinder
