// One TLS handshake to read the certificate an endpoint serves: the
// library's own verification is off during the handshake, so an untrusted or
// expired certificate still completes it, and the leaf is verified for the
// host afterwards at a time the caller chooses. Nothing is sent over the
// connection. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::net {

struct ServedCert {
  Time not_after{};  // the leaf's
  Status verified;   // the leaf's verification for the host
};

// Connects over TCP to host:port (TLS 1.2 at least, SNI = host) within
// timeout, takes the peer's chain and verifies its leaf for host against
// roots_pem (empty: the system's roots) for server authentication at
// at(leaf's not-after). "no certificate" when the peer sent none.
Result<ServedCert> ProbeTLS(const Context& ctx, std::string_view host, std::string_view port,
                            std::chrono::nanoseconds timeout, const std::string& roots_pem,
                            const std::function<Time(Time not_after)>& at);

}  // namespace korvel::net
