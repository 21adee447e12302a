// The challenge writers of an order: an org zone's through the DNS publish
// API (as the org, with the order's tag), the splash's in process.
#pragma once

#include <memory>
#include <string>

#include "acme/order.h"
#include "dnsauth/server.h"

namespace korvel::core {
class DNSPublisher;
}

namespace korvel::names {

// Each name's value at its challenge label in the org's zone, through pub
// as the org, under the order's tag.
acme::TXTWriter orgTXT(std::shared_ptr<const core::DNSPublisher> pub, std::string org,
                       std::string zone);

// The same for the splash, through the publish server in process.
acme::TXTWriter splashTXT(dnsauth::ZoneTXT z);

}  // namespace korvel::names
