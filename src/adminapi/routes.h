// The HTTP side of the admin API: the route table both listeners share
// (the verb table, the sign-up terms, public trust documents and verb
// calls), the operator socket's handler, where whoever reaches the socket
// is the instance operator, and the remote listener's handler, which adds
// the authentication routes, the origin check with its preflight and
// answers nothing but its listed routes. Handlers are built once and then
// serve from any number of request tasks; the only state they change is
// the server's trust-read window.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/router.h"
#include "net/server.h"

namespace korvel::adminapi {

class Server;

// The bodies the listeners read at most: the operator socket's, and the
// remote listener's (one byte over the largest envelope, so an over-long
// call is seen and refused).
inline constexpr size_t kOperatorBodyLimit = 16'777'216;
inline constexpr size_t kRemoteBodyLimit = 65'537;
// The operator socket's file mode: only its owner may connect.
inline constexpr unsigned kOperatorSocketMode = 0600;
// Public trust reads per client address per clock minute.
inline constexpr int64_t kTrustReadsPerMinute = 20;

// What an authenticator makes of a verb call: the Request's JSON bytes, the
// caller and, when it built one, the context the call runs in (carrying the
// device proof and the carried home statement the session check used).
struct Authed {
  std::string request;
  Principal principal;
  std::optional<Context> ctx;
};
using Authenticator = std::function<Result<Authed>(const net::Request&, std::string_view body)>;
// Called with each shared route's pattern before it is registered.
using RouteRecorder = std::function<void(std::string_view pattern)>;

// The client's address: the peer's host, or from a loopback peer the last
// X-Forwarded-For entry when it is an address.
std::string ClientIP(const net::Request& r);

// noun + " " + verb of a verb route's target ("/v1/admin/{noun}/{verb}",
// maybe with a query), each segment decoded on its own; empty when the
// target isn't one.
std::string VerbRouteKey(std::string_view target);

// The operator socket's handler: the shared routes with the 16 MiB body
// limit and the operator principal.
net::Handler OperatorHandler(Server& s);
// Listens on the operator socket at path, mode 0600. The server's
// max_body_bytes should be at least kOperatorBodyLimit.
Status ListenOperatorSocket(net::HttpServer& srv, const std::string& path);

// The remote listener's handler and the route patterns it answers.
struct DeviceHandlerParts {
  net::Handler handler;
  std::vector<std::string> routes;
};
DeviceHandlerParts deviceHandler(Server& s);
net::Handler DeviceHandler(Server& s);
std::vector<std::string> DeviceRoutes(Server& s);
// Options for the remote listener's HTTP server: it reads at most
// kRemoteBodyLimit bytes, and a longer body gets the fixed 401.
net::ServerOptions RemoteServerOptions();

// The shared route table: GET /v1/admin/verbs, GET /v1/admin/legal,
// GET /v1/admin/trust/{org}, POST /v1/admin/{noun}/{verb}, each recorder
// called with each pattern before it is registered.
net::Router handler(Server& s, size_t body_limit, Authenticator auth,
                    std::span<const RouteRecorder> recorders);

// The fixed 401 body: {"ok":false,"error":"unauthenticated","code":"refused"},
// no final newline.
extern const std::string_view kUnauthenticatedBody;

// A handler serving only requests whose pattern in router is in allowed;
// anything else gets "404 page not found".
net::Handler onlyRoutes(std::shared_ptr<const net::Router> router,
                        std::set<std::string, std::less<>> allowed);

}  // namespace korvel::adminapi
