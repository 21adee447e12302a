/*
 * Builds the HTTP routing for admin requests in two forms, one for the operator and one for remote
 * devices. Both share the router made by handler, whose verb route runs authentication, decodes
 * the request the authenticator hands back, calls Do and turns the result into JSON. The device
 * form wraps that router in an outer one holding the auth routes, filters both through an allowed
 * set of patterns, and puts cors in front. The routers' closures hold the Server by reference, so
 * it must outlive each handler built here.
 */
#include "adminapi/routes.h"

#include <array>
#include <cstdlib>
#include <optional>

#include "adminapi/adminapi.h"
#include "adminapi/auth.h"
#include "adminapi/cors.h"
#include "adminapi/server.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "core/identity/homeask.h"
#include "core/identity/people.h"
#include "core/people/legal.h"
#include "core/ports/home_federation.h"
#include "core/service/clientip.h"

namespace korvel::adminapi {

const std::string_view kUnauthenticatedBody =
    R"({"ok":false,"error":"unauthenticated","code":"refused"})";

namespace routes {

constexpr std::string_view kVerbsRoute = "GET /v1/admin/verbs";
constexpr std::string_view kLegalRoute = "GET /v1/admin/legal";
constexpr std::string_view kTrustRoute = "GET /v1/admin/trust/{org}";
constexpr std::string_view kVerbRoute = "POST /v1/admin/{noun}/{verb}";
// Has no method, so it takes whatever the auth routes leave over and hands it to the inner router.
constexpr std::string_view kPrefixRoute = "/v1/admin/";
// The order matters: deviceHandler pairs these with its auth handlers by index.
constexpr std::array<std::string_view, 4> kAuthRoutes = {
    "POST /v1/admin/auth/signup", "POST /v1/admin/auth/signin", "POST /v1/admin/auth/visit",
    "POST /v1/admin/auth/stepup"};

net::Response jsonAnswer(int status, std::string body) {
  return net::MakeResponse(status, "application/json", std::move(body));
}

// The verb route's answer to a refusing authenticator: no Content-Type.
net::Response unauthenticated(const Error& err) {
  net::Response r;
  r.status = 401;
  adminclient::Response resp;
  if (std::string code = sessionCode(err); !code.empty()) {
    resp.code = code;
    constexpr std::string_view kRevoked = "device_revoked: ";
    const std::string& text = err.text();
    if (size_t at = text.find(kRevoked); at != std::string::npos)
      resp.error = "unauthenticated: " + text.substr(at + kRevoked.size());
    else
      resp.error = "unauthenticated: sign in again (" + code + ")";
  } else if (std::optional<counterError> ce = counterRefusal(err)) {
    resp.code = ce->code;
    resp.error = "unauthenticated: " + ce->words;
  } else {
    r.body = std::string(kUnauthenticatedBody);
    return r;
  }
  r.body = json::Marshal(resp) + "\n";
  return r;
}

// The authenticator sees the body cut to limit bytes, and what gets decoded is the request it
// returns, not the raw body. An empty request skips decoding and leaves req at its defaults.
net::Response verbCall(Server& s, size_t limit, const Authenticator& auth, const net::Request& r,
                       const net::PathValues& pv) {
  std::string_view body = std::string_view(r.body).substr(0, limit);
  Result<Authed> authed = auth(r, body);
  if (!authed) return unauthenticated(authed.error());
  adminclient::Request req;
  if (!authed->request.empty())
    if (Status st = json::Unmarshal(authed->request, &req); !st)
      return net::PlainError(400, R"({"ok":false,"error":"bad request"})");
  const Principal& p = authed->principal;
  // A context supplied by the authenticator wins over the request's own. The client IP is added in
  // both cases, but the envelope is attached as device proof only when the authenticator supplied
  // no context.
  Context ctx = authed->ctx.value_or(r.ctx);
  ctx = core::WithClientIP(ctx, ClientIP(r));
  if (!authed->ctx && !p.Envelope.empty()) ctx = core::WithDeviceProof(ctx, p.Envelope);
  adminclient::Response resp = Do(s, ctx, p, pv.Get("noun"), pv.Get("verb"), req);
  // Must come before the status is chosen, since carriedAnswer may replace the response whose ok
  // and code are read next.
  if (!p.HomeStatement.empty()) resp = carriedAnswer(std::move(resp), ctx);
  net::Response w = jsonAnswer(200, "");
  if (!resp.ok) w.status = failStatus(w, resp.code);
  w.body = json::Marshal(resp) + "\n";
  return w;
}

net::Response verbsTable(Server& s) { return jsonAnswer(200, json::Marshal(Verbs(s)) + "\n"); }

net::Response legal(Server& s) {
  // The struct keyword is needed because a function of the same name hides the type.
  std::optional<struct core::SignupTerms> terms = core::SignupTerms(s.core());
  if (!terms) return net::NotFound();
  return jsonAnswer(200, json::Marshal(*terms) + "\n");
}

net::Response trustDoc(Server& s, const net::Request& r, const net::PathValues& pv) {
  auto noStore = [](net::Response resp) {
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  };
  // Counted per client IP before the path is parsed, so malformed org values use up the allowance
  // too. Refusals, misses and documents all leave with no-store.
  if (!s.trustReads().allow(ClientIP(r), core::Clock(s.core()), kTrustReadsPerMinute))
    return noStore(
        net::PlainError(429, "too many trust reads from this address: try again in a minute"));
  // A path value not of an org's form (a handle, say) has no document.
  std::optional<OrgID> org = OrgID::Parse(pv.Get("org"));
  std::optional<Bytes> doc = org ? core::PublicTrustDoc(s.core(), r.ctx, *org) : std::nullopt;
  if (!doc) return noStore(net::NotFound());
  return noStore(jsonAnswer(200, std::string(doc->begin(), doc->end())));
}

// Registers a route built in this file; the patterns are fixed and valid.
void must(net::Router& rt, std::string_view pattern, net::RouteHandler h) {
  Status st = rt.Handle(pattern, std::move(h));
  if (!st) std::abort();
}

}  // namespace routes

std::string ClientIP(const net::Request& r) { return core::RequestClientIP(r); }

// Turns a request target into "noun verb", or "" if it does not have exactly two non-empty
// segments after the prefix. "/v1/admin/org/list?x=1" gives "org list", while "/v1/admin/verbs"
// and "/v1/admin/a/b/c" give "".
std::string VerbRouteKey(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  constexpr std::string_view kPrefix = "/v1/admin/";
  if (!target.starts_with(kPrefix)) return "";
  target.remove_prefix(kPrefix.size());
  size_t slash = target.find('/');
  if (slash == std::string_view::npos || target.find('/', slash + 1) != std::string_view::npos)
    return "";
  // Unescaping comes after the split, so an escaped slash stays inside its segment instead of
  // adding another.
  std::optional<std::string> noun = net::PathUnescape(target.substr(0, slash));
  std::optional<std::string> verb = net::PathUnescape(target.substr(slash + 1));
  if (!noun || !verb || noun->empty() || verb->empty()) return "";
  return *noun + " " + *verb;
}

// Recorders run only while the router is being built, once per pattern and in registration order,
// so they may refer to the caller's locals.
net::Router handler(Server& s, size_t body_limit, Authenticator auth,
                    std::span<const RouteRecorder> recorders) {
  net::Router rt;
  auto add = [&](std::string_view pattern, net::RouteHandler h) {
    for (const RouteRecorder& rec : recorders) rec(pattern);
    routes::must(rt, pattern, std::move(h));
  };
  add(routes::kVerbsRoute,
      [&s](const net::Request&, const net::PathValues&) { return routes::verbsTable(s); });
  add(routes::kLegalRoute,
      [&s](const net::Request&, const net::PathValues&) { return routes::legal(s); });
  add(routes::kTrustRoute, [&s](const net::Request& r, const net::PathValues& pv) {
    return routes::trustDoc(s, r, pv);
  });
  add(routes::kVerbRoute,
      [&s, body_limit, auth = std::move(auth)](const net::Request& r, const net::PathValues& pv) {
        return routes::verbCall(s, body_limit, auth, r, pv);
      });
  return rt;
}

net::Handler OperatorHandler(Server& s) {
  // Accepts every request as the operator without looking at it, so who may act as operator is
  // decided wholly by who can reach the listener.
  Authenticator op = [](const net::Request&, std::string_view body) -> Result<Authed> {
    Authed a{.request = std::string(body), .principal = {}, .ctx = std::nullopt};
    a.principal.Operator = true;
    return a;
  };
  return handler(s, kOperatorBodyLimit, std::move(op), {}).AsHandler();
}

Status ListenOperatorSocket(net::HttpServer& srv, const std::string& path) {
  return srv.ListenUnix(path, kOperatorSocketMode);
}

// Asks the router which pattern a request would match and answers not found unless that exact
// pattern is in the set. A newly registered route therefore stays unreachable until its pattern is
// listed.
net::Handler onlyRoutes(std::shared_ptr<const net::Router> router,
                        std::set<std::string, std::less<>> allowed) {
  return [router = std::move(router), allowed = std::move(allowed)](const net::Request& r) {
    if (!allowed.contains(router->Pattern(r))) return net::NotFound();
    return router->Serve(r);
  };
}

// Builds the handler and its route list together, so the list served and the list reported come
// from the same registrations.
DeviceHandlerParts deviceHandler(Server& s) {
  std::vector<std::string> recorded;
  RouteRecorder rec = [&recorded](std::string_view p) { recorded.emplace_back(p); };
  auto inner = std::make_shared<const net::Router>(
      handler(s, kRemoteBodyLimit, verbAuthenticator(s), std::span(&rec, 1)));

  std::vector<std::string> routes_list(routes::kAuthRoutes.begin(), routes::kAuthRoutes.end());
  // The inner patterns come from the recorder, so a route added in handler is allowed here without
  // a second edit.
  routes_list.insert(routes_list.end(), recorded.begin(), recorded.end());
  routes_list.emplace_back(routes::kPrefixRoute);
  std::set<std::string, std::less<>> allowed(routes_list.begin(), routes_list.end());

  // Filtered separately because the outer check sees only the prefix pattern for these requests,
  // not the inner route they will reach.
  net::Handler innerOnly = onlyRoutes(inner, allowed);
  net::Router outer_rt;
  const std::array<std::pair<std::string_view, AuthHandler>, 4> auth_routes = {{
      {"admin-signup", signupHandler(s)},
      {"admin-signin", signinHandler(s)},
      {"admin-visit", visitHandler(s)},
      {"admin-stepup", stepupHandler(s)},
  }};
  for (size_t i = 0; i < auth_routes.size(); ++i)
    routes::must(outer_rt, routes::kAuthRoutes[i],
                 authRoute(s, std::string(auth_routes[i].first), auth_routes[i].second));
  routes::must(outer_rt, routes::kPrefixRoute,
               [innerOnly](const net::Request& r, const net::PathValues&) { return innerOnly(r); });
  auto outer = std::make_shared<const net::Router>(std::move(outer_rt));

  // Decides whether a target would accept a POST, by matching a probe without serving it. Auth
  // routes pass on their pattern alone; a verb target must also name a verb that Lookup finds.
  PreflightTest preflight = [&s, outer, inner, allowed](std::string_view target) {
    net::Request probe;
    probe.method = "POST";
    probe.target = std::string(target);
    std::string pattern = outer->Pattern(probe);
    if (pattern == routes::kPrefixRoute) pattern = inner->Pattern(probe);
    if (pattern == routes::kVerbRoute) {
      // The table is keyed by the joined text, so any cut of it finds it.
      std::string key = VerbRouteKey(target);
      size_t sp = key.find(' ');
      return sp != std::string::npos &&
             Lookup(s, std::string_view(key).substr(0, sp), std::string_view(key).substr(sp + 1));
    }
    return allowed.contains(pattern) && pattern.starts_with("POST ");
  };
  return {.handler = cors(s, onlyRoutes(outer, allowed), std::move(preflight)),
          .routes = std::move(routes_list)};
}

net::Handler DeviceHandler(Server& s) { return deviceHandler(s).handler; }
// Builds the whole device handler just to read its list, so call it sparingly.
std::vector<std::string> DeviceRoutes(Server& s) { return deviceHandler(s).routes; }

// Uses the same body limit as the device handler, and answers a larger body with the same 401 body
// as a plain authentication refusal.
net::ServerOptions RemoteServerOptions() {
  net::ServerOptions o;
  o.max_body_bytes = kRemoteBodyLimit;
  net::Response over;
  over.status = 401;
  over.body = std::string(kUnauthenticatedBody);
  o.over_limit_response = std::move(over);
  return o;
}

}  // namespace korvel::adminapi
