// The two rules on client addresses: whom a request came from (only a
// loopback peer, the local proxy, may name the client) and which addresses
// can serve as a device's known source address. Pure functions: safe from
// any thread.
#pragma once

#include <string>

#include "base/ip.h"
#include "net/http.h"

namespace korvel::core {

// The request's client address as text: the peer's host, or, from a
// loopback peer, the last element of its last X-Forwarded-For line when that
// parses as an address (canonical text, IPv4-mapped unfolded to IPv4).
std::string RequestClientIP(const net::Request& req);

// True iff the address, IPv4-mapped unfolded, is IPv4 and neither loopback,
// 0.0.0.0 nor link-local (169.254.0.0/16): an address egress can use.
bool KnownSourceAddr(IPAddr addr);

}  // namespace korvel::core
