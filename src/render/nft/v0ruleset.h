// The predecessor-shaped gateway document, byte for byte the file the
// predecessor served (it flushes the whole ruleset, so OwnTableOnly refuses
// it), and the NAT slice and site-name helpers. Pure functions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "render/nft/ruleset.h"
#include "render/profile/v0compat.h"

namespace korvel::render::nft {

// The document. The caller's texts are printed as given, but only once each
// is what it claims to be: the supernet, LAN CIDRs and egress prefixes
// prefixes, the NAT and LAN texts addresses, the interface a name, the ports
// 1 to 65535; the document runs as root after "flush ruleset".
Result<std::string> BuildRuleset(std::string_view saddr, const std::vector<std::string>& lan_cidrs,
                                 std::string_view lan_iface, const std::vector<Mapping>& nat,
                                 const std::vector<std::string>& egress);

// The canonical texts of the IPv4 networks at least `floor` long of the
// entries "arming" or "active" at the site, by address then length, once each.
std::vector<std::string> EgressCIDRsForSite(const std::vector<profile::EgressEntry>& entries,
                                            std::string_view site, int floor);

// A free NAT IP of an IPv4 slice: the first free host whose last octet is
// pref % 256 (pref >= 0), else the first free host. Hosts are walked one by
// one, never listed.
Result<std::string> AllocNATIP(std::string_view slice, const std::set<std::string>& in_use,
                               int pref);

// Whether a is a usable host of the slice: every address inside but the
// first and last for IPv4 /30 and shorter (IPv6 /126), all for longer ones.
bool SliceHost(const IPPrefix& slice, const IPAddr& a);

// Consecutive addresses from `first` up to, not including, `stop` (the
// invalid address: to the end of the family), walked one at a time so that a
// large slice is never listed.
struct AddrRun {
  IPAddr first, stop;
  struct iterator {
    IPAddr a, stop;
    IPAddr operator*() const { return a; }
    iterator& operator++() {
      a = a.Next();
      if (a == stop) a = {};
      return *this;
    }
    bool operator==(const iterator& o) const { return a == o.a; }
  };
  iterator begin() const { return {first == stop ? IPAddr() : first, stop}; }
  iterator end() const { return {IPAddr(), stop}; }
};

// The usable hosts of the slice (masked first) in ascending order, as
// SliceHost tells them; none for an invalid prefix.
AddrRun SliceHosts(const IPPrefix& slice);

// The prefix's last address (all host bits set); invalid for an invalid prefix.
IPAddr LastAddr(const IPPrefix& p);

// A site's display name as its slug ("Main Office" -> "main-office").
std::string SlugifySite(std::string_view name);

}  // namespace korvel::render::nft
