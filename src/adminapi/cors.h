// The remote listener's origin rules: "Vary: Origin" on every answer, a
// request without "Origin" served with no CORS header, an origin outside
// the console's answered 403, and a preflight allowed only for a POST that
// asks for no header but content-type on a route the preflight test
// accepts. Pure wrappers; safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "net/server.h"

namespace korvel::adminapi {

class Server;

// True when the Access-Control-Request-Headers value names no header but
// "content-type" (any case, spaces trimmed; empty parts and an empty value
// pass).
bool onlyContentType(std::string_view value);

// Whether a preflight for this request target (raw path, maybe a query) may pass.
using PreflightTest = std::function<bool(std::string_view target)>;

// The CORS wrapper around next.
net::Handler cors(Server& s, net::Handler next, PreflightTest preflight);

}  // namespace korvel::adminapi
