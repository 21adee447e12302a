// The local federation URL: the address where this instance's own device
// API listener, which also carries the federation routes, is reached from
// the same host. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::control {

// "http://<host>:<port>" from the device API's listen address: an empty or
// unspecified host (0.0.0.0, ::) becomes 127.0.0.1 and an IPv6 host is
// bracketed; empty when the address doesn't split or has no port.
std::string localFedURL(std::string_view listen);

}  // namespace korvel::control
