/*
 * Builds a device API server from its dependencies and directs requests to it. The constructor
 * settles the durations and the operation table once; Handler then builds a router and asks it for
 * the pattern that each request matches. An operation pattern sends the request to serveOp along
 * with the responder, while any other outcome is answered by the router at once. The closures hold
 * the server by reference and share ownership of the router.
 */
#include "deviceapi/server.h"

#include "base/log.h"
#include "deviceapi/carried.h"
#include "deviceapi/frame.h"
#include "net/router.h"

namespace korvel::deviceapi {

namespace server_detail {

// Both registers the operation patterns and recognises them in Handler. The mounts name no method,
// so a POST below /v1/fed/ matches the pattern /v1/fed/ and isn't taken for an operation.
constexpr std::string_view kOpPrefix = "POST /v1/";

// The routes: discovery, the federation and DNS mounts when set, and the
// operation paths. An operation path is registered so that the router
// answers 404 and 405 around it; its requests are taken over by the
// pipeline before the router would serve them.
Result<std::shared_ptr<net::Router>> routes(Server& s) {
  auto r = std::make_shared<net::Router>();
  KORVEL_TRY(r->Handle(
      "GET /.well-known/korvel",
      [&s](const net::Request& req, const net::PathValues&) { return discovery(s, req); }));
  if (s.fed()) KORVEL_TRY(r->Handle("/v1/fed/", s.fed()));
  if (s.dns()) KORVEL_TRY(r->Handle("/v1/dns/", s.dns()));
  // kOpNames decides which operations get a path here; a row of the table under another name gets
  // none.
  for (std::string_view op : kOpNames)
    KORVEL_TRY(r->Handle(
        fmt::format("{}{}", kOpPrefix, op), [](const net::Request&, const net::PathValues&) {
          return net::PlainError(500, "deviceapi: operation route served outside the pipeline");
        }));
  return r;
}

}  // namespace server_detail

OpTable defaultOps() {
  OpTable t;
  t["enroll"] = {.run = enroll, .runAsync = {}};
  t["checkin"] = {.run = withCarried(checkin), .runAsync = {}};
  t["watch"] = {.run = {}, .runAsync = watch};
  t["handoff-claim"] = {.run = handoffClaim, .runAsync = {}};
  t["leave"] = {.run = leave, .runAsync = {}};
  t["tech-register"] = {.run = withCarried(techRegister), .runAsync = {}};
  t["tech-mint"] = {.run = withCarried(techMint), .runAsync = {}};
  t["home-statement"] = {.run = homeStatement, .runAsync = {}};
  return t;
}

namespace server_detail {

// A negative duration takes the default too, not just zero.
Duration orDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

OpTable withDefaults(OpTable ops) {
  // try_emplace leaves an existing row alone, so the caller's row wins over the default.
  for (auto& [name, op] : defaultOps()) ops.try_emplace(name, std::move(op));
  return ops;
}

}  // namespace server_detail

// nonces_ is computed from window_, which must stay declared before it in the class. A window of
// 120 s keeps nonces for 240 s.
Server::Server(ServerDeps deps)
    : core_(deps.Core),
      build_(std::move(deps.Build)),
      hub_(std::move(deps.Hub)),
      window_(server_detail::orDefault(deps.Window, protocol::kDefaultWindow)),
      watch_hold_(server_detail::orDefault(deps.WatchHold, kDefaultWatchHold)),
      db_retry_(server_detail::orDefault(deps.DBRetry, kDefaultDBRetry)),
      fed_(std::move(deps.Fed)),
      dns_(std::move(deps.DNS)),
      ops_(server_detail::withDefaults(std::move(deps.Ops))),
      nonces_(protocol::NewNonceCache(2 * window_)) {}

net::AsyncHandler Handler(Server& s) {
  Result<std::shared_ptr<net::Router>> router = server_detail::routes(s);
  if (!router) {
    // The patterns are fixed here, so this is a programming fault.
    Logf("deviceapi: routes: {}", router.error().text());
    return [](const net::Request&, net::Responder w) {
      w.Send(net::PlainError(500, "deviceapi: no routes"));
    };
  }
  return [&s, r = std::move(*router)](const net::Request& req, net::Responder w) {
    std::string pattern = r->Pattern(req);
    if (pattern.starts_with(server_detail::kOpPrefix)) {
      // The pattern POST /v1/checkin leaves checkin, the operation's name.
      std::string_view op = std::string_view(pattern).substr(server_detail::kOpPrefix.size());
      return serveOp(s, op, req, w);
    }
    w.Send(r->Serve(req));
  };
}

net::ServerOptions DeviceServerOptions() {
  net::ServerOptions o;
  o.max_body_bytes = kMaxBody;
  o.over_limit_response = unauthenticated();
  return o;
}

}  // namespace korvel::deviceapi
