// The rule every IPv4 range an org's CA carries must meet, and the block
// from which new ranges are handed out.
#pragma once

#include "base/error.h"
#include "base/ip.h"

namespace korvel::signer {

// The block a range requested through CreateCA must come from: a /22 to /24
// of 100.124.0.0/14.
IPPrefix V4RequestBlock();

// Ok for a valid, masked IPv4 prefix of length /16 to /30 whose address lies
// in 100.64.0.0/10 or in RFC 1918 space. Else "signer: the org's IPv4 range
// <p> isn't a masked IPv4 /16 to /30", or, for public space, "signer: the
// org's IPv4 range <p> isn't in non-public space (100.64.0.0/10, RFC 1918)".
Status V4Floor(const IPPrefix& p);

}  // namespace korvel::signer
